#pragma once

#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "tests/e2e/process.h"

namespace kv318::e2e {

// A private X server (Xvfb) with xdotool, for the tests that need a real click. Neither runs with
// a preload library the test itself may run under.
class XServer {
 public:
  XServer();
  // False when Xvfb or xdotool is missing or no display could be started.
  bool ready() const { return server_ != nullptr; }
  const std::string& display() const { return display_; }

  // Runs xdotool with the arguments; returns its standard output.
  std::string XDo(const QStringList& args);
  // The first visible window whose name matches the pattern, waiting for one to appear.
  std::string WindowNamed(const std::string& pattern);
  void Click(const std::string& window, int x, int y);
  // Clicks until `answered` (which waits a while for the program's answer) holds, at most three
  // times: a click that reaches a window not yet taking input is lost, more so under sanitizers.
  bool ClickUntil(const std::string& window, int x, int y, const std::function<bool()>& answered);
  void Keys(const QStringList& keys);

 private:
  std::string xdotool_;
  std::string display_;
  std::unique_ptr<Process> server_;
};

}  // namespace kv318::e2e
