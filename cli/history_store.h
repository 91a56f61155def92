#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/history_record.h"

class QSqlError;
class QSqlQuery;

namespace kv318::cli {

// The local store's layout (SQLite's user_version): a store of an earlier layout is brought to
// it as it is opened, keeping its records; one of a later layout is refused, not guessed at.
inline constexpr int kLocalSchemaVersion = 2;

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
  std::vector<std::string> slot_names;  // empty: every slot
};

// A database error on one line: libpq's lines joined by "; ".
QString OneLine(const QSqlError& error);
// The record's members, bound by the names both stores' statements use (:ok as a truth value).
void BindRecord(QSqlQuery& query, const HistoryRecord& record);

// The local SQLite store of the history: WAL and a busy timeout, so that parallel kv318ctl write
// safely, and every commit on disk before it returns, so that a pulled plug leaves the running
// record behind. Each record keeps the state the server last took.
//
// One Qt SQL connection, which belongs to the thread that made it: make, use and destroy the
// object on one thread. Every error names the store's path.
class LocalStore {
 public:
  // `connection`: a Qt SQL connection name no other object uses. `layout`: the layout this
  // program knows, which Open makes, brings a store to, or refuses a later one than (another only
  // where a test plays an earlier kv318ctl: the records are still read and written as this
  // program's).
  LocalStore(QString path, QString connection, ProcessIdentity self,
             int layout = kLocalSchemaVersion);
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // Opens the store, making it and its folder when missing, and bringing a store of an earlier
  // layout to this one. False with `error` set when it cannot be opened, a later kv318ctl made
  // it, it is not of the layout it says it has, or it (or a file SQLite keeps beside it) is a
  // link, or its folder is not safe (safe_folder.h).
  [[nodiscard]] bool Open(std::string& error);
  // The store failed to open because it is unsafe or not of kv318ctl's layout (a link at its
  // name, a folder others can write, a file of another shape), not because of an I/O error.
  bool refused() const { return refused_; }
  // Marks interrupted the records left running on this host by processes that are gone.
  [[nodiscard]] bool MarkGoneAsInterrupted(std::string& error);
  // A record as it begins (an insert), or `whole` at its end: inserted, or ending the running
  // record of its id (an ended record is not ended again).
  [[nodiscard]] bool Write(const HistoryRecord& record, bool whole, std::string& error);
  // Calls `each` with the records the filter takes, oldest first, one row at a time.
  [[nodiscard]] bool Read(const HistoryFilter& filter,
                          const std::function<void(const HistoryRecord&)>& each,
                          std::string& error);
  // The records the server has not taken in their present state, in the order they were made.
  [[nodiscard]] bool Unsent(std::vector<HistoryRecord>& records, std::string& error);
  // The server took `record` as it is: unless the record moved on meanwhile, it is sent.
  [[nodiscard]] bool MarkSent(const HistoryRecord& record, std::string& error);
  // How many records the server has not taken in their present state (0 when it cannot tell).
  [[nodiscard]] int Waiting();

  const QString& path() const { return path_; }

 private:
  std::string Failure(const QSqlError& error) const;

  QString path_;
  QString connection_;
  ProcessIdentity self_;
  int layout_;
  bool refused_ = false;
};

}  // namespace kv318::cli
