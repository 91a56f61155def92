// The shared history's server URL: what each form gives the driver, what is refused, and that no
// message, display or command line keeps the password.
#include "cli/history_url.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace kv318::cli {
namespace {

TEST(HistoryUrl, PartsAreTakenApartAndPercentDecoded) {
  struct Case {
    std::string url;
    std::string user, password, host;
    int port;
    std::string dbname, sslmode;
    int connect_timeout;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"postgresql://kv318:secret@db.example:5433/history", "kv318", "secret", "db.example", 5433,
       "history", "", 3, "postgresql://kv318@db.example:5433/history"},
      {"postgres://db.example/history", "", "", "db.example", -1, "history", "", 3,
       "postgresql://db.example/history"},
      {"POSTGRESQL://line%203:p%40ss%3Aw%2Frd%25@10.0.0.7/h%C3%A4", "line 3", "p@ss:w/rd%",
       "10.0.0.7", -1, "h\xC3\xA4", "", 3, "postgresql://line%203@10.0.0.7/h%C3%A4"},
      {"postgresql://u:@[::1]:5432/db", "u", "", "::1", 5432, "db", "", 3,
       "postgresql://u@[::1]:5432/db"},
      {"postgresql://u@/db?host=%2Fvar%2Frun%2Fpostgresql&port=5444", "u", "",
       "/var/run/postgresql", 5444, "db", "", 3,
       "postgresql://u@:5444/db?host=/var/run/postgresql"},
      {"postgresql:///db?host=/tmp/pg%20socket", "", "", "/tmp/pg socket", -1, "db", "", 3,
       "postgresql:///db?host=/tmp/pg socket"},
      {"postgresql://h?user=a&password=b%26c&dbname=d&sslmode=verify-full&connect_timeout=9", "a",
       "b&c", "h", -1, "d", "verify-full", 9, "postgresql://a@h/d"},
      {"postgresql://", "", "", "", -1, "", "", 3, "postgresql:///"},
      {"postgresql://h/", "", "", "h", -1, "", "", 3, "postgresql://h/"},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto url = ParseDatabaseUrl(c.url, error);
    ASSERT_TRUE(url.has_value()) << c.url << ": " << error;
    EXPECT_EQ(url->user, c.user) << c.url;
    EXPECT_EQ(url->password, c.password) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->dbname, c.dbname) << c.url;
    EXPECT_EQ(url->sslmode, c.sslmode) << c.url;
    EXPECT_EQ(url->connect_timeout, c.connect_timeout) << c.url;
    EXPECT_EQ(url->Display(), c.display) << c.url;
  }
}

