#include "x_server.h"

#include <unistd.h>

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
  if (xvfb.isEmpty() || xdotool_.empty()) return;
  for (int number = 90 + static_cast<int>(::getpid() % 300); number < 1000; ++number) {
    if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) ||
        QFile::exists(QString("/tmp/.X%1-lock").arg(number))) {
      continue;
    }
    display_ = ":" + std::to_string(number);
    server_ =
        std::make_unique<Process>(xvfb.toStdString(),
                                  QStringList{QString::fromStdString(display_), "-screen", "0",
                                              "1024x768x24", "-nolisten", "tcp"},
                                  std::vector<std::pair<std::string, std::string>>{kNoPreload});
    for (int i = 0; i < 100 && server_->running(); ++i) {
      if (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number))) return;
      std::this_thread::sleep_for(50ms);
    }
    server_.reset();
    display_.clear();
  }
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
  const auto end = id.find('\n');
  return end == std::string::npos ? id : id.substr(0, end);
}

void XServer::Click(const std::string& window, int x, int y) {
  XDo({"mousemove", "--window", QString::fromStdString(window), QString::number(x),
       QString::number(y)});
  std::this_thread::sleep_for(100ms);
  XDo({"click", "1"});
}

void XServer::Keys(const QStringList& keys) {
  QStringList args{"key", "--delay", "100"};
  args += keys;
  XDo(args);
}

}  // namespace kv318::e2e
