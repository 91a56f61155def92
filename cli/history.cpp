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

// How long a stop the user asked for (a signal) waits for the server, and then for the call it cut.
constexpr std::chrono::milliseconds kSoonBound{300};

std::string NewId() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

}  // namespace

// A task for the writer: a record to write, or anything else it does.
struct History::Task {
  std::optional<HistoryRecord> record;
  bool whole = false;                // the record's end (written whole)
  std::function<bool(Writer&)> run;  // false: the writer ends
};

// What the caller, the writer and the sender share.
struct History::Shared {
  std::mutex mutex;
  // A task queued or done, the store opened, a thread ended, something to send, a send done.
  std::condition_variable changed;
  std::deque<Task> tasks;
  std::uint64_t queued = 0;  // tickets handed out
  std::uint64_t done = 0;    // tasks done (in the order of their tickets)
  bool stopping = false;     // no more tasks
  std::chrono::milliseconds call_bound{0};
  // The sender's work: records were written since its last try; an explicit try is asked for; a
  // Sync waits for a try that covers the tasks done up to sync_after (sync_answered counts the
  // answers, sync_outcome is the last).
  bool send_wanted = false;
  bool retry = false;
  bool sync_pending = false;
  std::uint64_t sync_after = 0;
  std::uint64_t sync_answered = 0;
  SyncOutcome sync_outcome;
  bool sender_busy = false;  // the sender took work and is at it
  // The stop: the sender makes its last try before `sender_deadline`, then ends.
  bool sender_stop = false;
  Clock::time_point sender_deadline{};
  bool sender_ended = false;
  // The sender's call on the server: its connection's socket (-1: none), whether a call is on
  // and since when; and whether every call is to be cut (the stop's bound has passed).
  int socket = -1;
  bool in_call = false;
  Clock::time_point call_since{};
  bool cut_all = false;
  bool opened = false;  // the writer tried to open the store: open_error says how it went
  std::string open_error;
  bool open_refused = false;  // the store is unsafe or of another shape (LocalStore::refused)
  bool ended = false;         // the writer's thread is done, its connection gone
  // Told (on the sender's thread, under the lock) when the server went away or came back.
  std::function<void()> on_server_change;
  // The threads' snapshots.
  int waiting = 0;
  std::string local_error;
  std::string server_error;

  // Cuts the sender's call on the server once it has taken call_bound (under the lock).
  void CutStalledCall() {
    if (socket >= 0 && in_call && Clock::now() - call_since >= call_bound) {
      ::shutdown(socket, SHUT_RDWR);
    }
  }
};

// The writer's thread: owns the connection to the local store, which Qt's SQL ties to the thread
// that made it. It never waits on the server: the sender does that, with a connection of its own
// to the store.
class History::Writer {
 public:
  Writer(Shared& shared, const QString& path, const QString& name, const ProcessIdentity& self)
      : shared_(shared), store_(path, "kv318-history-local-" + name, self) {}

  bool Open(std::string& error) {
    if (!store_.Open(error)) {
      refused_ = store_.refused();
      return false;
    }
    std::string mark_error;
    if (!store_.MarkGoneAsInterrupted(mark_error)) LocalFailure(mark_error);
    Settle();
    return true;
  }

  void Run(bool has_server) {
    for (;;) {
      Task task;
      {
        std::unique_lock lock(shared_.mutex);
        // In slices: a call of the sender's on a server that stopped answering is cut even while
        // no one calls the history.
        while (shared_.tasks.empty()) {
          shared_.changed.wait_for(lock, std::chrono::milliseconds(250));
          shared_.CutStalledCall();
        }
        task = std::move(shared_.tasks.front());
        shared_.tasks.pop_front();
      }
      bool go_on = true;
      if (task.record) {
        std::string error;
        if (!store_.Write(*task.record, task.whole, error)) LocalFailure(error);
        Settle();
      } else {
        go_on = task.run(*this);
      }
      {
        std::lock_guard lock(shared_.mutex);
        ++shared_.done;
        // In the same step as the count: a try the sender starts from here covers this record.
        if (task.record && has_server) shared_.send_wanted = true;
      }
      shared_.changed.notify_all();
      if (!go_on) return;
    }
  }

