/*
 * Starts one Xvfb in the constructor, then drives it by running xdotool as a separate process for
 * each action. The display name learned at start-up reaches those runs through DISPLAY, so the
 * other methods need ready() to hold first. Click and ClickUntil take the window id that
 * WindowNamed returns.
 */
#include "tests/e2e/x_server.h"

#include <QFile>
#include <QStandardPaths>
#include <chrono>
#include <thread>

namespace kv318::e2e {

using namespace std::chrono_literals;

namespace {
const std::pair<std::string, std::string> kNoPreload{"LD_PRELOAD", ""};
}  // namespace

XServer::XServer() {
  const QString xvfb = QStandardPaths::findExecutable("Xvfb");
  xdotool_ = QStandardPaths::findExecutable("xdotool").toStdString();
  // Returning here leaves server_ null, which is what ready() reports.
  if (xvfb.isEmpty() || xdotool_.empty()) return;
  // The server picks a free display itself and writes its number to standard output once it
  // listens: tests running side by side can never pick the same one, nor use each other's.
  server_ = std::make_unique<Process>(
      xvfb.toStdString(),
      QStringList{"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
      std::vector<std::pair<std::string, std::string>>{kNoPreload});
  const int line = server_->WaitForLine("", 20s);
  if (line < 0 || !server_->running()) {
    server_.reset();
    return;
  }
  const std::string number = server_->lines()[static_cast<std::size_t>(line)];
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
    server_.reset();
    return;
  }
  // A reported 99 becomes ":99", the form DISPLAY takes.
  display_ = ":" + number;
}

std::string XServer::XDo(const QStringList& args) {
  Process run(xdotool_, args, {{"DISPLAY", display_}, kNoPreload});
  run.WaitForExit(20s);
  std::string out;
  for (const auto& line : run.lines()) out += line + "\n";
  return out;
}

std::string XServer::WindowNamed(const std::string& pattern) {
  std::string id =
      XDo({"search", "--sync", "--onlyvisible", "--name", QString::fromStdString(pattern)});
  // With several matches, "123\n456\n" yields "123"; empty output yields an empty id.
  const auto end = id.find('\n');
  return end == std::string::npos ? id : id.substr(0, end);
}

void XServer::Click(const std::string& window, int x, int y) {
  XDo({"mousemove", "--window", QString::fromStdString(window), QString::number(x),
       QString::number(y)});
  // The click names no position, so it lands wherever the pointer is: the move must come first.
  std::this_thread::sleep_for(100ms);
  XDo({"click", "1"});
}

bool XServer::ClickUntil(const std::string& window, int x, int y,
                         const std::function<bool()>& answered) {
  // The wait inside answered() is the only pause between attempts, so a slow program may receive a
  // second click.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Click(window, x, y);
    if (answered()) return true;
  }
  return false;
}

void XServer::Keys(const QStringList& keys) {
  // No window is named, so the keys go to the one with the focus.
  QStringList args{"key", "--delay", "100"};
  args += keys;
  XDo(args);
}

}  // namespace kv318::e2e
