#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <string>

#ifndef KV318_SIM_PROGRAM
#error "KV318_SIM_PROGRAM must name the kv318-sim executable"
#endif

namespace kv318::testing {

// One kv318-sim process, driven through its standard input and watched through its output.
class SimProcess {
 public:
  explicit SimProcess(QString socket_path) : socket_path_(std::move(socket_path)) {
    process_.setProcessChannelMode(QProcess::SeparateChannels);
  }
  ~SimProcess() { Stop(); }

  // Starts the server and waits for it to listen. False (with the output kept) when it did not.
  bool Start(const QStringList& extra_args = {}) {
    output_.clear();
    process_.start(KV318_SIM_PROGRAM, QStringList{"--socket", socket_path_} + extra_args);
    if (!process_.waitForStarted(5000)) return false;
    return WaitForOutput("listening on " + socket_path_.toStdString());
  }

  void Command(const std::string& line) {
    process_.write(QByteArray::fromStdString(line + "\n"));
    process_.waitForBytesWritten(1000);
  }

  // Waits until the output holds `text` after position `from`; the position just after it is
  // stored in `found_end` when given.
  bool WaitForOutput(const std::string& text, int timeout_ms = 5000, qsizetype from = 0,
                     qsizetype* found_end = nullptr) {
    const QDeadlineTimer deadline(timeout_ms);
    for (;;) {
      output_ += process_.readAllStandardOutput();
      const qsizetype at = output_.indexOf(QByteArray::fromStdString(text), from);
      if (at >= 0) {
        if (found_end != nullptr) *found_end = at + qsizetype(text.size());
        return true;
      }
      if (deadline.hasExpired() || process_.state() == QProcess::NotRunning) return false;
      process_.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    }
  }

  // Sends `status` and returns its line.
  std::string Status() {
    const qsizetype from = output_.size();
    Command("status");
    qsizetype end = 0;
    if (!WaitForOutput("status ", 5000, from, &end)) return {};
    WaitForOutput("\n", 5000, end, nullptr);
    const qsizetype line_end = output_.indexOf('\n', end);
    return output_.mid(end, line_end - end).toStdString();
  }

  // SIGTERM, as a session manager or a demo script ends it.
  void Stop() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
    output_ += process_.readAllStandardOutput();
  }

  QProcess& process() { return process_; }
  std::string output() const { return output_.toStdString(); }
  std::string errors() { return process_.readAllStandardError().toStdString(); }

 private:
  QString socket_path_;
  QProcess process_;
  QByteArray output_;
};

}  // namespace kv318::testing
