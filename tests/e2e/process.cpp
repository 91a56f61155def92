/*
 * Runs a child program for the end-to-end tests and turns its standard output into whole lines
 * that a test can wait for. Output reaches the line list only through Collect, which the waiting
 * methods call as they go, so nothing new is seen between such calls. The constructor starts the
 * child, and the destructor kills it if it still runs. Builds with KV318_TESTBED_LAUNCH can also
 * route the start through a launcher, with a descriptor base held for the object's lifetime.
 */
#include "tests/e2e/process.h"

#include <signal.h>

#include <QProcessEnvironment>
#include <algorithm>
#include <array>
#include <mutex>

namespace kv318::e2e {

#ifdef KV318_TESTBED_LAUNCH
namespace {

// Children on an emulated test bed start through testbed_launch (sim/hidraw/testbed_launch.cpp
// says why), each with a base of descriptors of its own while it lives: the lowest free of 64,
// 128, ... 896, below the 1024 descriptors a process is commonly allowed. Past fourteen children
// at once, the base with the fewest is shared.
constexpr int kBaseStep = 64;
// Guards g_base_users, whose entry i counts the live children on base 64 * (i + 1).
std::mutex g_bases_mutex;
std::array<int, 14> g_base_users{};

// min_element gives the first of equal counts, so with all free the result is 64, and with only 64
// taken it is 128.
int TakeDescriptorBase() {
  std::lock_guard lock(g_bases_mutex);
  const auto least = std::min_element(g_base_users.begin(), g_base_users.end());
  ++*least;
  return kBaseStep * static_cast<int>(least - g_base_users.begin() + 1);
}

// Inverts the mapping above: base 128 gives 128 / 64 - 1 = index 1. Call it once for each base
// taken, or the counts drift.
void ReleaseDescriptorBase(int base) {
  std::lock_guard lock(g_bases_mutex);
  --g_base_users[static_cast<std::size_t>(base / kBaseStep - 1)];
}

}  // namespace
#endif

Process::Process(const std::string& program, const QStringList& args,
                 const std::vector<std::pair<std::string, std::string>>& env,
                 const std::string& stderr_file)
    : process_(std::make_unique<QProcess>()) {
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // Inserting after the system environment lets a test override an inherited variable of the same
  // name.
  for (const auto& [name, value] : env) {
    environment.insert(QString::fromStdString(name), QString::fromStdString(value));
  }
  process_->setProcessEnvironment(environment);
  process_->setProcessChannelMode(QProcess::SeparateChannels);
  process_->setStandardErrorFile(stderr_file.empty() ? QProcess::nullDevice()
                                                     : QString::fromStdString(stderr_file));
  QString started_program = QString::fromStdString(program);
  QStringList started_args = args;
#ifdef KV318_TESTBED_LAUNCH  // built where umockdev is
  const bool on_test_bed = std::any_of(env.begin(), env.end(), [](const auto& variable) {
    return variable.first == "UMOCKDEV_DIR" && !variable.second.empty();
  });
  // The two prepends build the launcher's arguments back to front: base, program, then the
  // program's own arguments.
  if (on_test_bed) {
    started_args.prepend(started_program);
    descriptor_base_ = TakeDescriptorBase();
    started_args.prepend(QString::number(descriptor_base_));
    started_program = KV318_TESTBED_LAUNCH;
  }
#endif
  process_->start(started_program, started_args);
  started_ = process_->waitForStarted(10000);
}

Process::~Process() {
  if (process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(5000);
  }
#ifdef KV318_TESTBED_LAUNCH
  // Zero means no base was taken. The release follows the kill and wait, so that a new child is
  // not handed a base still in use.
  if (descriptor_base_ != 0) ReleaseDescriptorBase(descriptor_base_);
#endif
}

// A read may end in mid-line, so the tail stays in partial_: "ab\ncd" yields "ab", and a later
// "e\n" completes "cde". Text without its newline is not searched or shown in the transcript.
void Process::Collect() {
  partial_ += process_->readAllStandardOutput().toStdString();
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines_.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
}

// Returns the index of the first match at or after from, or -1. Passing the result plus one finds
// the next match.
int Process::WaitForLine(const std::string& text, std::chrono::milliseconds timeout, int from) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Collect();
    for (std::size_t i = static_cast<std::size_t>(from); i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    // An ended child writes no more, so a last read and search settle the answer without waiting
    // out the timeout.
    if (process_->state() == QProcess::NotRunning) {
      Collect();
      for (std::size_t i = static_cast<std::size_t>(from); i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
      }
      return -1;
    }
    // The 200 ms cap makes the loop recheck the child's state and the deadline regularly.
    process_->waitForReadyRead(static_cast<int>(std::min<long long>(left.count(), 200)));
  }
}

void Process::Drain(std::chrono::milliseconds time) {
  const auto deadline = std::chrono::steady_clock::now() + time;
  while (std::chrono::steady_clock::now() < deadline && process_->state() != QProcess::NotRunning) {
    process_->waitForReadyRead(50);
    Collect();
  }
  Collect();
}

bool Process::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (process_->state() != QProcess::NotRunning) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waiting in short slices lets output be collected while the child is still running.
    process_->waitForFinished(static_cast<int>(std::min<long long>(left.count(), 200)));
    Collect();
  }
  Collect();
  return true;
}

// Meaningful only after the child has ended; a crash gives -1.
int Process::exit_code() const {
  return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
}

bool Process::running() const { return process_->state() != QProcess::NotRunning; }

void Process::Write(const std::string& line) {
  process_->write((line + "\n").c_str());
  process_->waitForBytesWritten(2000);
}

void Process::Interrupt() {
  // processId() is 0 when no child runs, and kill with 0 would signal the test's own process
  // group.
  if (process_->processId() > 0) ::kill(pid_t(process_->processId()), SIGINT);
}

void Process::Terminate() {
  process_->terminate();
  if (!process_->waitForFinished(5000)) process_->kill();
  Collect();
}

std::string Process::Transcript() const {
  std::string all;
  for (const auto& line : lines_) all += "  | " + line + "\n";
  return all;
}

}  // namespace kv318::e2e