// Each refused with a reason; the password ("Hunter2x") appears in none of the reasons, also
// where the URL is malformed around it.
TEST(HistoryUrl, BadUrlsAreRefusedWithoutQuotingThem) {
  const std::vector<std::string> cases = {
      "",
      "Hunter2x",
      "mysql://u:Hunter2x@h/db",
      "postgresql:/u:Hunter2x@h/db",
      "postgresql://u:Hunter2x@h:0/db",
      "postgresql://u:Hunter2x@h:65536/db",
      "postgresql://u:Hunter2x@h:54x2/db",
      "postgresql://u:Hunter2x@h:/db",
      "postgresql://u:Hunter2x@h/d/b",
      "postgresql://u:Hun@ter2x@h/db",
      "postgresql://u:Hunter2x@h/db#frag",
      "postgresql://u:Hunter2x#@h/db",
      "postgresql://u:Hunter2x%2@h/db",
      "postgresql://u:Hunter2x%zz@h/db",
      "postgresql://u:Hunter2x%00@h/db",
      "postgresql://u:Hunter 2x@h/db",
      "postgresql://u:Hunter2x\n@h/db",
      "postgresql://u:Hunter2x@::1/db",
      "postgresql://u:Hunter2x@[::1/db",
      "postgresql://u:Hunter2x@[::1]x/db",
      "postgresql://u:Hunter2x@[]/db",
      "postgresql://u:Hunter2x@h1,h2/db",
      "postgresql://u:Hunter2x@h/db?Hunter2x",
      "postgresql://u:Hunter2x@h/db?Hunter2x=1",
      "postgresql://u@h/db?password=Hunter2x&password=Hunter2x",
      "postgresql://u:Hunter2x@h/db?password=Hunter2x",
      "postgresql://u:Hunter2x@h/db?host=other",
      "postgresql://u:Hunter2x@h/db?port=1&port=2",
      "postgresql://u:Hunter2x@h:5432/db?port=1",
      "postgresql://u:Hunter2x@h/db?sslmode=sometimes",
      "postgresql://u:Hunter2x@h/db?connect_timeout=0",
      "postgresql://u:Hunter2x@h/db?=x",
      "postgresql://u:Hunter2x@h/db?&",
      "postgresql://u%01:Hunter2x@h/db",
      "postgresql://u:Hunter2x@h/d%0Ab",
  };
  for (const std::string& text : cases) {
    std::string error;
    EXPECT_FALSE(ParseDatabaseUrl(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
    EXPECT_EQ(error.find("Hunter"), std::string::npos) << text << " -> " << error;
    EXPECT_EQ(error.find("2x"), std::string::npos) << text << " -> " << error;
  }
}

TEST(HistoryUrl, ThePasswordOfACommandLineArgumentIsMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://u:Hunter2@h/db", "postgresql://u:xxxxxxx@h/db"},
      {"--database=postgres://u:Hunter2@h:5432/db", "--database=postgres://u:xxxxxxx@h:5432/db"},
      {"postgresql://u:Hun/ter2@h/db", "postgresql://u:xxxxxxxx@h/db"},
      {"postgresql://u@h/db?sslmode=require&password=Hunter2",
       "postgresql://u@h/db?sslmode=require&password=xxxxxxx"},
      {"postgresql://u@h:5432/db", "postgresql://u@h:5432/db"},
      // The name of a parameter percent-decoded, as the connection takes it.
      {"postgresql://u@h/db?pass%77ord=Hunter2", "postgresql://u@h/db?pass%77ord=xxxxxxx"},
      {"postgresql://u@h/db?%70assword=Hunter2&sslmode=require",
       "postgresql://u@h/db?%70assword=xxxxxxx&sslmode=require"},
      {"postgresql://u@h/db?sslmode=require&%70%61%73%73%77%6F%72%64=e",
       "postgresql://u@h/db?sslmode=require&%70%61%73%73%77%6F%72%64=x"},
      {"postgresql://u:e@h/db?password2=no", "postgresql://u:x@h/db?password2=no"},
      {"postgresql://u@h/db?user=password&dbname=e", "postgresql://u@h/db?user=password&dbname=e"},
      {"postgresql://h:5432/db", "postgresql://h:5432/db"},
      {"update", "update"},
      {"https://u:pw@h/", "https://u:pw@h/"},
  };
  for (const auto& [given, masked] : cases) {
    std::vector<char> argument(given.begin(), given.end());
    argument.push_back('\0');
    MaskPasswordInArgument(argument.data());
    EXPECT_EQ(std::string(argument.data()), masked) << given;
  }
}

// Every form the masking finds is the password the connection takes: the URL parsed as it is
// connected to has that very text at each span.
TEST(HistoryUrl, TheMaskedSpansAreThePasswordTheConnectionTakes) {
  for (const std::string url :
       {"postgresql://u:Hunter2@h/db", "postgresql://u@h/db?pass%77ord=Hunter2",
        "postgresql://u@h/db?%70assword=Hunter2&sslmode=require"}) {
    std::string error;
    const auto parsed = ParseDatabaseUrl(url, error);
    ASSERT_TRUE(parsed.has_value()) << url << ": " << error;
    EXPECT_EQ(parsed->password, "Hunter2") << url;
    const auto spans = PasswordSpans(url);
    ASSERT_EQ(spans.size(), 1u) << url;
    EXPECT_EQ(url.substr(spans[0].first, spans[0].second), "Hunter2") << url;
  }
}

// In error texts only the place where a password stands goes: "password=..." as libpq's
// connection strings have it. A short password's letters elsewhere are left alone.
TEST(HistoryUrl, ErrorTextsLoseThePasswordAtItsPlaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password='p\\'s' rejected", "password='***' rejected"},
      {"host=h password=s3cr3t port=5", "host=h password=*** port=5"},
      {"connection refused: is the server running?", "connection refused: is the server running?"},
      {"FATAL: password authentication failed for user \"e\"",
       "FATAL: password authentication failed for user \"e\""},
      {"", ""},
  };
  for (const auto& [given, shown] : cases) EXPECT_EQ(WithoutPassword(given), shown) << given;
}

// Whether kv318ctl warns that a password would go without TLS off this machine.
TEST(HistoryUrl, APasswordInClearOffThisMachineIsTold) {
  struct Case {
    std::string url;
    std::string pgsslmode;
    bool clear;
  };
  const std::vector<Case> cases = {
      {"postgresql://u:pw@db.example/h", "", true},
      {"postgresql://u:pw@db.example/h?sslmode=prefer", "", true},
      {"postgresql://u:pw@db.example/h?sslmode=allow", "", true},
      {"postgresql://u:pw@10.0.0.5/h?sslmode=disable", "", true},
      {"postgresql://u:pw@[2001:db8::1]/h", "", true},
      {"postgresql://u:pw@db.example/h", "prefer", true},
      {"postgresql://u:pw@db.example/h", "verify-full", false},
      {"postgresql://u:pw@db.example/h?sslmode=require", "", false},
      {"postgresql://u:pw@db.example/h?sslmode=verify-full", "disable", false},
      {"postgresql://u:pw@db.example/h?sslmode=verify-ca", "", false},
      {"postgresql://u@db.example/h?sslmode=disable", "", false},  // no password in the URL
      {"postgresql://u:pw@localhost/h?sslmode=disable", "", false},
      {"postgresql://u:pw@127.0.0.1:5432/h", "", false},
      {"postgresql://u:pw@[::1]/h", "", false},
      {"postgresql://u:pw@/h?host=/var/run/postgresql", "", false},
      {"postgresql://u:pw@/h", "", false},  // libpq's own unix socket
  };
  for (const Case& one : cases) {
    std::string error;
    const auto url = ParseDatabaseUrl(one.url, error);
    ASSERT_TRUE(url.has_value()) << one.url << ": " << error;
    EXPECT_EQ(PasswordGoesInClear(*url, one.pgsslmode), one.clear)
        << one.url << " PGSSLMODE=" << one.pgsslmode;
  }
}

}  // namespace
}  // namespace kv318::cli
