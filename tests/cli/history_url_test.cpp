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

TEST(HistoryUrl, ErrorTextsLoseThePasswordInEveryForm) {
  EXPECT_EQ(
      WithoutSecret("password=p@ss'w\\d failed for p@ss'w\\d and p%40ss%27w%5Cd", "p@ss'w\\d"),
      "password=*** failed for *** and ***");
  EXPECT_EQ(WithoutSecret("password='p\\'s' rejected", "p's"), "password='***' rejected");
  EXPECT_EQ(WithoutSecret("nothing to hide", ""), "nothing to hide");
}

}  // namespace
}  // namespace kv318::cli
