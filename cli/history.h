#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/history_url.h"
#include "cli/records.h"
#include "cli/unit.h"

class QSqlDatabase;

namespace kv318::cli {

// running: begun, not yet ended; completed: ended with an outcome (ok or not); interrupted:
// stopped by a signal, or its process ended (crash, power cut) before it did.
enum class HistoryState { kRunning, kCompleted, kInterrupted };
const char* Name(HistoryState state);
std::optional<HistoryState> HistoryStateNamed(std::string_view name);

struct HistoryFirmware {
  std::optional<FirmwareKind> firmware;
  std::optional<int> version;
  bool operator==(const HistoryFirmware&) const = default;
};

// One operation of kv318ctl on one unit.
struct HistoryRecord {
  std::string id;  // a UUID made locally (Begin)
  HistoryState state = HistoryState::kRunning;
  std::int64_t started_ms = 0;           // UTC, ms since 1970 (Begin)
  std::optional<std::int64_t> ended_ms;  // (Finish); none while running or after a crash
  std::string station;                   // (Begin) the host name, or --station
  std::string unit;                      // as in the events: "0x0000ABCD", or a path
  std::string operation;                 // the events' name: "update", "settings-load", ...
  std::string image_sha256;              // empty when the operation has no image
  std::string settings_sha256;           // empty when it has no settings file
  HistoryFirmware before;
  HistoryFirmware after;
  bool ok = false;
  std::string error;
  std::int64_t ms = 0;  // the operation's duration, as the result event has it
  std::string tool_version = KV318_PROJECT_VERSION;
};

// A unit's record as the runner gathers it, for the history: the file's digest is the image's
// for update and verify, the settings file's for the settings operations.
HistoryRecord HistoryRecordOf(const UnitRecord& record);

// One line of `history --json` (no line end): the members of a result event and the record's own.
QByteArray HistoryEvent(const HistoryRecord& record);
// One line of `history` for a person, times in local time (no line end).
std::string HistoryLine(const HistoryRecord& record);

// Who runs an operation, so that a record left running by a process that is gone can be told
// from one running now in another kv318ctl.
struct ProcessIdentity {
  std::string host;  // /etc/machine-id, else the host name
  std::string boot;  // the kernel's boot id: a pid means nothing after a reboot
  std::int64_t pid = 0;
  std::string start;  // the process's start time in clock ticks since boot: a pid may be reused
  static ProcessIdentity Current();
};

// The local store: $XDG_DATA_HOME/kv318/history.sqlite, or ~/.local/share/kv318/history.sqlite
// when XDG_DATA_HOME is unset or not absolute.
QString DefaultHistoryPath();

struct HistoryFilter {
  std::vector<std::string> units;  // unit names; empty: every unit
  std::optional<std::int64_t> since_ms;
};

struct SyncOutcome {
  bool reached = false;  // the server took what was sent (true also with nothing to send)
  int sent = 0;          // records sent now
  int waiting = 0;       // records still to send
  std::string error;     // why the server could not be reached; never with the password
};

struct HistorySettings {
  QString local_path;
  std::string database_url;  // empty: the local store only
  std::string station;
  std::function<std::int64_t()> now;  // UTC ms since 1970; empty: the system clock
  ProcessIdentity self = ProcessIdentity::Current();
};

// kv318ctl's unit history: every record written first to the local SQLite store (WAL, busy
// timeout: parallel commands write safely), and sent to the PostgreSQL server when one is given.
// A record that the server does not take now waits in the local store and goes with the next
// try; each has a UUID and the server takes it with an upsert that only moves it forward
// (running -> completed or interrupted), so nothing is lost and nothing arrives twice. After a
// server failure no other try is made by this object except an explicit Sync(): a server that is
// down costs a command one connect timeout at most. Used from one thread.
class History {
 public:
  // Opens (and makes, with its folder) the local store, and marks interrupted the records left
  // running on this host by processes that are gone. The server is connected on first use. None,
  // with `error` set, when the store cannot be opened or the URL is not usable.
  static std::unique_ptr<History> Open(const HistorySettings& settings, std::string& error);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Writes the record as running, with a new id, the start time and the station; then tries the
  // server. Returns the id.
  std::string Begin(HistoryRecord record);
  // Ends the record begun as `id` (completed, or interrupted when record.state says so): the
  // end time, the outcome, the firmware after. A record whose Begin did not reach the store is
  // written whole. Then tries the server.
  void Finish(const std::string& id, HistoryRecord record);
  // Sends every record waiting for the server.
  SyncOutcome Sync();
  // The local records, oldest first.
  std::vector<HistoryRecord> Read(const HistoryFilter& filter, std::string& error);
  // Records the server has not taken in their present state.
  int Waiting();

  // The first failure to write the local store, empty when every write went in.
  const std::string& LocalError() const { return local_error_; }
  // Why the server was not reached, since which no record was sent; empty when it was reached
  // or not tried.
  const std::string& ServerError() const { return server_error_; }
  bool HasServer() const { return server_.has_value(); }
  std::string ServerName() const { return server_ ? server_->Display() : std::string(); }
  const QString& path() const { return path_; }

 private:
  History() = default;
  bool OpenLocal(std::string& error);
  void MarkGoneAsInterrupted();
  bool WriteLocal(const HistoryRecord& record, bool whole);
  void TrySend();
  bool SendWaiting(int& sent, std::string& error);
  bool ConnectServer(std::string& error);
  bool ServerLayout(QSqlDatabase& db, std::string& error);
  void DropServer();
  std::string Secretless(const QString& text) const;
  std::int64_t Now() const;

  QString path_;
  QString local_name_;  // the Qt SQL connection names
  QString server_name_;
  std::optional<DatabaseUrl> server_;
  bool server_connected_ = false;
  std::string station_;
  ProcessIdentity self_;
  std::function<std::int64_t()> now_;
  std::string local_error_;
  std::string server_error_;
};

}  // namespace kv318::cli
