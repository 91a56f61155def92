// kv318-sim: the virtual KV318 served on a Unix socket, for the programs, the demo and the tests.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "link/virtual/virtual_protocol.h"
#include "sim/quit_on_signals.h"
#include "sim/server/options.h"
#include "sim/server/output_lines.h"
#include "sim/server/sim_server.h"
#include "sim/stdin_lines.h"

namespace {

using kv318::sim::kFlashSize;
using kv318::sim::OutputLine;
using kv318::sim::ServerOptions;
using kv318::sim::SimServer;
using kv318::sim::StdinLines;
using kv318::sim::VirtualKv318;

void Fail(const std::string& message) { std::fprintf(stderr, "kv318-sim: %s\n", message.c_str()); }

// The document of the protocol that is there to read: the one installed beside the program
// (<prefix>/bin/kv318-sim and <prefix>/share/doc/kv318-tools/), else, for a program run from its
// build tree, the one in the source tree, else where an installation under the configured prefix
// puts it.
std::string ProtocolDocument() {
  std::vector<std::string> candidates;
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    candidates.push_back(
        (program.parent_path().parent_path() / KV318_INSTALLED_DOC_SUBDIR / "virtual-device.md")
            .lexically_normal()
            .string());
  }
  candidates.push_back(KV318_SOURCE_DIR "/docs/virtual-device.md");
  for (const std::string& candidate : candidates) {
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return KV318_INSTALL_PREFIX "/" KV318_INSTALLED_DOC_SUBDIR "/virtual-device.md";
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return kv318::sim::ReplaceFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A flash image (.bin); false, with the reason told, when it cannot be read or does not fit.
// Only a regular file is taken: a device such as /dev/zero never ends, a FIFO would hold the
// start until someone writes to it (hence the open that does not wait), and a directory cannot be
// read. At most one byte more than the flash is read, enough to tell that a file is too large.
bool ReadImage(const std::string& path, std::vector<std::uint8_t>& bin) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Fail("cannot read " + path + ": " + std::strerror(errno));
    return false;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    Fail(path + " is not a regular file");
    return false;
  }
  bin.assign(std::size_t(kFlashSize) + 1, 0);
  std::size_t got = 0;
  while (got < bin.size()) {
    const ssize_t n = ::read(fd, bin.data() + got, bin.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      Fail("cannot read " + path + ": " + std::strerror(error));
      return false;
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  ::close(fd);
  bin.resize(got);
  if (bin.size() > std::size_t(kFlashSize)) {
    Fail(path + " is larger than the flash (" + std::to_string(kFlashSize) + " bytes)");
    return false;
  }
  return true;
}

// Each client holds a file descriptor. The soft limit is often far below what the system lets a
// process have, so it is raised as far as it may go; the clients served at once are then kept
// well inside it, leaving room for what Qt, the trace and the state file need.
int RaiseFileLimitAndCountClients() {
  constexpr rlim_t kMostClients = 256;
  constexpr rlim_t kKeptForTheServer = 32;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return int(kMostClients);
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY) return int(kMostClients);
  return int(std::clamp<rlim_t>(
      limit.rlim_cur > kKeptForTheServer ? limit.rlim_cur - kKeptForTheServer : 1, 1,
      kMostClients));
}

// The trace file, opened for writing from its start. The trace often goes to a shared folder
// such as /tmp, where a link planted under its name would make us truncate and fill a file of
// someone else's choosing: a name that is a symbolic link is refused. -1 with the reason told.
int OpenTrace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  if (errno == ELOOP) {
    Fail("the trace file " + path + " is a symbolic link: refused");
  } else {
    Fail("cannot write the trace file " + path + ": " + std::strerror(errno));
  }
  return -1;
}

int MakeCbin(const ServerOptions& options) {
  std::vector<std::uint8_t> bin;
  if (!ReadImage(options.make_cbin_in, bin)) return 1;
  if (!WriteFile(options.make_cbin_out, kv318::sim::MakeCbin(bin))) {
    Fail("cannot write " + options.make_cbin_out);
    return 1;
  }
  return 0;
}

