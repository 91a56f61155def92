// How kv318ctl reads --unit and which units a command then acts on.
#include <gtest/gtest.h>

#include "cli/selection.h"
#include "cli/unit_ref.h"

namespace kv318::cli {
namespace {

UnitRef Unique(std::uint32_t unique) { return UnitRef{unique, {}}; }
UnitRef Path(const std::string& path) { return UnitRef{std::nullopt, path}; }
UnitInfo At(const std::string& path, std::optional<std::uint32_t> unique) {
  UnitInfo unit;
  unit.path = path;
  unit.unique = unique;
  return unit;
}

TEST(UnitRefs, ParsesNumbersPathsAndLists) {
  struct Case {
    const char* text;
    std::vector<UnitRef> refs;
  };
  const std::vector<Case> cases = {
      {"0x12345678", {Unique(0x12345678)}},
      {"0XABCDEF01", {Unique(0xABCDEF01)}},
      {"0xabcdef01", {Unique(0xABCDEF01)}},
      {"0x1", {Unique(1)}},
      {"4294967295", {Unique(0xFFFFFFFF)}},
      {"0", {Unique(0)}},
      {"/dev/hidraw3", {Path("/dev/hidraw3")}},
      {"0x10,17,/dev/hidraw0", {Unique(0x10), Unique(17), Path("/dev/hidraw0")}},
  };
  for (const Case& c : cases) {
    std::string error;
    const auto refs = ParseUnitRefs(c.text, error);
    ASSERT_TRUE(refs.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*refs, c.refs) << c.text;
  }
}

TEST(UnitRefs, RefusesWhatIsNoUnit) {
  for (const char* text : {"", ",", "0x", "0x123456789", "4294967296", "12a", "0x12g4", "hidraw0",
                           "-1", "0x10,", ",0x10", "0x10,16", "/dev/hidraw0,/dev/hidraw0"}) {
    std::string error;
    EXPECT_FALSE(ParseUnitRefs(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(UnitRefs, UniqueNumbersShowAsEightHexDigits) {
  EXPECT_EQ(FormatUnique(0), "0x00000000");
  EXPECT_EQ(FormatUnique(0x00A1B2C3), "0x00A1B2C3");
  EXPECT_EQ(FormatUnique(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(UnitSelection, NeverGuesses) {
  const std::vector<UnitInfo> one = {At("/dev/hidraw0", 0x11)};
  const std::vector<UnitInfo> three = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", std::nullopt)};
  const std::vector<UnitInfo> twins = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", 0x22)};
  struct Case {
    const char* name;
    std::vector<UnitInfo> present;
    std::vector<UnitRef> wanted;
    bool all;
    ExitStatus status;
    std::vector<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"none present", {}, {}, false, ExitStatus::kNoUnit, {}},
      {"none present, all", {}, {}, true, ExitStatus::kNoUnit, {}},
      {"the one present", one, {}, false, ExitStatus::kOk, {0}},
      {"several present, none named", three, {}, false, ExitStatus::kAmbiguous, {}},
      {"several present, all", three, {}, true, ExitStatus::kOk, {0, 1, 2}},
      {"one named", three, {Unique(0x22)}, false, ExitStatus::kOk, {1}},
      {"named in any order", three, {Unique(0x22), Unique(0x11)}, false, ExitStatus::kOk, {0, 1}},
      {"one without identity, by path", three, {Path("/dev/hidraw2")}, false, ExitStatus::kOk, {2}},
      {"one named that is absent",
       three,
       {Unique(0x11), Unique(0x33)},
       false,
       ExitStatus::kNoUnit,
       {}},
      {"a path that is absent", one, {Path("/dev/hidraw9")}, false, ExitStatus::kNoUnit, {}},
      {"a duplicate named", twins, {Unique(0x22)}, false, ExitStatus::kAmbiguous, {}},
      {"a duplicate by its path", twins, {Path("/dev/hidraw2")}, false, ExitStatus::kAmbiguous, {}},
      {"all with a duplicate among them", twins, {}, true, ExitStatus::kAmbiguous, {}},
      {"another unit beside a duplicate", twins, {Unique(0x11)}, false, ExitStatus::kOk, {0}},
  };
  for (const Case& c : cases) {
    const Selection selection = SelectUnits(c.present, c.wanted, c.all);
    EXPECT_EQ(selection.status, c.status) << c.name;
    EXPECT_EQ(selection.chosen, c.chosen) << c.name;
    EXPECT_EQ(selection.error.empty(), c.status == ExitStatus::kOk) << c.name;
  }
}

TEST(UnitSelection, AmbiguityNamesTheUnits) {
  const std::vector<UnitInfo> three = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", std::nullopt)};
  EXPECT_EQ(SelectUnits(three, {}, false).error,
            "3 units found; choose with --unit or --all: 0x00000011 (/dev/hidraw0), 0x00000022 "
            "(/dev/hidraw1), /dev/hidraw2");
  const std::vector<UnitInfo> twins = {At("/dev/hidraw0", 0x22), At("/dev/hidraw1", 0x22)};
  EXPECT_EQ(SelectUnits(twins, {Unique(0x22)}, false).error,
            "unique number 0x00000022 is on 2 units: 0x00000022 (/dev/hidraw0), 0x00000022 "
            "(/dev/hidraw1)");
}

}  // namespace
}  // namespace kv318::cli
