#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/history_record.h"
#include "cli/history_store.h"
#include "cli/history_text.h"
#include "cli/history_url.h"

namespace kv318::cli {

struct SyncOutcome {
  bool reached = false;  // the server took what was sent (true also with nothing to send)
  int sent = 0;          // records sent now
  int waiting = 0;       // records still to send
  std::string error;     // why the server could not be reached; never with the password
};

// The server's state, as it changed since a caller last asked (History::ServerChanged).
struct ServerChange {
  bool reached = false;  // false: it went away; true: it took the records that waited
  std::string error;     // why it went away; never with the password
  int waiting = 0;       // records that wait for it now
  bool operator==(const ServerChange&) const = default;
};

struct HistorySettings {
  QString local_path;
  std::string database_url;  // empty: the local store only
  std::string station;
  // UTC ms since 1970, read on the caller's thread as a record begins and ends; empty: the
  // system clock.
  std::function<std::int64_t()> now;
  ProcessIdentity self = ProcessIdentity::Current();
  // The longest Stop() waits for the sender. Zero: the local store's busy time-out, and with a
  // server its connect_timeout and one statement's bound on top.
  std::chrono::milliseconds stop_wait{0};
  // How long a call on the server may take before the caller's next Begin, Finish, request or
  // ServerChanged() cuts it (a server that stopped answering mid-call, which none of its own
  // time-outs ends). Zero: one statement's bound and 5 s.
  std::chrono::milliseconds call_bound{0};
};

// kv318ctl's unit history: every record written first to the local SQLite store (WAL, busy
// timeout: parallel commands write safely), and sent to the PostgreSQL server when one is given.
// A record that the server does not take now waits in the local store and goes with the next
// try; each has a UUID and the server takes it with an upsert that only moves it forward
// (running -> completed or interrupted), so nothing is lost and nothing arrives twice. After a
// server failure no other try is made by this object except an explicit Sync() or
// RequestSync(): a server that is down costs a command one connect timeout at most.
//
// The local store is written by a thread of the history's own, in the order the records were
// given, and the server is sent to by another, with its own connection to the store: Begin() and
// Finish() return at once, whatever the server does, and a record is on disk (a crash leaves it
// running) within milliseconds, never behind a call on the server. Every call on the server has
// a bound: the server's own time-outs, and a call that outlasts them (a server that stopped
// answering) is cut, by the writer's thread as it waits or from the caller's.
//
// Called from one thread (not the writer's): Begin, Finish, Sync, RequestSync, Read, Flush, Stop,
// StopSoon.
class History {
 public:
  // Opens (and makes, with its folder) the local store on the writer's thread, and marks
  // interrupted the records left running on this host by processes that are gone. The server is
  // connected on first use. None, with `error` set, when the store cannot be opened or the URL
  // is not usable. `refused`, when given, is set when the store was refused as unsafe or of
  // another shape (LocalStore::refused) rather than failing to open.
  static std::unique_ptr<History> Open(const HistorySettings& settings, std::string& error,
                                       bool* refused = nullptr);
  // Stop().
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Queues the record as running, with a new id, the start time (now) and the station; the
  // sender then tries the server. Returns the id.
  std::string Begin(HistoryRecord record);
  // Queues the end of the record begun as `id` (completed, or interrupted when record.state says
  // so): the end time (now), the outcome, the firmware after. A record whose Begin did not reach
  // the store (or an empty id) is written whole. The sender then tries the server.
  void Finish(const std::string& id, HistoryRecord record);
  // Sends every record waiting for the server, after what is queued, and waits for the outcome:
  // as long as the server's bounds let it take.
  // `stop_asked`, looked at while it waits, ends the wait when true (the user stopped the
  // command): the try goes on behind, and what it does not send waits.
  SyncOutcome Sync(const std::function<bool()>& stop_asked = {});
  // The same, queued: the sender sends what waits, and no one waits for it.
  void RequestSync();
  // Calls `each` with the local records, oldest first, once what was queued before is in the
  // store; a row at a time, on the writer's thread while the caller waits. False with `error`
  // set when the store could not be read.
  [[nodiscard]] bool Read(const HistoryFilter& filter,
                          const std::function<void(const HistoryRecord&)>& each,
                          std::string& error);
  // The same, gathered.
  std::vector<HistoryRecord> Read(const HistoryFilter& filter, std::string& error);
  // Waits at most `bound` for what was queued before to be in the local store (the server is not
  // waited for). False when the bound passed first.
  [[nodiscard]] bool Written(std::chrono::milliseconds bound);
  // Waits at most `bound` for what was queued before to be written and, when the server is up,
  // sent. False when the bound passed first.
  [[nodiscard]] bool Flush(std::chrono::milliseconds bound);
  // Writes and sends what is queued, and ends both threads. The writer writes what is queued;
  // past HistorySettings::stop_wait, the sender's call on the server is cut and no other is made
  // (a connection being made still ends within connect_timeout), and what it did not send
  // waits in the local store for the next try. Nothing is queued after it.
  void Stop();
  // The same for a stop the user asked for (a signal): past a fraction of a second the call on the
  // server is cut, and a connection still being made is left behind (Abandoned()). The local
  // store is written whole either way.
  void StopSoon();
  // StopSoon() left the sender's thread behind, still connecting: the process must end without
  // running its static destructors (std::_Exit), which would close that connection under it.
  bool Abandoned() const { return abandoned_; }
  // A call on the server is in progress.
  bool Sending() const;
  // Called on the sender's thread, once each time the server goes away or comes back (see
  // ServerChanged); empty: none. Never called after it has been replaced.
  void SetServerNotice(std::function<void()> notice);

  // As the threads last knew them: records the server has not taken in their present state; the
  // first failure to write the local store (empty when every write went in); why the server was
  // not reached, since which no record was sent (empty when it was reached or not tried).
  int Waiting() const;
  std::string LocalError() const;
  std::string ServerError() const;
  // What changed since the last call: the server went away (said once, however long it stays
  // away), or it took the records that waited; nothing otherwise. For a command that runs for
  // hours (the station), which tells its user as it goes.
  std::optional<ServerChange> ServerChanged();
  bool HasServer() const { return server_.has_value(); }
  std::string ServerName() const { return server_ ? server_->Display() : std::string(); }
  const QString& path() const { return path_; }

 private:
  struct Shared;
  struct Task;
  class Writer;
  class Sender;

  History() = default;
  std::int64_t Now() const;
  // The task's ticket, or 0 when the writer takes no more.
  std::uint64_t Enqueue(Task&& task);
  void StopWithin(std::chrono::milliseconds wait, bool soon);
  // Waits for the task of `ticket` to be done, or the writer to end, at most until `deadline`
  // when there is one. True when the task was done.
  bool WaitFor(std::uint64_t ticket, std::optional<std::chrono::steady_clock::time_point> deadline);

  QString path_;
  std::optional<DatabaseUrl> server_;
  std::string station_;
  ProcessIdentity self_;
  std::function<std::int64_t()> now_;
  std::chrono::milliseconds stop_wait_{0};
  std::chrono::milliseconds call_bound_{0};
  bool told_away_ = false;          // ServerChanged() said the server went away
  std::shared_ptr<Shared> shared_;  // also held by the writer's and the sender's threads
  std::thread writer_;
  std::thread sender_;  // with a server only
  bool abandoned_ = false;
};

}  // namespace kv318::cli