// Board `number` as the command line and its state file describe it. Options given on the
// command line win over the state file; the state file wins over the defaults.
bool SetUpBoard(VirtualKv318& board, int number, const ServerOptions& options) {
  const std::string state_path =
      options.state_path.empty() ? "" : kv318::sim::BoardStatePath(options.state_path, number);
  if (!state_path.empty() && ::access(state_path.c_str(), F_OK) == 0 &&
      !board.LoadState(state_path)) {
    Fail("cannot load the state file " + state_path + " (left untouched)");
    return false;
  }
  if (options.given_mode) board.SetFirmware(options.settings.firmware);
  if (options.given_app_version) {
    board.settings().application_version = options.settings.application_version;
  }
  if (options.given_boot_version) {
    board.settings().bootloader_version = options.settings.bootloader_version;
  }
  board.settings().application_version_at = options.settings.application_version_at;
  if (options.given_unique) {
    board.settings().unique_number = options.unique_numbers[std::size_t(number - 1)];
  }
  board.faults() = options.faults;
  for (const ServerOptions::BoardFault& fault : options.board_faults) {
    if (fault.board == number) kv318::sim::SetFault(board.faults(), fault.name, fault.value);
  }

  if (!options.firmware_path.empty()) {
    std::vector<std::uint8_t> bin;
    if (!ReadImage(options.firmware_path, bin)) return false;
    // As freshly programmed: the image, and erased flash behind it.
    board.flash().fill(0xFF);
    std::copy(bin.begin(), bin.end(), board.flash().begin());
  }
  return true;
}

// Commands typed on standard input. At its end the server keeps running: it may have been
// started in the background with nothing to read.
class CommandReader {
 public:
  CommandReader(SimServer& server, std::vector<VirtualKv318*> boards)
      : server_(server), boards_(std::move(boards)) {}

 private:
  // A board's number as typed: nothing when `text` is no number; a number out of range is told
  // and taken as none too.
  static bool IsNumber(const std::string& text) {
    return !text.empty() && text.size() <= 9 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  std::optional<int> Board(const std::string& text) const {
    const int number = std::stoi(text);
    if (number >= 1 && number <= server_.BoardCount()) return number;
    const int count = server_.BoardCount();
    OutputLine("kv318-sim: no board " + text + " (" +
               (count == 1 ? std::string("there is 1") : "boards 1 to " + std::to_string(count)) +
               ")");
    return std::nullopt;
  }

  void Run(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command.empty()) return;
    // Commands about a board take its number; without one they mean board 1.
    const bool board_command = command == "plug" || command == "unplug" || command == "status";
    if (board_command && !argument.empty() && !IsNumber(argument)) {
      OutputLine("kv318-sim: unknown command: " + line);
      return;
    }
    std::optional<int> board = 1;
    if (board_command && !argument.empty()) board = Board(argument);
    if (command == "plug") {
      if (board) server_.Plug(*board);
    } else if (command == "unplug") {
      if (board) server_.Unplug(*board);
    } else if (command == "status") {
      if (!argument.empty()) {
        if (board) OutputLine("kv318-sim: " + server_.Status(*board));
      } else {
        for (int number = 1; number <= server_.BoardCount(); ++number) {
          OutputLine("kv318-sim: " + server_.Status(number));
        }
      }
    } else if (command == "dump-flash" && !argument.empty()) {
      // "dump-flash 2 FILE" is board 2's flash; "dump-flash FILE" board 1's.
      std::string file = argument;
      const std::size_t gap = argument.find(' ');
      if (gap != std::string::npos && gap + 1 < argument.size() &&
          IsNumber(argument.substr(0, gap))) {
        board = Board(argument.substr(0, gap));
        file = argument.substr(gap + 1);
      }
      if (!board) return;
      const std::string whose =
          server_.BoardCount() > 1 ? "flash of board " + std::to_string(*board) : "flash";
      OutputLine(server_.DumpFlash(*board, file) ? "kv318-sim: " + whose + " written to " + file
                                                 : "kv318-sim: cannot write " + file);
    } else if (command == "fault" && !argument.empty()) {
      Fault(argument);
    } else if (command == "quit") {
      QCoreApplication::quit();
    } else if (command == "help") {
      if (server_.BoardCount() == 1) {
        OutputLine(
            "kv318-sim: commands: plug, unplug, status, dump-flash FILE, fault NAME VALUE, "
            "fault clear, quit");
      } else {
        OutputLine(
            "kv318-sim: commands: plug [BOARD], unplug [BOARD], status [BOARD], "
            "dump-flash [BOARD] FILE, fault [BOARD] NAME VALUE, fault [BOARD] clear, quit "
            "(BOARD: 1 to " +
            std::to_string(server_.BoardCount()) + ", 1 when left out)");
      }
    } else {
      OutputLine("kv318-sim: unknown command: " + line);
    }
  }

