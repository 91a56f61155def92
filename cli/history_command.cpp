/*
 * Runs the two forms of the history command on a History and turns the result into output and an
 * exit status. A sync sends what waits for the server and reports the counts; otherwise the local
 * records pass a filter and are printed one by one. Failures go to the reporter.
 */
#include "cli/history_command.h"

#include <QJsonDocument>
#include <QJsonObject>

#include "cli/exit_status.h"

namespace kv318::cli {

std::vector<std::string> HistoryUnitNames(const std::vector<UnitRef>& units) {
  std::vector<std::string> names;
  for (const UnitRef& unit : units) {
    // A unit without a unique id goes by its path, the other form a record's unit can have.
    names.push_back(unit.unique ? FormatUnique(*unit.unique) : unit.path);
  }
  return names;
}

int RunHistoryCommand(const CliOptions& options, History& history, Reporter& reporter,
                      const Reporter::Writer& out, const std::function<bool()>& stop_asked) {
  if (options.command == Command::kHistorySync) {
    bool stopped = false;
    // Keeps the last answer, so that a stop gets its own exit status below; an empty stop_asked is
    // tested first, since calling it would throw.
    const SyncOutcome outcome = history.Sync([&] { return stopped = stop_asked && stop_asked(); });
    if (!outcome.reached) reporter.Error("history: " + outcome.error);
    if (stopped) return Code(ExitStatus::kInterrupted);
    if (options.json) {
      QJsonObject event{{"event", "sync"},
                        {"server", QString::fromStdString(history.ServerName())},
                        {"sent", outcome.sent},
                        {"waiting", outcome.waiting}};
      out(QJsonDocument(event).toJson(QJsonDocument::Compact).toStdString() + "\n");
    } else if (!options.quiet) {
      out("sent " + std::to_string(outcome.sent) + " record(s) to " + history.ServerName() + "; " +
          std::to_string(outcome.waiting) + " wait\n");
    }
    return outcome.reached ? Code(ExitStatus::kOk) : Code(ExitStatus::kFailed);
  }

  HistoryFilter filter;
  filter.units = HistoryUnitNames(options.units);
  filter.since_ms = options.since_ms;
  filter.slot_names = options.history_slots;
  // A record at a time, as the store gives them: a long history is never held whole.
  std::string error;
  const bool read = history.Read(
      filter,
      [&](const HistoryRecord& record) {
        if (options.json) {
          out(HistoryEvent(record).toStdString() + "\n");
        } else if (!options.quiet) {
          out(HistoryLine(record) + "\n");
        }
      },
      error);
  // Records already printed stay printed; the error and the status tell that the list may be cut
  // short.
  if (!read) {
    reporter.Error("history: " + error);
    return Code(ExitStatus::kFailed);
  }
  return Code(ExitStatus::kOk);
}

}  // namespace kv318::cli
