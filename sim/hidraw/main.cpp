// kv318-hidraw-sim: one virtual KV318 on an emulated hidraw node, so that the programs' real
// device path (hidapi, libudev) can be watched at work without a device (scripts/demo --hidraw).
// A demo and test tool: it is not installed.

#include <fcntl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "link/log_sink.h"
#include "sim/hidraw/hidraw_testbed.h"
#include "sim/quit_on_signals.h"
#include "sim/stdin_lines.h"

namespace {

using kv318::WriteLineToStdout;
using kv318::sim::Firmware;
using kv318::sim::HidrawTestbed;
using kv318::sim::kFlashSize;
using kv318::sim::StdinLines;
using kv318::sim::VirtualKv318;

constexpr int kBoard = 0;  // the only one

void Say(const std::string& line) { WriteLineToStdout("kv318-hidraw-sim: " + line); }

void Fail(const QString& message) {
  std::fprintf(stderr, "kv318-hidraw-sim: %s\n", message.toLocal8Bit().constData());
}

std::string Describe(HidrawTestbed& testbed) {
  Firmware firmware = Firmware::kApplication;
  testbed.WithBoard(kBoard, [&](VirtualKv318& board) { firmware = board.firmware(); });
  return std::string(firmware == Firmware::kApplication ? "application" : "bootloader") + " on " +
         testbed.NodeOf(kBoard);
}

// Commands on standard input, and the board's own comings and goings (a restart, the start of the
// application), which no command caused and which the test bed reports only by its counters.
class Console {
 public:
  explicit Console(HidrawTestbed& testbed) : testbed_(testbed) {
    Sync();
    auto* poll = new QTimer(&scope_);
    QObject::connect(poll, &QTimer::timeout, &scope_, [this] { Watch(); });
    poll->start(100);
    // Nothing to read from: as at the end of the input.
    if (!input_.Open()) QTimer::singleShot(0, &scope_, &QCoreApplication::quit);
  }

 private:
  void Sync() {
    arrivals_ = testbed_.Arrivals(kBoard);
    departures_ = testbed_.Departures(kBoard);
    node_ = testbed_.NodeOf(kBoard);
  }

  void Watch() {
    const int departures = testbed_.Departures(kBoard);
    const int arrivals = testbed_.Arrivals(kBoard);
    // Both may have happened since the last look: the leaving came first.
    if (departures != departures_) Say("board left " + node_);
    if (arrivals != arrivals_ && !testbed_.NodeOf(kBoard).empty()) {
      Say("board back: " + Describe(testbed_));
    }
    Sync();
  }

  void Run(const std::string& command) {
    // What happened before the command is told first; what it does itself is not told twice.
    Watch();
    if (command.empty()) return;
    if (command == "plug") {
      testbed_.Plug(kBoard);
      Say("plugged in: " + Describe(testbed_));
    } else if (command == "unplug") {
      testbed_.Unplug(kBoard);
      Say("unplugged");
    } else if (command == "quit") {
      QCoreApplication::quit();
    } else {
      Say("unknown command: " + command + " (commands: plug, unplug, quit)");
    }
    Sync();
  }

  HidrawTestbed& testbed_;
  QObject scope_;  // the timer and the notifier go with the console
  StdinLines input_{&scope_, [this](const std::string& line) { Run(line); },
                    [] { QCoreApplication::quit(); }};
  int arrivals_ = 0;
  int departures_ = 0;
  std::string node_;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("kv318-hidraw-sim");
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "One virtual KV318 on an emulated hidraw node; run it under umockdev-wrapper.\n"
      "Prints UMOCKDEV_DIR=<dir> for the programs that are to see the node.\n"
      "Commands on standard input: plug, unplug, quit (the end of the input quits too).");
  parser.addHelpOption();
  const QCommandLineOption mode_option(
      "mode", "The firmware the board starts in: application (default) or bootloader.", "mode",
      "application");
  const QCommandLineOption firmware_option(
      "firmware", "The flash content to start with (a .bin image; erased flash behind it).",
      "file");
  const QCommandLineOption delay_option(
      "replug-delay-ms", "How long a restarting board stays off the bus (default 200).", "ms",
      "200");
  parser.addOptions({mode_option, firmware_option, delay_option});
  if (!parser.parse(app.arguments())) {
    Fail(parser.errorText() + " (see --help)");
    return 2;
  }
  if (parser.isSet("help")) parser.showHelp(0);
  if (!parser.positionalArguments().isEmpty()) {
    Fail("unexpected argument " + parser.positionalArguments().first() + " (see --help)");
    return 2;
  }

  HidrawTestbed::BoardOptions options;
  options.plugged = false;  // the flash is filled first
  const QString mode = parser.value(mode_option);
  if (mode == "bootloader") {
    options.settings.firmware = Firmware::kBootloader;
  } else if (mode != "application") {
    Fail("--mode is application or bootloader, not " + mode);
    return 2;
  }
  bool number = false;
  const int delay = parser.value(delay_option).toInt(&number);
  if (!number || delay < 0) {
    Fail("--replug-delay-ms wants a number of milliseconds, not " + parser.value(delay_option));
    return 2;
  }
  options.replug_delay = std::chrono::milliseconds(delay);

  if (!HidrawTestbed::PreloadActive()) {
    Fail("umockdev's preload library is not loaded: run it under umockdev-wrapper");
    return 2;
  }

  QByteArray image;
  if (parser.isSet(firmware_option)) {
    QFile file(parser.value(firmware_option));
    if (!file.open(QIODevice::ReadOnly)) {
      Fail("cannot read " + file.fileName() + ": " + file.errorString());
      return 1;
    }
    image = file.readAll();
    if (image.size() > kFlashSize) {
      Fail(file.fileName() + " is larger than the flash (" + QString::number(kFlashSize) +
           " bytes)");
      return 1;
    }
  }

  auto testbed = std::make_unique<HidrawTestbed>();
  testbed->AddBoard(options);
  if (parser.isSet(firmware_option)) {
    testbed->WithBoard(kBoard, [&](VirtualKv318& board) {
      // As freshly programmed: the image, and erased flash behind it.
      board.flash().fill(0xFF);
      std::copy(image.begin(), image.end(), board.flash().begin());
    });
  }
  testbed->Plug(kBoard);

  // SIGTERM and SIGINT end it from the event loop, so that the test bed's folder is removed.
  kv318::sim::QuitOnTerminationSignals(app);
  // A background job that touches its terminal must not be stopped.
  std::signal(SIGTTIN, SIG_IGN);

  WriteLineToStdout("UMOCKDEV_DIR=" + testbed->RootDir());
  Say("KV318 " + Describe(*testbed));
  const int code = [&] {
    Console console(*testbed);
    return app.exec();
  }();
  testbed.reset();
  Say("stopped");
  return code;
}