  // "fault [BOARD] NAME VALUE" and "fault [BOARD] clear": the board's faults from now on.
  void Fault(const std::string& argument) {
    std::istringstream words(argument);
    std::vector<std::string> parts;
    for (std::string word; words >> word;) parts.push_back(word);
    std::optional<int> board = 1;
    if (!parts.empty() && IsNumber(parts.front())) {
      board = Board(parts.front());
      parts.erase(parts.begin());
    }
    if (!board) return;
    const std::string whose =
        server_.BoardCount() > 1 ? "board " + std::to_string(*board) + ": " : "";
    VirtualKv318& target = *boards_[std::size_t(*board - 1)];
    if (parts.size() == 1 && parts[0] == "clear") {
      target.faults() = kv318::sim::Faults{};
      OutputLine("kv318-sim: " + whose + "faults cleared");
    } else if (parts.size() == 2 && kv318::sim::SetFault(target.faults(), parts[0], parts[1])) {
      OutputLine("kv318-sim: " + whose + "fault " + parts[0] + "=" + parts[1]);
    } else {
      OutputLine("kv318-sim: not a fault: " + argument +
                 " (fault [BOARD] NAME VALUE, NAME one of " + kv318::sim::FaultNames() +
                 "; or fault [BOARD] clear)");
    }
  }

  SimServer& server_;
  std::vector<VirtualKv318*> boards_;
  QObject scope_;  // the notifier goes with the reader
  StdinLines input_{&scope_, [this](const std::string& line) { Run(line); }, {}};
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string error;
  const std::optional<ServerOptions> parsed = kv318::sim::ParseServerOptions(args, error);
  if (!parsed) {
    Fail(error + " (see --help)");
    return 2;
  }
  ServerOptions options = *parsed;
  if (options.help) {
    std::fputs(kv318::sim::ServerUsage(ProtocolDocument()).c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("kv318-sim %s\n", KV318_PROJECT_VERSION);
    return 0;
  }
  if (!options.make_cbin_in.empty()) return MakeCbin(options);

  // Qt's own poll loop rather than GLib's: the server has no use for GLib's main context, and with
  // many boards at once, every request a turn of the loop, GLib's bookkeeping of its sources was
  // a good part of the server's time.
  if (qEnvironmentVariableIsEmpty("QT_NO_GLIB")) qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  // Whatever way main ends, the lines said so far get out, unless standard output is stuck.
  struct FlushOutputAtEnd {
    ~FlushOutputAtEnd() { kv318::sim::FlushOutputLines(std::chrono::seconds(1)); }
  } flush_output_at_end;
  if (options.socket_path.empty()) {
    options.socket_path = kv318::sim::DefaultSocketPath(error);
    if (options.socket_path.empty()) {
      Fail(error);
      return 1;
    }
  }
  options.socket_path =
      kv318::ProtocolSocketPath(QString::fromStdString(options.socket_path)).toStdString();

  std::vector<std::unique_ptr<VirtualKv318>> boards;
  std::vector<VirtualKv318*> served;
  for (int number = 1; number <= options.boards; ++number) {
    VirtualKv318::Settings settings = options.settings;
    settings.unique_number = options.unique_numbers[std::size_t(number - 1)];
    boards.push_back(std::make_unique<VirtualKv318>(settings));
    if (!SetUpBoard(*boards.back(), number, options)) return 1;
    served.push_back(boards.back().get());
  }

  SimServer::Config config;
  config.replug_delay_ms = options.replug_delay_ms;
  config.start_plugged = !options.start_unplugged;
  config.max_clients = RaiseFileLimitAndCountClients();
  if (!options.trace_path.empty()) {
    config.trace_fd = OpenTrace(options.trace_path);
    if (config.trace_fd < 0) return 2;
  }
  config.state_path = options.state_path;
  config.ports = options.ports;
  SimServer server(served, config);
  QString listen_error;
  if (!server.Listen(QString::fromStdString(options.socket_path), listen_error)) {
    Fail(listen_error.toStdString());
    return 1;
  }

  // SIGTERM and SIGINT end the server cleanly (state saved, socket removed) from the event loop.
  kv318::sim::QuitOnTerminationSignals(app);
  // A client that vanishes mid-write must not kill the server; a background job that touches
  // its terminal must not be stopped.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGTTIN, SIG_IGN);

  CommandReader commands(server, served);
  OutputLine("kv318-sim: listening on " + options.socket_path);
  const int code = app.exec();
  server.Shutdown();
  OutputLine("kv318-sim: stopped");
  return code;
}