  bool Read(const HistoryFilter& filter, const std::function<void(const HistoryRecord&)>& each,
            std::string& error) {
    return store_.Read(filter, each, error);
  }

  int Waiting() { return store_.Waiting(); }
  bool refused() const { return refused_; }

 private:
  void LocalFailure(const std::string& error) {
    std::lock_guard lock(shared_.mutex);
    if (shared_.local_error.empty()) shared_.local_error = error;
  }

  void Settle() {
    const int waiting = store_.Waiting();
    std::lock_guard lock(shared_.mutex);
    shared_.waiting = waiting;
  }

  Shared& shared_;
  LocalStore store_;
  bool refused_ = false;
};

// The sender's thread: sends what waits in the local store to the server, with connections of its
// own to both, so that no local write ever waits behind a call on the server.
class History::Sender {
 public:
  Sender(Shared& shared, const QString& path, const QString& name, const DatabaseUrl& server,
         const ProcessIdentity& self)
      : shared_(shared),
        store_(path, "kv318-history-sender-" + name, self),
        server_(server, "kv318-history-server-" + name, [&shared](int socket) {
          std::lock_guard lock(shared.mutex);
          shared.socket = socket;
          if (socket >= 0 && shared.cut_all) ::shutdown(socket, SHUT_RDWR);
        }) {}

  void Run() {
    std::string error;
    const bool opened = store_.Open(error);
    for (;;) {
      bool final = false;
      bool try_now = false;
      std::uint64_t covers = 0;
      std::optional<Clock::time_point> deadline;
      {
        std::unique_lock lock(shared_.mutex);
        shared_.changed.wait(lock, [this] {
          return shared_.sender_stop || shared_.sync_pending || shared_.send_wanted;
        });
        final = shared_.sender_stop;
        if (final) deadline = shared_.sender_deadline;
        const bool explicit_try = shared_.retry || shared_.sync_pending;
        // After a failure, only an explicit try: a server that is down costs one time-out.
        try_now = shared_.send_wanted && (!failed_ || explicit_try);
        try_now = try_now || shared_.sync_pending;
        shared_.send_wanted = false;
        shared_.retry = false;
        covers = shared_.done;
        shared_.sender_busy = try_now;
      }
      SyncOutcome outcome;
      if (try_now) {
        if (opened) {
          outcome = Send(deadline);
          outcome.waiting = store_.Waiting();
        } else {
          outcome.error = error;
        }
      }
      {
        std::lock_guard lock(shared_.mutex);
        shared_.sender_busy = false;
        // A try that began once what a Sync waits for was written answers it, whoever asked.
        if (try_now && shared_.sync_pending && covers >= shared_.sync_after) {
          shared_.sync_pending = false;
          shared_.sync_outcome = outcome;
          ++shared_.sync_answered;
        }
      }
      shared_.changed.notify_all();
      if (final) return;
    }
  }

