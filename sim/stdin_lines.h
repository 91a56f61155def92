#pragma once

#include <QObject>
#include <functional>
#include <string>

class QSocketNotifier;

namespace kv318::sim {

// Commands typed on standard input, read line by line on the event loop, for the simulator
// programs. A line ends at "\n" (a "\r" before it goes too); a line longer than 4 KiB is
// dropped whole. Reading stops at the end of the input (`on_end` is called) and, silently, when
// the read fails: a background job may not read its terminal (EIO), and keeps running.
class StdinLines {
 public:
  static constexpr std::size_t kLongestLine = 4096;

  // `scope` owns the notifier: reading stops when it goes.
  StdinLines(QObject* scope, std::function<void(const std::string&)> on_line,
             std::function<void()> on_end);

  // False when the program was started with standard input closed: nothing will ever come.
  bool Open() const { return notifier_ != nullptr; }

 private:
  void Read();

  std::function<void(const std::string&)> on_line_;
  std::function<void()> on_end_;
  QSocketNotifier* notifier_ = nullptr;
  std::string input_;
  bool dropping_ = false;  // the start of the line being read was too long and went
};

}  // namespace kv318::sim
