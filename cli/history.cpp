#include "cli/history.h"

#include <sys/socket.h>

#include <QDateTime>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "cli/history_server.h"

namespace kv318::cli {

namespace {

using Clock = std::chrono::steady_clock;

// SQLite's busy time-out (history_store.cpp): the longest a last write may wait for another
// kv318ctl's lock.
constexpr std::chrono::milliseconds kLocalBound{10000};

// A call on the server taken longer than its statement's bound, and some: the server stopped
// answering (its own time-outs end a call on a server that is merely slow).
constexpr std::chrono::milliseconds kCallBound = kServerStatementBound + std::chrono::seconds(5);

std::string NewId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

}  // namespace

// A task for the writer: a record to write, or anything else it does.
struct History::Task {
  std::optional<HistoryRecord> record;
  bool whole = false;                // the record's end (written whole)
  std::function<bool(Writer&)> run;  // false: the writer ends
};

// What the caller and the writer share.
struct History::Shared {
  std::mutex mutex;
  std::condition_variable changed;  // a task queued or done, the store opened, the writer ended
  std::deque<Task> tasks;
  std::uint64_t queued = 0;  // tickets handed out
  std::uint64_t done = 0;    // tasks done (in the order of their tickets)
  bool stopping = false;     // no more tasks
  // The writer's call on the server: its connection's socket (-1: none), whether a call is on
  // and since when; and whether every call is to be cut (the stop's bound has passed).
  int socket = -1;
  bool in_call = false;
  Clock::time_point call_since{};
  bool cut_all = false;
  bool opened = false;  // the writer tried to open the store: open_error says how it went
  std::string open_error;
  bool ended = false;  // the writer's thread is done, its connections gone
  // The writer's snapshots.
  int waiting = 0;
  std::string local_error;
  std::string server_error;
};

// The writer's thread: owns the connections to both stores, which Qt's SQL ties to the thread
// that made them.
class History::Writer {
 public:
  Writer(Shared& shared, const QString& path, const QString& name,
         const std::optional<DatabaseUrl>& server, const ProcessIdentity& self)
      : shared_(shared), store_(path, "kv318-history-local-" + name, self) {
    if (server) {
      server_.emplace(*server, "kv318-history-server-" + name, [&shared](int socket) {
        std::lock_guard lock(shared.mutex);
        shared.socket = socket;
        if (socket >= 0 && shared.cut_all) ::shutdown(socket, SHUT_RDWR);
      });
    }
  }

  bool Open(std::string& error) {
    if (!store_.Open(error)) return false;
    std::string mark_error;
    if (!store_.MarkGoneAsInterrupted(mark_error)) LocalFailure(mark_error);
    Settle();
    return true;
  }

