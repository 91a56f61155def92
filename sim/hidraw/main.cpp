// kv318-hidraw-sim: virtual KV318 boards on emulated hidraw nodes, so that the programs' real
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
#include <optional>
#include <string>
#include <vector>

#include "link/log_sink.h"
#include "sim/hidraw/hidraw_testbed.h"
#include "sim/quit_on_signals.h"
#include "sim/stdin_lines.h"
#include "sim/unique_numbers.h"

namespace {

using kv318::WriteLineToStdout;
using kv318::sim::Firmware;
using kv318::sim::HidrawTestbed;
using kv318::sim::kFlashSize;
using kv318::sim::StdinLines;
using kv318::sim::VirtualKv318;

// As many devices as a USB bus holds.
constexpr int kMostBoards = 127;

void Say(const std::string& line) { WriteLineToStdout("kv318-hidraw-sim: " + line); }

void Fail(const QString& message) {
  std::fprintf(stderr, "kv318-hidraw-sim: %s\n", message.toLocal8Bit().constData());
}

std::string Describe(HidrawTestbed& testbed, int board) {
  Firmware firmware = Firmware::kApplication;
  testbed.WithBoard(board, [&](VirtualKv318& each) { firmware = each.firmware(); });
  return std::string(firmware == Firmware::kApplication ? "application" : "bootloader") + " on " +
         testbed.NodeOf(board);
}

// Commands on standard input, and the boards' own comings and goings (a restart, the start of the
// application), which no command caused and which the test bed reports only by its counters.
// With several boards each line about a board begins with its number.
class Console {
 public:
  Console(HidrawTestbed& testbed, int boards) : testbed_(testbed), seen_(std::size_t(boards)) {
    Sync();
    auto* poll = new QTimer(&scope_);
    QObject::connect(poll, &QTimer::timeout, &scope_, [this] { Watch(); });
    poll->start(100);
    // Nothing to read from: as at the end of the input.
    if (!input_.Open()) QTimer::singleShot(0, &scope_, &QCoreApplication::quit);
  }

 private:
  struct Seen {
    int arrivals = 0;
    int departures = 0;
    std::string node;
  };

  int Boards() const { return int(seen_.size()); }

  void SayAbout(int board, const std::string& line) const {
    Say(Boards() > 1 ? "board " + std::to_string(board + 1) + ": " + line : line);
  }

  void Sync() {
    for (int board = 0; board < Boards(); ++board) {
      seen_[std::size_t(board)] = {testbed_.Arrivals(board), testbed_.Departures(board),
                                   testbed_.NodeOf(board)};
    }
  }

  void Watch() {
    for (int board = 0; board < Boards(); ++board) {
      const Seen& seen = seen_[std::size_t(board)];
      const int departures = testbed_.Departures(board);
      const int arrivals = testbed_.Arrivals(board);
      // Both may have happened since the last look: the leaving came first.
      if (departures != seen.departures) SayAbout(board, "board left " + seen.node);
      if (arrivals != seen.arrivals && !testbed_.NodeOf(board).empty()) {
        SayAbout(board, "board back: " + Describe(testbed_, board));
      }
    }
    Sync();
  }

  // "plug", "plug 2": the board's index; nothing, with the reason told, for another number.
  std::optional<int> BoardOf(const std::string& argument) const {
    if (argument.empty()) return 0;
    const bool digits =
        argument.size() <= 9 &&
        std::all_of(argument.begin(), argument.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int number = digits ? std::stoi(argument) : 0;
    if (number >= 1 && number <= Boards()) return number - 1;
    Say("no board " + argument + " (" +
        (Boards() == 1 ? std::string("there is 1") : "boards 1 to " + std::to_string(Boards())) +
        ")");
    return std::nullopt;
  }

  void Run(const std::string& line) {
    // What happened before the command is told first; what it does itself is not told twice.
    Watch();
    if (line.empty()) return;
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "plug" || command == "unplug") {
      const std::optional<int> board = BoardOf(argument);
      if (!board) return;
      if (command == "plug") {
        testbed_.Plug(*board);
        SayAbout(*board, "plugged in: " + Describe(testbed_, *board));
      } else {
        testbed_.Unplug(*board);
        SayAbout(*board, "unplugged");
      }
    } else if (line == "quit") {
      QCoreApplication::quit();
    } else if (Boards() == 1) {
      Say("unknown command: " + line + " (commands: plug, unplug, quit)");
    } else {
      Say("unknown command: " + line +
          " (commands: plug [BOARD], unplug [BOARD], quit; BOARD: 1 to " +
          std::to_string(Boards()) + ", 1 when left out)");
    }
    Sync();
  }

