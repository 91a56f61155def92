#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv318::cli {

// A PostgreSQL server for the shared history, from a URL as libpq and psql take it:
//
//   postgresql://[USER[:PASSWORD]@][HOST][:PORT][/DBNAME][?PARAM=VALUE&...]
//
// ("postgres://" too). HOST is a name, an IPv4 address or an IPv6 address in brackets; every part
// is percent-decoded. Parameters: host (a folder starting with '/' is the folder of the server's
// unix socket), port, user, password, dbname, sslmode, connect_timeout (seconds). Empty parts are
// left to libpq's own defaults (PGHOST, PGUSER, ~/.pgpass, ...).
struct DatabaseUrl {
  std::string user;
  std::string password;  // never printed or stored: see Display()
  std::string host;
  int port = -1;  // -1: libpq's default
  std::string dbname;
  std::string sslmode;      // empty: libpq's default
  int connect_timeout = 3;  // seconds; a server that is down must not make a command slow

  // The server for messages: "postgresql://USER@HOST:PORT/DBNAME", never with the password.
  std::string Display() const;
};

// Parses a URL. Returns nothing, with `error` set to a one-line reason, for anything that is not
// such a URL. The reason never quotes the URL or any part of it, since a malformed URL may have
// its password anywhere.
std::optional<DatabaseUrl> ParseDatabaseUrl(std::string_view url, std::string& error);

// Where the passwords of a URL in a command-line argument are: offset and length of each.
std::vector<std::pair<std::size_t, std::size_t>> PasswordSpans(std::string_view argument);

// Overwrites with 'x' the password of a URL held in a command-line argument ("postgresql://u:PW@h"
// or "--database=postgresql://u:PW@h", also "?password=PW" with the name percent-encoded or not),
// so that other users' `ps` no longer shows it. Leaves anything else alone.
void MaskPasswordInArgument(char* argument);

// `text` (a database error) with the value after any "password=" replaced by "***" ('...' quoted
// as libpq's connection strings have it, or up to a space, ';' or '&'): the place where the
// driver would show a password. Never searches for the password's own text.
std::string WithoutPassword(std::string text);

// Whether the URL's password would go to a server off this machine without TLS: sslmode (the
// URL's, else `default_sslmode`, which is PGSSLMODE) disable, allow, prefer or none, and a host
// other than localhost, 127.0.0.1, ::1 or a unix socket.
bool PasswordGoesInClear(const DatabaseUrl& url, std::string_view default_sslmode);

}  // namespace kv318::cli