  void Run() {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(shared_.mutex);
        if (shared_.tasks.empty() && !SendWanted()) {
          shared_.changed.wait(lock, [this] { return !shared_.tasks.empty(); });
        }
        if (!shared_.tasks.empty()) {
          task = std::move(shared_.tasks.front());
          shared_.tasks.pop_front();
        }
      }
      if (!task.record && !task.run) {
        // Nothing queued: what waits for the server goes, giving way to any record that comes.
        Send(true, std::nullopt);
        continue;
      }
      bool go_on = true;
      if (task.record) {
        Write(*task.record, task.whole);
      } else {
        go_on = task.run(*this);
      }
      {
        std::lock_guard lock(shared_.mutex);
        ++shared_.done;
      }
      shared_.changed.notify_all();
      if (!go_on) return;
    }
  }

  void Write(const HistoryRecord& record, bool whole) {
    std::string error;
    if (!store_.Write(record, whole, error)) LocalFailure(error);
    if (server_) want_send_ = true;
    Settle();
  }

  bool Read(const HistoryFilter& filter, const std::function<void(const HistoryRecord&)>& each,
            std::string& error) {
    return store_.Read(filter, each, error);
  }

  // An explicit try: made even after the server failed.
  void Retry() {
    if (!server_) return;
    retry_ = true;
    want_send_ = true;
  }

  SyncOutcome Sync() {
    SyncOutcome outcome;
    if (!server_) {
      outcome.error = "no database to send the history to (--database or KV318_DATABASE)";
      outcome.waiting = store_.Waiting();
      return outcome;
    }
    Retry();
    outcome = Send(false, std::nullopt);
    outcome.waiting = store_.Waiting();
    return outcome;
  }

  // Sends what a record or a request left to send, if anything.
  void SendIfWanted(std::optional<Clock::time_point> deadline) {
    if (SendWanted()) Send(false, deadline);
  }

 private:
  // Records wait to be sent, and the server did not fail since the last explicit try.
  bool SendWanted() const { return want_send_ && server_ && (!failed_ || retry_); }

  // Sends the records that wait, one at a time, each marked in the local store once the server
  // has it. With `give_way`, leaves off (still wanting to send) as soon as a task is queued, so
  // that a record waits for the server at most one call; past `deadline`, leaves the rest
  // waiting.
  SyncOutcome Send(bool give_way, std::optional<Clock::time_point> deadline) {
    SyncOutcome outcome;
    want_send_ = false;
    std::vector<HistoryRecord> unsent;
    std::string error;
    bool tried = true;
    if (store_.Unsent(unsent, error)) {
      for (const HistoryRecord& record : unsent) {
        if (give_way && TaskQueued()) {
          want_send_ = true;
          tried = false;
          break;
        }
        if (deadline && Clock::now() >= *deadline) {
          error = server_->Display() + ": not every record went before kv318ctl ended";
          break;
        }
        {
          std::lock_guard lock(shared_.mutex);
          shared_.in_call = true;
          shared_.call_since = Clock::now();
        }
        const bool sent = server_->Send(record, error);
        {
          std::lock_guard lock(shared_.mutex);
          shared_.in_call = false;
        }
        if (!sent || !store_.MarkSent(record, error)) break;
        ++outcome.sent;
      }
    }
    outcome.reached = error.empty();
    outcome.error = error;
    if (tried) {
      failed_ = !outcome.reached;
      retry_ = false;
      std::lock_guard lock(shared_.mutex);
      shared_.server_error = error;
    }
    Settle();
    return outcome;
  }

  bool TaskQueued() {
    std::lock_guard lock(shared_.mutex);
    return !shared_.tasks.empty();
  }

  void LocalFailure(const std::string& error) {
    std::lock_guard lock(shared_.mutex);
    if (shared_.local_error.empty()) shared_.local_error = error;
  }

  // The count of what waits, for Waiting().
  void Settle() {
    const int waiting = store_.Waiting();
    std::lock_guard lock(shared_.mutex);
    shared_.waiting = waiting;
  }

  Shared& shared_;
  LocalStore store_;
  std::optional<ServerLink> server_;
  bool want_send_ = false;
  bool failed_ = false;  // the server failed: records wait for an explicit try
  bool retry_ = false;   // an explicit try is asked for
};

std::unique_ptr<History> History::Open(const HistorySettings& settings, std::string& error) {
  static std::atomic<int> connections{0};
  std::unique_ptr<History> history(new History());
  history->path_ = settings.local_path;
  history->station_ = settings.station;
  history->self_ = settings.self;
  history->now_ = settings.now;
  if (!settings.database_url.empty()) {
    history->server_ = ParseDatabaseUrl(settings.database_url, error);
    if (!history->server_) return nullptr;
  }
  history->call_bound_ = settings.call_bound.count() > 0 ? settings.call_bound : kCallBound;
  history->stop_wait_ = settings.stop_wait;
  if (history->stop_wait_.count() <= 0) {
    history->stop_wait_ = kLocalBound;
    if (history->server_) {
      history->stop_wait_ +=
          std::chrono::seconds(history->server_->connect_timeout) + kServerStatementBound;
    }
  }

  auto shared = std::make_shared<Shared>();
  history->shared_ = shared;
  const QString name = QString::number(++connections);
  history->writer_ = std::thread(
      [shared, path = settings.local_path, name, server = history->server_, self = settings.self] {
        {
          Writer writer(*shared, path, name, server, self);
          std::string open_error;
          const bool opened = writer.Open(open_error);
          {
            std::lock_guard lock(shared->mutex);
            shared->opened = true;
            shared->open_error = open_error;
          }
          shared->changed.notify_all();
          if (opened) writer.Run();
        }  // the connections are closed here, on their thread
        {
          std::lock_guard lock(shared->mutex);
          shared->ended = true;
        }
        shared->changed.notify_all();
      });
  std::unique_lock lock(shared->mutex);
  shared->changed.wait(lock, [&] { return shared->opened; });
  if (!shared->open_error.empty()) {
    error = shared->open_error;
    lock.unlock();
    history->writer_.join();
    return nullptr;
  }
  return history;
}

History::~History() { Stop(); }

std::int64_t History::Now() const { return now_ ? now_() : QDateTime::currentMSecsSinceEpoch(); }

std::uint64_t History::Enqueue(Task&& task) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping || shared_->ended) return 0;
    CutStalledCall();
    shared_->tasks.push_back(std::move(task));
    ticket = ++shared_->queued;
  }
  shared_->changed.notify_all();
  return ticket;
}

