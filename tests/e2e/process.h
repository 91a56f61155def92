#pragma once

#include <QProcess>
#include <QStringList>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kv318::e2e {

// A child process whose standard output is collected line by line.
class Process {
 public:
  // Standard error goes to `stderr_file`, or nowhere when it is empty. A child on an emulated
  // test bed (UMOCKDEV_DIR in `env`) opens its descriptors above a base of its own
  // (sim/hidraw/testbed_launch.cpp says why).
  Process(const std::string& program, const QStringList& args,
          const std::vector<std::pair<std::string, std::string>>& env = {},
          const std::string& stderr_file = {});
  ~Process();

  bool started() const { return started_; }
  // Waits until a line containing `text` has appeared (also one that came earlier, from `from`
  // on). Returns its index, or -1 after the timeout or when the process ended without it.
  int WaitForLine(const std::string& text, std::chrono::milliseconds timeout, int from = 0);
  // Collects output for the given time (for checks that something does not happen).
  void Drain(std::chrono::milliseconds time);
  // Waits for the process to end; false after the timeout.
  bool WaitForExit(std::chrono::milliseconds timeout);
  int exit_code() const;
  bool running() const;
  void Write(const std::string& line);  // a line on its standard input
  void Terminate();
  void Interrupt();  // SIGINT, as Ctrl-C at a terminal; the process goes on to its own end

  const std::vector<std::string>& lines() const { return lines_; }
  std::string Transcript() const;  // every line so far, for failure messages

 private:
  void Collect();

  std::unique_ptr<QProcess> process_;
  bool started_ = false;
  int descriptor_base_ = 0;  // on a test bed: the child's own range of descriptors starts here
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace kv318::e2e
