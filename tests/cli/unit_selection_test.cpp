// How kv318ctl reads --unit and which units a command then acts on.
#include <gtest/gtest.h>

#include "cli/selection.h"
#include "cli/unit_ref.h"

namespace kv318::cli {
namespace {

// Fills one field of UnitRef and leaves the other two empty, as Path and Port below do for theirs.
// Comparing whole refs then also proves that the parser left the other fields unset.
UnitRef Unique(std::uint32_t unique) { return UnitRef{unique, {}, {}}; }
UnitRef Path(const std::string& path) { return UnitRef{std::nullopt, path, {}}; }
UnitRef Port(const std::string& port) { return UnitRef{std::nullopt, {}, port}; }
// An empty port, the default, stands for a unit without one, and nullopt for a unit without a
// number. The port is part of the identity rules tested below, so twins built without it count as
// impossible to tell apart.
UnitInfo At(const std::string& path, std::optional<std::uint32_t> unique,
            const std::string& port = {}) {
  UnitInfo unit;
  unit.path = path;
  unit.unique = unique;
  unit.port = port;
  return unit;
}

TEST(UnitRefs, ParsesNumbersPathsAndLists) {
  struct Case {
    const char* text;
    std::vector<UnitRef> refs;
  };
  // The 0x prefix and the hex digits are accepted in either case; digits without the prefix are
  // decimal, so 17 stays 17 while 0x10 is 16. Zero is a valid number, and 4294967295 is the
  // largest that fits 32 bits. A list may mix numbers and paths, and its refs keep the order of
  // the text.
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
    // This must be an ASSERT: the next line dereferences the optional, which is undefined when it
    // is empty.
    ASSERT_TRUE(refs.has_value()) << c.text << ": " << error;
    EXPECT_EQ(*refs, c.refs) << c.text;
  }
}

TEST(UnitRefs, RefusesWhatIsNoUnit) {
  // The numbers sit just past the limit: 0x123456789 has nine hex digits and 4294967296 is 2^32.
  // An empty item at either end of a list spoils the whole list. Repeats are found by value and
  // not by spelling, so "0x10,16" is refused because both are 16.
  for (const char* text : {"", ",", "0x", "0x123456789", "4294967296", "12a", "0x12g4", "hidraw0",
                           "-1", "0x10,", ",0x10", "0x10,16", "/dev/hidraw0,/dev/hidraw0"}) {
    std::string error;
    EXPECT_FALSE(ParseUnitRefs(text, error).has_value()) << text;
    // A refusal has to come with a text for the user; the string is new for each input, so an
    // earlier message cannot satisfy this check.
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(UnitRefs, PortsAreListsOfWhatListShows) {
  std::string error;
  // Ports are kept as plain text in the order given: 1-4 stays behind virtual-2 and is not sorted
  // next to 1-2.3.
  const auto refs = ParsePortRefs("1-2.3,virtual-2,1-4", error);
  ASSERT_TRUE(refs.has_value()) << error;
  EXPECT_EQ(*refs, (std::vector<UnitRef>{Port("1-2.3"), Port("virtual-2"), Port("1-4")}));
  // An empty item at the start, middle or end refuses the list, and so does a port given twice.
  for (const char* text : {"", ",", "1-2,", ",1-2", "1-2,,1-3", "1-2,1-2"}) {
    EXPECT_FALSE(ParsePortRefs(text, error).has_value()) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}

TEST(UnitRefs, UniqueNumbersShowAsEightHexDigits) {
  // The width is fixed and the digits are upper case, so 0x00A1B2C3 keeps its two leading zeros
  // and zero itself shows eight of them.
  EXPECT_EQ(FormatUnique(0), "0x00000000");
  EXPECT_EQ(FormatUnique(0x00A1B2C3), "0x00A1B2C3");
  EXPECT_EQ(FormatUnique(0xFFFFFFFF), "0xFFFFFFFF");
}

TEST(UnitSelection, NeverGuesses) {
  const std::vector<UnitInfo> one = {At("/dev/hidraw0", 0x11)};
  const std::vector<UnitInfo> three = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", std::nullopt)};
  // The last two share 0x22 and have no port, so only their paths differ, and a path does not
  // count as telling them apart.
  const std::vector<UnitInfo> twins = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", 0x22)};
  struct Case {
    const char* name;
    std::vector<UnitInfo> present;
    std::vector<UnitRef> wanted;
    bool all;
    ExitStatus status;
    // Indexes into `present`, in the order of `present`; empty whenever the status is not kOk.
    std::vector<std::size_t> chosen;
  };
  // Selection is all or nothing: with 0x11 present and 0x33 absent the result is kNoUnit and an
  // empty list, not unit 0 alone. Naming 0x22 before 0x11 still gives {0, 1}. A twin is refused
  // even by its exact path, but 0x11 beside the twins is fine, because a duplicate matters only
  // when it is among the units asked for.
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
    // The error text and the status must agree in both directions: a text for every failure and
    // none on success.
    EXPECT_EQ(selection.error.empty(), c.status == ExitStatus::kOk) << c.name;
  }
}

// Units on the places of a hub, two of them fresh from assembly with one number, and a virtual
// device whose server names no ports.
TEST(UnitSelection, ByPortAsByNumber) {
  // Units 0 and 1 share 0x11 but sit on different ports, which is enough to tell them apart. Unit
  // 3 has no number and can still be reached by its port.
  const std::vector<UnitInfo> hub = {
      At("/dev/hidraw0", 0x11, "1-2.1"), At("/dev/hidraw1", 0x11, "1-2.2"),
      At("/dev/hidraw2", 0x33, "1-2.3"), At("/dev/hidraw3", std::nullopt, "1-2.4")};
  // These three lists break that rule in different ways: no twin has a port, both have the same
  // port, or only one of them has a port.
  const std::vector<UnitInfo> portless = {At("virtual:1", 0x11), At("virtual:2", 0x11)};
  const std::vector<UnitInfo> one_port = {At("virtual:1", 0x11, "x"), At("virtual:2", 0x11, "x")};
  const std::vector<UnitInfo> half = {At("virtual:1", 0x11, "x"), At("virtual:2", 0x11)};
  struct Case {
    const char* name;
    std::vector<UnitInfo> present;
    std::vector<UnitRef> wanted;
    bool all;
    ExitStatus status;
    std::vector<std::size_t> chosen;
  };
  // Different ports let --all take both twins, yet the bare number 0x11 matches two units and
  // stays ambiguous. In `half`, port x fits exactly one unit and is still refused, since its twin
  // has no port to set it apart. Among portless units port x gives kNoUnit: a missing port matches
  // no name. Results again follow `present`, so 0x33 with port 1-2.1 gives {0, 2}.
  const std::vector<Case> cases = {
      {"a port", hub, {Port("1-2.3")}, false, ExitStatus::kOk, {2}},
      {"one of twins by its port", hub, {Port("1-2.2")}, false, ExitStatus::kOk, {1}},
      {"both twins by their ports",
       hub,
       {Port("1-2.2"), Port("1-2.1")},
       false,
       ExitStatus::kOk,
       {0, 1}},
      {"a unit without identity by its port", hub, {Port("1-2.4")}, false, ExitStatus::kOk, {3}},
      {"a port and a number", hub, {Unique(0x33), Port("1-2.1")}, false, ExitStatus::kOk, {0, 2}},
      {"no unit at the port", hub, {Port("1-2.5")}, false, ExitStatus::kNoUnit, {}},
      {"a port and one absent", hub, {Port("1-2.1"), Port("9-9")}, false, ExitStatus::kNoUnit, {}},
      {"twins on two ports by number", hub, {Unique(0x11)}, false, ExitStatus::kAmbiguous, {}},
      {"twins on two ports, all", hub, {}, true, ExitStatus::kOk, {0, 1, 2, 3}},
      {"two units at one port", one_port, {Port("x")}, false, ExitStatus::kAmbiguous, {}},
      {"twins at one port, all", one_port, {}, true, ExitStatus::kAmbiguous, {}},
      {"twins without ports, all", portless, {}, true, ExitStatus::kAmbiguous, {}},
      {"twins without ports, by path",
       portless,
       {Path("virtual:2")},
       false,
       ExitStatus::kAmbiguous,
       {}},
      {"a twin with a port beside one without",
       half,
       {Port("x")},
       false,
       ExitStatus::kAmbiguous,
       {}},
      {"a port nobody has among portless units",
       portless,
       {Port("x")},
       false,
       ExitStatus::kNoUnit,
       {}},
  };
  for (const Case& c : cases) {
    const Selection selection = SelectUnits(c.present, c.wanted, c.all);
    EXPECT_EQ(selection.status, c.status) << c.name << ": " << selection.error;
    EXPECT_EQ(selection.chosen, c.chosen) << c.name;
    EXPECT_EQ(selection.error.empty(), c.status == ExitStatus::kOk) << c.name;
  }
}

TEST(UnitSelection, AmbiguityNamesTheUnits) {
  const std::vector<UnitInfo> three = {At("/dev/hidraw0", 0x11), At("/dev/hidraw1", 0x22),
                                       At("/dev/hidraw2", std::nullopt)};
  // The texts are compared in full because the user picks the next option from them. A unit
  // without a number is listed by its path alone, with no brackets after it.
  EXPECT_EQ(SelectUnits(three, {}, false).error,
            "3 units found; choose with --unit, --port or --all: 0x00000011 (/dev/hidraw0, no "
            "port), 0x00000022 (/dev/hidraw1, no port), /dev/hidraw2");
  const std::vector<UnitInfo> twins = {At("/dev/hidraw0", 0x22), At("/dev/hidraw1", 0x22)};
  EXPECT_EQ(SelectUnits(twins, {}, true).error,
            "unique number 0x00000022 is on 2 units that no port tells apart: 0x00000022 "
            "(/dev/hidraw0, no port), 0x00000022 (/dev/hidraw1, no port)");
  std::vector<UnitInfo> apart = {At("/dev/hidraw0", 0x22, "1-2.1"),
                                 At("/dev/hidraw1", 0x22, "1-2.2")};
  // Set by hand here, without a call to NameTwinsByPort. With the flag the names read number@port;
  // in the lists without it they are bare numbers.
  for (UnitInfo& unit : apart) unit.named_by_port = true;
  EXPECT_EQ(SelectUnits(apart, {Unique(0x22)}, false).error,
            "unique number 0x00000022 is on 2 units: 0x00000022@1-2.1 (/dev/hidraw0, port "
            "1-2.1), 0x00000022@1-2.2 (/dev/hidraw1, port 1-2.2); choose one with --port");
  EXPECT_EQ(SelectUnits(apart, {Port("1-3")}, false).error, "no unit at port 1-3");
  // The two units have different numbers, so it is the shared port, and not a shared number, that
  // makes the choice ambiguous and heads the message.
  const std::vector<UnitInfo> one_port = {At("virtual:1", 0x22, "x"), At("virtual:2", 0x33, "x")};
  EXPECT_EQ(SelectUnits(one_port, {Port("x")}, false).error,
            "port x is on 2 units: 0x00000022 (virtual:1, port x), 0x00000033 (virtual:2, port x)");
}

// Units that share a number are told apart by their ports only when both have one and the two
// differ; those named by their ports carry the port in their names.
TEST(UnitSelection, TwinsAreNamedByTheirPortsWhereThePortsDiffer) {
  // Three situations in one list: twins on different ports, twins on the same port, and a number
  // that occurs once. The last unit repeats port 1-2.1 but has no number, so it is nobody's twin
  // and keeps its path as its name.
  std::vector<UnitInfo> units = {
      At("/dev/hidraw0", 0x11, "1-2.1"), At("/dev/hidraw1", 0x11, "1-2.2"),
      At("virtual:3", 0x22, "x"),        At("virtual:4", 0x22, "x"),
      At("virtual:5", 0x33, "y"),        At("virtual:6", std::nullopt, "1-2.1")};
  // The callable maps an element of the container to its UnitInfo. The elements are UnitInfo
  // themselves here, so it hands back the same object, by reference so that the naming changes the
  // list itself.
  NameTwinsByPort(units, [](UnitInfo& unit) -> UnitInfo& { return unit; });
  std::vector<std::string> names;
  for (const UnitInfo& unit : units) names.push_back(UnitName(unit));
  EXPECT_EQ(names, (std::vector<std::string>{"0x00000011@1-2.1", "0x00000011@1-2.2", "0x00000022",
                                             "0x00000022", "0x00000033", "virtual:6"}));
  EXPECT_FALSE(CannotTellApart(units[0], units[1]));
  EXPECT_TRUE(CannotTellApart(units[2], units[3]));
  // One missing port is enough to make twins indistinguishable, even though the other unit has
  // one.
  EXPECT_TRUE(CannotTellApart(At("a", 0x11), At("b", 0x11, "1-2")));
  EXPECT_FALSE(CannotTellApart(At("a", 0x11), At("b", 0x12)));
  // Two missing numbers do not count as a shared number, although comparing two empty optionals
  // with == would give true.
  EXPECT_FALSE(CannotTellApart(At("a", std::nullopt), At("b", std::nullopt)));
  // Once its twin has gone, a unit is named by its number alone again.
  units.erase(units.begin() + 1);
  // units[0] still carries the result of the first call, so a new call has to take the port out of
  // a name as well as put it in.
  NameTwinsByPort(units, [](UnitInfo& unit) -> UnitInfo& { return unit; });
  EXPECT_EQ(UnitName(units[0]), "0x00000011");
}

}  // namespace
}  // namespace kv318::cli
