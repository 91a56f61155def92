#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/history_record.h"
#include "cli/history_url.h"

class QSqlQuery;

namespace kv318::cli {

// How long one statement may take on the history's server, waiting for a lock included, and how
// long the connection may leave data unacknowledged, before it is given up: with the URL's
// connect_timeout, the bound of every call on the server.
inline constexpr std::chrono::milliseconds kServerStatementBound{5000};
// How long a statement waits for a lock that another connection holds (a table locked for
// maintenance, say): the record then waits for the next try.
inline constexpr std::chrono::milliseconds kServerLockBound{2000};
// The server's layout, in its table kv318_schema: a server of an earlier layout is brought to it
// on first use, keeping its records; one of a later layout is refused.
inline constexpr int kServerSchemaVersion = 2;
// The lock (pg_advisory_xact_lock) that the layout is made and brought forward under, so that
// several kv318ctl meeting a server at once do it once.
inline constexpr std::int64_t kServerSchemaLock = 318318001;

// The connection to the shared history's PostgreSQL server: the layout made on first use, and
// records taken with an upsert that only moves a record forward (running -> completed or
// interrupted), so that a record sent again, or late, changes nothing.
//
// One Qt SQL connection, which belongs to the thread that made it: make, use and destroy the
// object on one thread. No error text carries the password.
class ServerLink {
 public:
  // `connection`: a Qt SQL connection name no other object uses. `on_socket` hears the socket of
  // each connection once it is made, and -1 before it is closed (called on this object's
  // thread): shutdown(2) on it from another thread cuts a call on a server that stopped
  // answering, which no time-out of the server's own can end. `layout`: the layout this program
  // knows (another only where a test plays an earlier kv318ctl meeting a later server).
  ServerLink(DatabaseUrl url, QString connection, std::function<void(int)> on_socket = {},
             int layout = kServerSchemaVersion);
  ~ServerLink();
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // Connects, unless connected, and checks the layout: makes it on a database without it, and
  // brings an earlier one to this program's. False with `error` set when the server cannot be
  // reached within the URL's connect_timeout, refuses, or has a newer layout.
  [[nodiscard]] bool Connect(std::string& error);
  // Sends one record. False with `error` set when the server did not take it; the connection is
  // then dropped (the next Connect makes a new one).
  [[nodiscard]] bool Send(const HistoryRecord& record, std::string& error);

  bool connected() const { return connected_; }
  // The layout that this object's Connect found and brought to its own (0: none, the database
  // was empty); none when it found its own.
  std::optional<int> brought_from() const { return brought_from_; }
  // The server for messages, never with the password.
  std::string Display() const { return url_.Display(); }

 private:
  bool Layout(std::string& error);
  void Unpublish();
  void Drop();
  // A database error as messages may carry it: without a password, its controls escaped.
  static std::string Secretless(const QString& text);

  DatabaseUrl url_;
  QString connection_;
  std::function<void(int)> on_socket_;
  int layout_;
  std::optional<int> brought_from_;
  int socket_ = -1;
  bool connected_ = false;
  std::unique_ptr<QSqlQuery> upsert_;
};

}  // namespace kv318::cli
