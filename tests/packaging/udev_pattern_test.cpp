#include <fnmatch.h>
#include <gtest/gtest.h>

#include <string>

namespace kv318 {
namespace {

struct Row {
  const char* name;
  const char* pattern;
};

// Made by packaging/udev_pattern.cmake when the build was configured.
const Row kRows[] = {
#include "udev_patterns.inc"
};

TEST(UdevPattern, MatchesTheNameAndNothingElse) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(row.name) + " as " + row.pattern);
    EXPECT_EQ(::fnmatch(row.pattern, row.name, 0), 0);
    const std::string name = row.name;
    EXPECT_NE(::fnmatch(row.pattern, (name + "x").c_str(), 0), 0);
    EXPECT_NE(::fnmatch(row.pattern, ("x" + name).c_str(), 0), 0);
    // Each character changed in turn: a wildcard left in the pattern would still match.
    for (std::size_t i = 0; i < name.size(); ++i) {
      std::string other = name;
      other[i] = other[i] == 'x' ? 'y' : 'x';
      EXPECT_NE(::fnmatch(row.pattern, other.c_str(), 0), 0) << other;
    }
  }
}

}  // namespace
}  // namespace kv318