 private:
  // Sends the records that wait, one at a time, each marked in the local store once the server
  // has it; past `deadline`, or once every call is cut, leaves the rest waiting.
  SyncOutcome Send(std::optional<Clock::time_point> deadline) {
    SyncOutcome outcome;
    std::vector<HistoryRecord> unsent;
    std::string error;
    if (store_.Unsent(unsent, error)) {
      for (const HistoryRecord& record : unsent) {
        {
          std::lock_guard lock(shared_.mutex);
          if (shared_.cut_all || (deadline && Clock::now() >= *deadline)) {
            error = server_.Display() + ": not every record went before kv318ctl ended";
            break;
          }
          shared_.in_call = true;
          shared_.call_since = Clock::now();
        }
        const bool sent = server_.Send(record, error);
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
    failed_ = !outcome.reached;
    const int waiting = store_.Waiting();
    std::lock_guard lock(shared_.mutex);
    const bool was_away = !shared_.server_error.empty();
    shared_.server_error = error;
    shared_.waiting = waiting;
    if (was_away != failed_ && shared_.on_server_change) shared_.on_server_change();
    return outcome;
  }

  Shared& shared_;
  LocalStore store_;
  ServerLink server_;
  bool failed_ = false;  // the server failed: records wait for an explicit try
};

std::unique_ptr<History> History::Open(const HistorySettings& settings, std::string& error,
                                       bool* refused) {
  if (refused != nullptr) *refused = false;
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
  shared->call_bound = history->call_bound_;
  history->shared_ = shared;
  const QString name = QString::number(++connections);
  const bool has_server = history->server_.has_value();
  history->writer_ =
      std::thread([shared, path = settings.local_path, name, has_server, self = settings.self] {
        {
          Writer writer(*shared, path, name, self);
          std::string open_error;
          const bool opened = writer.Open(open_error);
          {
            std::lock_guard lock(shared->mutex);
            shared->opened = true;
            shared->open_error = open_error;
            shared->open_refused = writer.refused();
          }
          shared->changed.notify_all();
          if (opened) writer.Run(has_server);
        }  // the connection is closed here, on its thread
        {
          std::lock_guard lock(shared->mutex);
          shared->ended = true;
        }
        shared->changed.notify_all();
      });
  std::unique_lock opened(shared->mutex);
  shared->changed.wait(opened, [&] { return shared->opened; });
  if (!shared->open_error.empty()) {
    error = shared->open_error;
    if (refused != nullptr) *refused = shared->open_refused;
    opened.unlock();
    history->writer_.join();
    return nullptr;
  }
  opened.unlock();
  if (has_server) {
    history->sender_ = std::thread([shared, path = settings.local_path, name,
                                    server = *history->server_, self = settings.self] {
      {
        Sender sender(*shared, path, name, server, self);
        sender.Run();
      }  // the connections are closed here, on their thread
      {
        std::lock_guard lock(shared->mutex);
        shared->sender_ended = true;
      }
      shared->changed.notify_all();
    });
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
    shared_->CutStalledCall();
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
    shared_->CutStalledCall();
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

SyncOutcome History::Sync(const std::function<bool()>& stop_asked) {
  SyncOutcome outcome;
  if (!server_) {
    const std::uint64_t ticket = Enqueue({{}, false, [&outcome](Writer& writer) {
                                            outcome.error =
                                                "no database to send the history to (--database "
                                                "or KV318_DATABASE)";
                                            outcome.waiting = writer.Waiting();
                                            return true;
                                          }});
    if (ticket == 0 || !WaitFor(ticket, std::nullopt)) outcome.error = "the history is closed";
    return outcome;
  }
  // Asked once what was queued before is in the store: the sender's answer is a try that began
  // after that.
  std::uint64_t answered = 0;
  {
    std::lock_guard lock(shared_->mutex);
    answered = shared_->sync_answered;
  }
  const std::uint64_t ticket = Enqueue({{}, false, [shared = shared_.get()](Writer&) {
                                          std::lock_guard lock(shared->mutex);
                                          shared->sync_pending = true;
                                          shared->sync_after = shared->done;
                                          return true;
                                        }});
  if (ticket == 0) {
    outcome.error = "the history is closed";
    return outcome;
  }
  std::unique_lock lock(shared_->mutex);
  const auto settled = [&] { return shared_->sync_answered > answered || shared_->sender_ended; };
  // In slices: a call on a server that stopped answering is cut while the caller waits for it, and
  // a stop of the caller's ends the wait.
  constexpr std::chrono::milliseconds kSlice{100};
  while (!settled()) {
    shared_->changed.wait_for(lock, kSlice, settled);
    shared_->CutStalledCall();
    if (settled()) break;
    if (stop_asked) {
      lock.unlock();
      const bool stop = stop_asked();
      lock.lock();
      if (stop && !settled()) {
        outcome.error = server_->Display() + ": not reached before kv318ctl was stopped";
        outcome.waiting = shared_->waiting;
        return outcome;
      }
    }
  }
  if (shared_->sync_answered > answered) return shared_->sync_outcome;
  outcome.error = "the history is closed";
  return outcome;
}

void History::RequestSync() {
  if (!server_) return;
  Enqueue({{}, false, [shared = shared_.get()](Writer&) {
             std::lock_guard lock(shared->mutex);
             shared->retry = true;
             shared->send_wanted = true;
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

bool History::Written(std::chrono::milliseconds bound) {
  const std::uint64_t ticket = Enqueue({{}, false, [](Writer&) { return true; }});
  return ticket != 0 && WaitFor(ticket, Clock::now() + bound);
}

bool History::Flush(std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  if (!Written(bound)) return false;
  if (!server_) return true;
  // Then the sender: done with what the writer left it (nothing to do after a failure, unless an
  // explicit try was asked for).
  std::unique_lock lock(shared_->mutex);
  const auto idle = [&] {
    return shared_->sender_ended ||
           (!shared_->send_wanted && !shared_->sync_pending && !shared_->sender_busy);
  };
  constexpr std::chrono::milliseconds kSlice{100};
  while (!idle()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    shared_->changed.wait_until(lock, std::min(deadline, now + kSlice), idle);
    shared_->CutStalledCall();
  }
  return !shared_->sender_ended;
}

void History::Stop() { StopWithin(stop_wait_, false); }

void History::StopSoon() { StopWithin(kSoonBound, true); }

void History::StopWithin(std::chrono::milliseconds wait, bool soon) {
  if (writer_.joinable()) {
    {
      std::lock_guard lock(shared_->mutex);
      shared_->tasks.push_back({{}, false, [](Writer&) { return false; }});
      ++shared_->queued;
      shared_->stopping = true;
    }
    shared_->changed.notify_all();
    // The local store only: SQLite's busy time-out bounds it.
    writer_.join();
  }
  if (!sender_.joinable()) return;
  const auto deadline = Clock::now() + wait;
  std::unique_lock lock(shared_->mutex);
  shared_->sender_stop = true;
  shared_->sender_deadline = deadline;
  shared_->changed.notify_all();
  if (!shared_->changed.wait_until(lock, deadline, [&] { return shared_->sender_ended; })) {
    // A server that stopped answering in the middle of a call: the call is cut, and so is any
    // made after. What the sender did not send waits in the local store.
    shared_->cut_all = true;
    if (shared_->socket >= 0) ::shutdown(shared_->socket, SHUT_RDWR);
    if (soon) {
      // A connection still being made ends only within connect_timeout, which a stop asked for
      // by the user does not wait for: the sender is left to it, and the process ends without it
      // (every record is in the local store already).
      if (!shared_->changed.wait_for(lock, kSoonBound, [&] { return shared_->sender_ended; })) {
        lock.unlock();
        sender_.detach();
        abandoned_ = true;
        return;
      }
    } else {
      shared_->changed.wait(lock, [&] { return shared_->sender_ended; });
    }
  }
  lock.unlock();
  sender_.join();
}

void History::SetServerNotice(std::function<void()> notice) {
  std::lock_guard lock(shared_->mutex);
  shared_->on_server_change = std::move(notice);
}

bool History::Sending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->in_call;
}

std::optional<ServerChange> History::ServerChanged() {
  std::lock_guard lock(shared_->mutex);
  shared_->CutStalledCall();
  // The sender clears its error only once a try reached the server and sent what waited.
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
