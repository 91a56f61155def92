#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <csignal>

namespace kv318 {

// SIGINT and SIGTERM, heard on the event loop of the thread that made this object. The handler
// only writes the signal's number to a socket pair (nothing else is safe in a handler, and it may
// run on any thread); the event loop reads it and emits Received, so that a program waiting in
// its event loop learns of a signal at once, with no timer looking at a flag.
//
// One object at a time owns the two signals: it installs the handler when made, and puts back the
// handlers it found when destroyed. A second one made meanwhile hears nothing (installed() false).
class TerminationSignals final : public QObject {
  Q_OBJECT

 public:
  explicit TerminationSignals(QObject* parent = nullptr);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  [[nodiscard]] bool installed() const { return notifier_ != nullptr; }
  // The signals the event loop has heard so far; a signal still in the socket pair is not counted
  // until the loop reads it.
  [[nodiscard]] int received() const { return received_; }

 signals:
  // SIGINT or SIGTERM arrived (`signal` says which), once per signal.
  void Received(int signal);

 private:
  void Read();

  QSocketNotifier* notifier_ = nullptr;
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  int received_ = 0;
};

}  // namespace kv318
