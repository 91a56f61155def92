// A real PostgreSQL server for tests, in a temporary folder: made with initdb on first start,
// listening on a free port of 127.0.0.1 and on a unix socket in the folder, with a role that
// must give its password (scram-sha-256) and a database it owns. It can be stopped and started
// again within a test, keeping its data; it is stopped when the object goes.
//
// PostgreSQL's programs refuse to run as root: run as root, the folder belongs to `nobody` and
// initdb, pg_ctl and the server run as nobody through setpriv. psql (the client) runs as the
// test itself.
#pragma once

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace kv318::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Why no server can be started here (no PostgreSQL programs found); empty when one can.
  static std::string Missing();

  // Starts the server (making it on the first start). False with `error` set when it fails.
  bool Start(std::string& error);
  // pg_ctl stop -m fast: connections are cut, the data stays.
  bool Stop(std::string& error);
  bool running() const { return running_; }

  // The test role's URL over TCP, and over the unix socket (?host=FOLDER); the password is
  // percent-encoded in both.
  std::string Url() const;
  std::string SocketUrl() const;
  const std::string& password() const { return password_; }
  int port() const { return port_; }

  // Runs SQL as the superuser on the test database with psql; the rows as psql -At prints them
  // (columns separated by '|', one row a line). False with `error` set when psql fails.
  bool Sql(const std::string& sql, std::string& output, std::string& error) const;
  // Runs the SQL file at `path` the same way (psql -f: psql's own commands too, as in a pg_dump),
  // stopping at its first error.
  bool SqlFile(const std::string& path, std::string& output, std::string& error) const;

 private:
  // psql as the superuser on the test database, given `option` ("-c" or "-f") and its `value`.
  bool Psql(const std::string& option, const std::string& value, std::string& output,
            std::string& error) const;
  bool Run(const std::string& program, const std::vector<std::string>& args, bool as_owner,
           std::string& output) const;

  QTemporaryDir dir_;
  std::string bin_;
  std::string data_;
  std::string socket_;
  std::string password_;
  std::string admin_password_;
  int port_ = 0;
  bool made_ = false;
  bool running_ = false;
  bool as_nobody_ = false;
};

}  // namespace kv318::testing
