// kv318-sim: the virtual KV318 served on a Unix socket, for the programs, the demo and the tests.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "link/virtual/virtual_protocol.h"
#include "sim/quit_on_signals.h"
#include "sim/server/options.h"
#include "sim/server/output_lines.h"
#include "sim/server/sim_server.h"

namespace {

using kv318::sim::kFlashSize;
using kv318::sim::OutputLine;
using kv318::sim::ServerOptions;
using kv318::sim::SimServer;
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

// The board as the command line and the state file describe it. Options given on the command line
// win over the state file; the state file wins over the defaults.
bool SetUpBoard(VirtualKv318& board, const ServerOptions& options) {
  if (!options.state_path.empty() && ::access(options.state_path.c_str(), F_OK) == 0 &&
      !board.LoadState(options.state_path)) {
    Fail("cannot load the state file " + options.state_path + " (left untouched)");
    return false;
  }
  if (options.given_mode) board.SetFirmware(options.settings.firmware);
  if (options.given_app_version) {
    board.settings().application_version = options.settings.application_version;
  }
  if (options.given_boot_version) {
    board.settings().bootloader_version = options.settings.bootloader_version;
  }
  if (options.given_unique) board.settings().unique_number = options.settings.unique_number;
  board.faults() = options.faults;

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
  explicit CommandReader(SimServer& server) : server_(server) {
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) return;
    notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, qApp);
    QObject::connect(notifier_, &QSocketNotifier::activated, qApp, [this] { Read(); });
  }

 private:
  void Read() {
    char chunk[4096];
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
      // End of input, or a background job that may not read its terminal (EIO).
      notifier_->setEnabled(false);
      return;
    }
    input_.append(chunk, std::size_t(got));
    for (std::size_t end; (end = input_.find('\n')) != std::string::npos;) {
      std::string line = input_.substr(0, end);
      input_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Run(line);
    }
    if (input_.size() > 4096) input_.clear();
  }

  void Run(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command.empty()) return;
    if (command == "plug") {
      server_.Plug();
    } else if (command == "unplug") {
      server_.Unplug();
    } else if (command == "status") {
      OutputLine("kv318-sim: " + server_.Status());
    } else if (command == "dump-flash" && !argument.empty()) {
      OutputLine(server_.DumpFlash(argument) ? "kv318-sim: flash written to " + argument
                                             : "kv318-sim: cannot write " + argument);
    } else if (command == "quit") {
      QCoreApplication::quit();
    } else if (command == "help") {
      OutputLine("kv318-sim: commands: plug, unplug, status, dump-flash FILE, quit");
    } else {
      OutputLine("kv318-sim: unknown command: " + line);
    }
  }

  SimServer& server_;
  QSocketNotifier* notifier_ = nullptr;
  std::string input_;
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

  VirtualKv318 board(options.settings);
  if (!SetUpBoard(board, options)) return 1;

  SimServer::Config config;
  config.replug_delay_ms = options.replug_delay_ms;
  config.start_plugged = !options.start_unplugged;
  config.max_clients = RaiseFileLimitAndCountClients();
  if (!options.trace_path.empty()) {
    config.trace_fd = OpenTrace(options.trace_path);
    if (config.trace_fd < 0) return 2;
  }
  config.state_path = options.state_path;
  SimServer server(board, config);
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

  CommandReader commands(server);
  OutputLine("kv318-sim: listening on " + options.socket_path);
  const int code = app.exec();
  server.Shutdown();
  OutputLine("kv318-sim: stopped");
  return code;
}