bool History::WaitFor(std::uint64_t ticket, std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(shared_->mutex);
  const auto settled = [&] { return shared_->done >= ticket || shared_->ended; };
  // In slices: a call on a server that stopped answering is cut while the caller waits for it.
  constexpr std::chrono::milliseconds kSlice{100};
  while (!settled()) {
    const auto now = Clock::now();
    if (deadline && now >= *deadline) break;
    shared_->changed.wait_until(lock, deadline ? std::min(*deadline, now + kSlice) : now + kSlice,
                                settled);
    CutStalledCall();
  }
  return shared_->done >= ticket;
}

std::string History::Begin(HistoryRecord record) {
  record.id = NewId();
  record.state = HistoryState::kRunning;
  record.started_ms = Now();
  record.ended_ms.reset();
  record.station = station_;
  record.ok = false;
  record.error.clear();
  record.after = {};
  const std::string id = record.id;
  Enqueue({std::move(record), false, {}});
  return id;
}

void History::Finish(const std::string& id, HistoryRecord record) {
  record.id = id.empty() ? NewId() : id;
  if (record.state == HistoryState::kRunning) record.state = HistoryState::kCompleted;
  record.ended_ms = Now();
  // Only used when the record's beginning never reached the store.
  if (record.started_ms == 0) record.started_ms = *record.ended_ms - record.ms;
  record.station = station_;
  Enqueue({std::move(record), true, {}});
}

SyncOutcome History::Sync() {
  SyncOutcome outcome;
  const std::uint64_t ticket = Enqueue({{}, false, [&outcome](Writer& writer) {
                                          outcome = writer.Sync();
                                          return true;
                                        }});
  // The server's bounds, and the cut of a call that outlasts them, end the wait; the task is done
  // before `outcome` goes.
  if (ticket == 0 || !WaitFor(ticket, std::nullopt)) {
    outcome.error = "the history is closed";
  }
  return outcome;
}

void History::RequestSync() {
  Enqueue({{}, false, [](Writer& writer) {
             writer.Retry();
             return true;
           }});
}

bool History::Read(const HistoryFilter& filter,
                   const std::function<void(const HistoryRecord&)>& each, std::string& error) {
  bool read = false;
  std::string read_error;
  const std::uint64_t ticket = Enqueue({{}, false, [&](Writer& writer) {
                                          read = writer.Read(filter, each, read_error);
                                          return true;
                                        }});
  if (ticket == 0 || !WaitFor(ticket, std::nullopt)) {
    error = path_.toStdString() + ": the history is closed";
    return false;
  }
  if (!read) error = read_error;
  return read;
}

std::vector<HistoryRecord> History::Read(const HistoryFilter& filter, std::string& error) {
  std::vector<HistoryRecord> records;
  if (!Read(
          filter, [&](const HistoryRecord& record) { records.push_back(record); }, error)) {
    records.clear();
  }
  return records;
}

bool History::Flush(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  const std::uint64_t ticket = Enqueue({{}, false, [](Writer& writer) {
                                          writer.SendIfWanted(std::nullopt);
                                          return true;
                                        }});
  return ticket != 0 && WaitFor(ticket, deadline);
}

void History::Stop() {
  if (!writer_.joinable()) return;
  const auto deadline = Clock::now() + stop_wait_;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->tasks.push_back({{}, false, [deadline](Writer& writer) {
                                writer.SendIfWanted(deadline);
                                return false;
                              }});
    ++shared_->queued;
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->ended; })) {
    // A server that stopped answering in the middle of a call: the call is cut, and so is any
    // made after (a connection still being made ends within connect_timeout). The writer then
    // writes what is queued; what it did not send waits in the local store.
    shared_->cut_all = true;
    if (shared_->socket >= 0) ::shutdown(shared_->socket, SHUT_RDWR);
    shared_->changed.wait(lock, [&] { return shared_->ended; });
  }
  lock.unlock();
  writer_.join();
}

void History::CutStalledCall() {
  if (shared_->socket >= 0 && shared_->in_call &&
      Clock::now() - shared_->call_since >= call_bound_) {
    ::shutdown(shared_->socket, SHUT_RDWR);
  }
}

std::optional<ServerChange> History::ServerChanged() {
  std::lock_guard lock(shared_->mutex);
  CutStalledCall();
  // The writer clears its error only once a try reached the server and sent what waited.
  const bool away = !shared_->server_error.empty();
  if (away == told_away_) return std::nullopt;
  told_away_ = away;
  return ServerChange{!away, shared_->server_error, shared_->waiting};
}

int History::Waiting() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->waiting;
}

std::string History::LocalError() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->local_error;
}

std::string History::ServerError() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->server_error;
}

}  // namespace kv318::cli
