// kv318ctl: KV318 units from the command line (docs/cli.md).
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/history_command.h"
#include "cli/history_url.h"
#include "cli/options.h"
#include "cli/package_command.h"
#include "cli/reporter.h"
#include "cli/runner.h"
#include "cli/slots_learn.h"
#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "link/log_sink.h"
#include "link/termination_signals.h"

namespace {

void WriteTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Qt's own diagnostics (a database driver's complaint about a connection that has gone, say) are
// for the developer: kv318ctl says what went wrong in its own words, and shows them with -v only.
bool g_qt_diagnostics = false;
void OnQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
  if (!g_qt_diagnostics && (type == QtDebugMsg || type == QtInfoMsg || type == QtWarningMsg)) {
    return;
  }
  WriteTo(stderr, "kv318ctl: qt: " + message.toStdString() + "\n");
}

// Writes and sends what is queued, within a bound (a fraction of a second after a signal), says
// what waits for the server, and returns `status`. Ends the process when the history's sender was
// left behind, still connecting.
int EndHistory(kv318::cli::History& history, const kv318::TerminationSignals& termination,
               kv318::cli::Reporter& reporter, int status, bool tell_waiting) {
  QCoreApplication::processEvents();  // a signal that came last
  if (termination.received() > 0) {
    history.StopSoon();
  } else {
    history.Stop();
  }
  if (tell_waiting && !history.ServerError().empty()) {
    reporter.Error("history: " + history.ServerError() + "; " + std::to_string(history.Waiting()) +
                   " record(s) wait in " + history.path().toStdString() +
                   " for the next command or kv318ctl history sync");
  }
  if (history.Abandoned()) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kv318::cli;
  kv318::IgnoreBrokenPipe();
  const ParseOutcome parsed =
      ParseCommandLine(std::vector<std::string>(argv, argv + argc), std::getenv("KV318_DATABASE"));
  // A password in a --database URL is no longer shown to other users' ps from here on.
  for (int i = 1; i < argc; ++i) MaskPasswordInArgument(argv[i]);
  if (!parsed.options) {
    WriteTo(parsed.exit_code == 0 ? stdout : stderr, parsed.output);
    return parsed.exit_code;
  }
  const CliOptions& options = *parsed.options;
  // The hex trace of every transfer, on standard error.
  if (options.verbose) ::setenv("KV318_TRACE", "1", 1);
  g_qt_diagnostics = options.verbose;
  qInstallMessageHandler(OnQtMessage);

  QCoreApplication application(argc, argv);
  // A signal waits in its socket pair until the runner's event loop hears it.
  kv318::TerminationSignals termination;
  kv318::EventLoopClock clock;

  const char* term = std::getenv("TERM");
  const Reporter::Form form =
      options.json ? Reporter::Form::kJson
      : (::isatty(STDOUT_FILENO) && term != nullptr && std::string(term) != "dumb")
          ? Reporter::Form::kTerminal
          : Reporter::Form::kPlain;
  const Reporter::Writer out = [](std::string_view text) { WriteTo(stdout, text); };
  Reporter reporter(
      form, options.quiet, out, [](std::string_view text) { WriteTo(stderr, text); },
      [&clock] { return clock.Elapsed(); });

  // Package files only: no unit, no history.
  const CommandSpec spec = CommandSpecOf(options.command);
  if (spec.work == CommandWork::kPackage) return RunPackageCommand(options, reporter, out);

  // The unit history: opened for the history commands and for every command that records.
  std::unique_ptr<History> history;
  const bool history_command = spec.work == CommandWork::kHistory;
  if (history_command || (options.history && spec.recorded)) {
    HistorySettings settings;
    settings.local_path = DefaultHistoryPath();
    settings.database_url = options.database;
    settings.station = StationName(options);
    std::string error;
    bool refused = false;
    history = History::Open(settings, error, &refused);
    if (!history) {
      reporter.Error("history: " + error +
                     (history_command ? "" : "; nothing was done (--no-history does without it)"));
      // A store refused as unsafe or foreign is the user's to put right, like a bad output.
      return Code(refused ? ExitStatus::kUsage : ExitStatus::kFailed);
    }
    // A password on its way to another machine in clear is said once.
    std::string url_error;
    if (const auto url = ParseDatabaseUrl(options.database, url_error);
        url && PasswordGoesInClear(*url, qEnvironmentVariable("PGSSLMODE").toStdString())) {
      reporter.Error("history: warning: the password may go to " + url->Display() +
                     " without TLS; use sslmode=require or sslmode=verify-full off this machine");
    }
    if (history_command) {
      const int status = RunHistoryCommand(options, *history, reporter, out, [&termination] {
        // The signal waits in its socket pair until the event loop reads it.
        QCoreApplication::processEvents();
        return termination.received() > 0;
      });
      return EndHistory(*history, termination, reporter, status, false);
    }
    // What earlier commands left waiting goes first, on the history's own thread: quietly, unless
    // the server fails (said at the end, with what then waits). Neither the start nor a stop
    // waits for it.
    if (history->HasServer()) history->RequestSync();
  }

  // Only the station and a --wait wait for units to come; the others look once and end.
  const bool waits = spec.work == CommandWork::kStation || spec.work == CommandWork::kSlots ||
                     options.wait_seconds > 0;
  const auto controller = kv318::CreateHidDeviceController(
      nullptr, waits ? kv318::DeviceWait::kWaits : kv318::DeviceWait::kLooksOnce);
  if (spec.work == CommandWork::kSlots) {
    SlotsLearnContext learn;
    learn.controller = controller.get();
    learn.expected_vendor = kv318::ExpectedVendorName();
    learn.input_fd = STDIN_FILENO;
    learn.prompt = [](std::string_view text) { WriteTo(stderr, text); };
    learn.reporter = &reporter;
    learn.termination = &termination;
    return RunSlotsLearn(options.file, options.force, learn);
  }
  RunContext context;
  context.controller = controller.get();
  context.main_clock = &clock;
  context.worker_clock = [] { return std::make_unique<kv318::EventLoopClock>(); };
  context.expected_vendor = kv318::ExpectedVendorName();
  context.reporter = &reporter;
  context.termination = &termination;
  context.history = history.get();
  const int status = RunCommand(options, context);
  if (history == nullptr) return status;
  return EndHistory(*history, termination, reporter, status, true);
}