  HidrawTestbed& testbed_;
  QObject scope_;  // the timer and the notifier go with the console
  StdinLines input_{&scope_, [this](const std::string& line) { Run(line); },
                    [] { QCoreApplication::quit(); }};
  std::vector<Seen> seen_;  // of each board, at the last look
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName("kv318-hidraw-sim");
  QCommandLineParser parser;
  parser.setApplicationDescription(
      "Virtual KV318 boards on emulated hidraw nodes; run it under umockdev-wrapper.\n"
      "Prints UMOCKDEV_DIR=<dir> for the programs that are to see the nodes.\n"
      "Commands on standard input: plug [BOARD], unplug [BOARD], quit (the end of the input quits\n"
      "too); BOARD is a board's number, 1 when left out.");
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
  const QCommandLineOption boards_option(
      "boards", "How many boards, each on a port and node of its own (default 1, at most 127).",
      "n", "1");
  const QCommandLineOption unique_option(
      "unique",
      "The unique number, decimal or 0x-hex (default 0x12345678); with several boards board k "
      "gets N+k-1, or the k-th of a list of one number per board (N,N,...).",
      "n");
  parser.addOptions({mode_option, firmware_option, delay_option, boards_option, unique_option});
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
  const int boards = parser.value(boards_option).toInt(&number);
  if (!number || boards < 1 || boards > kMostBoards) {
    Fail("--boards wants a number from 1 to " + QString::number(kMostBoards) + ", not " +
         parser.value(boards_option));
    return 2;
  }
  std::vector<std::uint32_t> given{options.settings.unique_number};
  if (parser.isSet(unique_option)) {
    const auto list = kv318::sim::ParseUniqueList(parser.value(unique_option).toStdString());
    if (!list) {
      Fail("bad value for --unique: " + parser.value(unique_option) + " (see --help)");
      return 2;
    }
    given = *list;
  }
  std::string error;
  const auto unique_numbers = kv318::sim::UniqueNumbersOfBoards(given, boards, error);
  if (!unique_numbers) {
    Fail(QString::fromStdString(error) + " (see --help)");
    return 2;
  }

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
  for (int board = 0; board < boards; ++board) {
    options.settings.unique_number = (*unique_numbers)[std::size_t(board)];
    testbed->AddBoard(options);
    if (parser.isSet(firmware_option)) {
      testbed->WithBoard(board, [&](VirtualKv318& each) {
        // As freshly programmed: the image, and erased flash behind it.
        each.flash().fill(0xFF);
        std::copy(image.begin(), image.end(), each.flash().begin());
      });
    }
    testbed->Plug(board);
  }

  // SIGTERM and SIGINT end it from the event loop, so that the test bed's folder is removed.
  kv318::sim::QuitOnTerminationSignals(app);
  // A background job that touches its terminal must not be stopped.
  std::signal(SIGTTIN, SIG_IGN);

  WriteLineToStdout("UMOCKDEV_DIR=" + testbed->RootDir());
  if (boards == 1) {
    Say("KV318 " + Describe(*testbed, 0));
  } else {
    for (int board = 0; board < boards; ++board) {
      char unique[16];
      std::snprintf(unique, sizeof unique, "0x%08x",
                    unsigned((*unique_numbers)[std::size_t(board)]));
      Say("board " + std::to_string(board + 1) + ": KV318 " + unique + " " +
          Describe(*testbed, board));
    }
  }
  const int code = [&] {
    Console console(*testbed, boards);
    return app.exec();
  }();
  testbed.reset();
  Say("stopped");
  return code;
}
