#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kv318 {

// Writes one line and a newline to standard output as UTF-8 and flushes at once, so that scripts
// reading a program's output see each log line as it happens. Once a write fails (the reader of a
// pipe has gone, the disk is full) standard output is taken to be gone, and no line goes there
// any more; the device work goes on, and the window's log keeps every line.
void WriteLineToStdout(std::string_view utf8_line);

// Called first thing in each program's main. A reader that stops early (`KV318_BOOT fw.bin EXIT |
// head -n 3`) must not end the program at its next log line, which could be in the middle of an
// update: the failed write is seen and handled instead of the signal.
void IgnoreBrokenPipe();

// Where a program's log lines go (a window's log pane, a test's record). Lines are UTF-8.
// Every appended line is also written to standard output when echo is on.
class LogSink {
 public:
  explicit LogSink(bool echo_to_stdout) : echo_(echo_to_stdout) {}
  virtual ~LogSink() = default;
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  void Append(const std::string& line) {
    if (echo_) WriteLineToStdout(line);
    DoAppend(line);
    ++appended_;
  }
  // The number of lines ever appended. Deletions do not lower it, so an operation that remembers
  // it after appending its own line can tell later whether any other line came after that one.
  std::uint64_t appended() const { return appended_; }
  // Deletes the last line, if there is one.
  void DeleteLast() { DoDeleteLast(); }

 protected:
  virtual void DoAppend(const std::string& line) = 0;
  virtual void DoDeleteLast() = 0;

 private:
  bool echo_;
  std::uint64_t appended_ = 0;
};

}  // namespace kv318
