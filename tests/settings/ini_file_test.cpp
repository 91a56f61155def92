/*
 * Checks an editor for INI text held in memory, driving it through strings with no disk access.
 * Tables pair an input with the wanted result: number parsing is tested by itself, then lookups
 * through ReadInteger and ReadString, then edits through Set and SetInteger compared with the full
 * Text(). An IniFile carries its state from one call to the next, so several write tests read back
 * after editing to show that lookups and text still agree. Large and malformed inputs follow, and
 * last an instance limited to a scope of names.
 */
#include "configurator/ini_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kv318::configurator {
namespace {

using namespace std::string_literals;

// An expected value of nullopt means the text is refused. The text is a std::string so that a case
// can hold a NUL: "1\0"s keeps both bytes, where a plain literal would stop at the NUL and pass as
// the number 1.
struct NumberCase {
  std::string text;
  std::optional<std::int32_t> expected;
};

// The result must fit a signed 32-bit integer in either notation, so 0x80000000 is refused and
// does not wrap to INT32_MIN. The limit is on the value and not on the digit count: 42 behind 27
// zeros is still 42. Surrounding blanks are dropped, a sign goes with decimal digits only, and a
// leftover character refuses the whole text, so 12abc gives nothing rather than 12.
TEST(ParseIniInteger, AcceptsDecimalAndHexWithinThirtyTwoBits) {
  const NumberCase cases[] = {
      {"0", 0},
      {"255", 255},
      {"300", 300},
      {"+7", 7},
      {"-2", -2},
      {"-1", -1},
      {"007", 7},
      {"00000000000000000000000000042", 42},
      {"  12\t", 12},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"0x1F", 31},
      {"0X1f", 31},
      {"$ff", 255},
      {"$7FFFFFFF", 2147483647},
      {"0x00000000000000010", 16},
      // Not numbers, or out of range.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"0x80000000", std::nullopt},
      {"$FFFFFFFF", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"--1", std::nullopt},
      {"-0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"0x1G", std::nullopt},
      {"abc", std::nullopt},
      {"1\0"s, std::nullopt},
      {"\xD0\xBF", std::nullopt},
  };
  for (const NumberCase& c : cases) {
    EXPECT_EQ(ParseIniInteger(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// ReadInteger answers -1 when it has no usable number, so -1 is expected for an absent key, a bad
// value and a stored -1 alike. The number alone does not tell these apart.
struct ReadCase {
  const char* what;
  std::string file;
  std::string section;
  std::string key;
  std::int32_t expected;
};

// A line ends at LF, and a CR directly before it does not count as content. A CR elsewhere does
// not end a line: "[A]\rX=1\n" is one header line with ignored text after the bracket, so X is not
// found. The first '=' splits an entry, which leaves X=1=2 with the value "1=2", not a number.
TEST(IniFileRead, FollowsTheReadingRules) {
  // In the case with a NUL inside a value the literal is split before the 2, because \02 in one
  // piece would be a single octal escape. The s suffix covers the joined literal and keeps the
  // bytes after the NUL.
  const ReadCase cases[] = {
      {"plain entry", "[LED_T]\nSTATE1=5\n", "LED_T", "STATE1", 5},
      {"section in other case", "[led_t]\nSTATE1=5\n", "LED_T", "STATE1", 5},
      {"key in other case", "[LED_T]\nstate1=5\n", "LED_T", "STATE1", 5},
      {"lookup in other case", "[LED_T]\nSTATE1=5\n", "Led_T", "State1", 5},
      {"blanks around key and value", "[LED_T]\n  STATE1 \t=  5  \n", "LED_T", "STATE1", 5},
      {"blanks inside the brackets", "[ LED_T ]\nSTATE1=5\n", "LED_T", "STATE1", 5},
      {"indented header, text after it", "  [LED_T] trailing\nSTATE1=5\n", "LED_T", "STATE1", 5},
      {"CRLF", "[LED_T]\r\nSTATE1=5\r\n", "LED_T", "STATE1", 5},
      {"no final line ending", "[LED_T]\nSTATE1=5", "LED_T", "STATE1", 5},
      {"mixed endings", "[A]\r\nX=1\nY=2\r\n", "A", "Y", 2},
      {"hex value", "[LED_T]\nSTATE1=0x1F\n", "LED_T", "STATE1", 31},
      {"first duplicate key wins", "[LED_T]\nSTATE1=5\nSTATE1=6\n", "LED_T", "STATE1", 5},
      {"first duplicate key wins across a repeated section",
       "[LED_T]\nSTATE1=5\n[SYS]\n[LED_T]\nSTATE1=6\n", "LED_T", "STATE1", 5},
      {"repeated section read as one", "[LED_T]\nSTATE1=5\n[SYS]\n[led_t]\nSTATE2=6\n", "LED_T",
       "STATE2", 6},
      {"same key in another section", "[LED_RGB]\nSTATE11=9\n[LED_D]\nSTATE11=3\n", "LED_D",
       "STATE11", 3},
      {"value holds a second '='", "[A]\nX=1=2\n", "A", "X", -1},
      {"absent key", "[LED_T]\nSTATE1=5\n", "LED_T", "STATE2", -1},
      {"absent section", "[LED_T]\nSTATE1=5\n", "SYS", "STATE1", -1},
      {"empty value", "[LED_T]\nSTATE1=\n", "LED_T", "STATE1", -1},
      {"text value", "[LED_T]\nSTATE1=bright\n", "LED_T", "STATE1", -1},
      {"value -1", "[LED_T]\nSTATE1=-1\n", "LED_T", "STATE1", -1},
      {"beyond 32 bits", "[LED_T]\nSTATE1=4294967296\n", "LED_T", "STATE1", -1},
      {"entry before any section", "STATE1=5\n[LED_T]\n", "LED_T", "STATE1", -1},
      {"commented entry", "[LED_T]\n;STATE1=5\n", "LED_T", "STATE1", -1},
      {"header without ']' hides its entries", "[LED_T]\nSTATE1=5\n[LED_D\nSTATE1=6\n", "LED_T",
       "STATE1", 5},
      {"header without ']' is no section", "[LED_D\nSTATE11=6\n", "LED_D", "STATE11", -1},
      {"lone CR stays in the line", "[A]\rX=1\n", "A", "X", -1},
      {"NUL inside a value",
       "[A]\nX=1\0"s
       "2\n",
       "A", "X", -1},
      {"NUL on another line", "[A]\n\0\0\0\nX=3\n"s, "A", "X", 3},
      {"Cyrillic comment line", "[A]\n\xCF\xF0\xE8\xEC\xE5\xF0\nX=4\n", "A", "X", 4},
  };
  for (const ReadCase& c : cases) {
    const IniFile ini(c.file);
    EXPECT_EQ(ini.ReadInteger(c.section, c.key), c.expected) << c.what;
  }
}

// ReadString separates what ReadInteger merges: B exists with an empty value and gives "", while
// the absent C gives nullopt. Trimming takes the blanks and the CR at the ends but leaves the
// space between the two words.
TEST(IniFileRead, ReadStringGivesTheTrimmedValueOrNothing) {
  const IniFile ini("[S]\nA =  two words \t\r\nB=\n");
  EXPECT_EQ(ini.ReadString("s", "a"), "two words");
  EXPECT_EQ(ini.ReadString("S", "B"), "");
  EXPECT_EQ(ini.ReadString("S", "C"), std::nullopt);
}

// The whole text is compared after one Set, so a changed byte anywhere else in the file fails the
// case too.
struct WriteCase {
  const char* what;
  std::string before;
  std::string section;
  std::string key;
  std::string value;
  std::string after;
};

TEST(IniFileWrite, ChangesOnlyWhatItMust) {
  // A new key goes after the section's last entry, ahead of comments and blank lines that follow
  // it. New lines take the more frequent ending: with three CRLF and one LF, Z=3 gets CRLF. A new
  // section is set off by one blank line unless the file is empty or already ends in a blank one,
  // and a line of spaces and tabs counts as blank.
  const WriteCase cases[] = {
      {"replaces a value in place", "; top\n[LED_T]\nSTATE1=5\nSTATE2=6\n", "LED_T", "STATE1", "7",
       "; top\n[LED_T]\nSTATE1=7\nSTATE2=6\n"},
      {"keeps the key's spelling and the blanks", "[led_t]\n  state1 =  5  \r\n", "LED_T", "STATE1",
       "200", "[led_t]\n  state1 =  200  \r\n"},
      {"fills an empty value", "[A]\nX=\nY=1\n", "A", "X", "3", "[A]\nX=3\nY=1\n"},
      {"replaces only the first duplicate", "[A]\nX=1\nX=2\n", "A", "X", "9", "[A]\nX=9\nX=2\n"},
      {"adds a key after the section's last entry, before blanks and the next section",
       "[A]\nX=1\n; note\n\n[B]\nY=2\n", "A", "Z", "3", "[A]\nX=1\nZ=3\n; note\n\n[B]\nY=2\n"},
      {"adds a key right after a header without entries", "[A]\n\n[B]\n", "a", "Z", "3",
       "[A]\nZ=3\n\n[B]\n"},
      {"adds a key to the first of repeated sections", "[A]\nX=1\n[B]\n[A]\nY=2\n", "A", "Z", "3",
       "[A]\nX=1\nZ=3\n[B]\n[A]\nY=2\n"},
      {"replaces a key found in a repeated section", "[A]\nX=1\n[B]\n[A]\nY=2\n", "A", "Y", "5",
       "[A]\nX=1\n[B]\n[A]\nY=5\n"},
      {"adds a missing section at the end", "[A]\nX=1\n", "B", "Y", "2", "[A]\nX=1\n\n[B]\nY=2\n"},
      {"no second blank line before a new section", "[A]\nX=1\n\n", "B", "Y", "2",
       "[A]\nX=1\n\n[B]\nY=2\n"},
      {"new lines take CRLF in a CRLF file", "[A]\r\nX=1\r\n", "B", "Y", "2",
       "[A]\r\nX=1\r\n\r\n[B]\r\nY=2\r\n"},
      {"the dominant ending wins", "[A]\r\nX=1\r\nW=0\nV=0\r\n", "A", "Z", "3",
       "[A]\r\nX=1\r\nW=0\nV=0\r\nZ=3\r\n"},
      {"a last line without ending gets one", "[A]\nX=1", "A", "Z", "3", "[A]\nX=1\nZ=3\n"},
      {"a header without ']' is left alone", "[A\nX=1\n", "A", "X", "2", "[A\nX=1\n\n[A]\nX=2\n"},
      {"entries before any section are left alone", "X=1\n", "A", "X", "2", "X=1\n\n[A]\nX=2\n"},
      {"an empty file", "", "A", "X", "1", "[A]\nX=1\n"},
      {"a blank last line of blanks counts as blank", "[A]\nX=1\n \t\r\n", "B", "Y", "2",
       "[A]\nX=1\n \t\r\n[B]\nY=2\n"},
      {"other encodings and NUL bytes survive",
       "[\xD1\xE8\xF1]\n\xCF=\x01\0\n[A]\nX=1\n\xFF\xFE\n"s, "A", "X", "2",
       "[\xD1\xE8\xF1]\n\xCF=\x01\0\n[A]\nX=2\n\xFF\xFE\n"s},
  };
  for (const WriteCase& c : cases) {
    IniFile ini(c.before);
    ini.Set(c.section, c.key, c.value);
    EXPECT_EQ(ini.Text(), c.after) << c.what;
    // Reading back through the same object shows that the lookup follows the edit. With duplicates
    // it also shows that Set changed the entry a read picks, the first one.
    EXPECT_EQ(ini.ReadString(c.section, c.key), c.value) << c.what;
  }
}

// B is added to S1 after S2 already exists, so it must be inserted in the middle of the text,
// before the blank line, and the later write to C must still hit its shifted place. The last call
// matches A despite the other case, replaces 1 with -5 and keeps the stored spelling.
TEST(IniFileWrite, KeepsTheOrderOfNewKeysAndSections) {
  IniFile ini;
  ini.SetInteger("S1", "A", 1);
  ini.SetInteger("S2", "C", 3);
  ini.SetInteger("S1", "B", 2);
  ini.SetInteger("S2", "C", 4);
  ini.SetInteger("s1", "a", -5);
  EXPECT_EQ(ini.Text(), "[S1]\nA=-5\nB=2\n\n[S2]\nC=4\n");
}

// The order matters here: adding Z first gives the unfinished line "X=" a CRLF and puts text
// behind it. The empty value of X must still be located right after its '=', so that the 1 lands
// before the CRLF and not at the end of the file.
TEST(IniFileWrite, ReplacesAndAddsAtTheEndOfAFileWithoutFinalEnding) {
  IniFile ini("[A]\r\nX=");
  ini.Set("A", "Z", "2");
  ini.Set("A", "X", "1");
  EXPECT_EQ(ini.Text(), "[A]\r\nX=1\r\nZ=2\r\n");
}

// Parsing must not normalise anything: mixed endings, lone CRs, NULs, an unclosed header and lines
// of bare '=' all have to survive.
TEST(IniFileWrite, UntouchedFileComesBackByteForByte) {
  const std::string texts[] = {
      "",
      "no ending",
      "[A]\r\nX = 1 \r\n\r\n; c\n\n\n",
      "\r\n\r\n[\n]\n=\n==\n\0\0\n\r\r\n"s,
  };
  for (const std::string& text : texts) EXPECT_EQ(IniFile(text).Text(), text);
}

// Outside input of every shape: parsing, the lookups of a load and the writes of a save must
// finish, find what the rules find, and leave every byte they do not own alone.
TEST(IniFileBadInput, ParsesLooksUpAndWritesWithoutHarm) {
  std::string garbage;
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::uint32_t seed = 12345;
  for (int i = 0; i < 1 << 20; ++i) {
    // Unsigned arithmetic wraps modulo 2^32 by definition. The top byte is used because the low
    // bits of such a generator repeat after short periods.
    seed = seed * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(seed >> 24));
  }
  std::string long_lines;
  // Forty lines of 100,004 bytes, about 4 MB, all with the same key.
  for (int i = 0; i < 40; ++i) long_lines += std::string(100000, 'k') + "=1\r\n";
  std::string many_entries = "[LED_T]\n";
  for (int i = 0; i < 200000; ++i)
    many_entries += "KEY" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  // STATE1 stands behind 200,000 distinct keys of the same section, so finding it means the
  // entries before it were all taken in.
  many_entries += "STATE1=9\n";

  struct Case {
    const char* what;
    std::string file;
    std::int32_t state1;  // what LED_T STATE1 reads as
  };
  // The line break put before [LED_T] ends the last garbage line; without it the header would not
  // start a line of its own. In the repeated sections STATE1 runs from 1 to 50,000 and the first
  // one wins, hence 1.
  const Case cases[] = {
      {"binary garbage", garbage, -1},
      {"garbage around a valid section", garbage + "\n[LED_T]\nSTATE1=4\n" + garbage, 4},
      {"100,000-character lines",
       "[LED_T]\n" + long_lines + "STATE1=" + std::string(100000, '7') + "\nSTATE2=3\n", -1},
      {"a 100,000-character section name",
       "[" + std::string(100000, 'S') + "]\nSTATE1=1\n[LED_T]\nSTATE1=2\n", 2},
      {"several megabytes of entries", many_entries, 9},
      {"only NUL bytes", std::string(100000, '\0'), -1},
      {"eight megabytes of line endings", "[LED_T]\nSTATE1=3" + std::string(8 << 20, '\n'), 3},
      {"missing closing bracket", "[LED_T\nSTATE1=5\n", -1},
      {"many repeated sections",
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "[LED_T]\nSTATE1=" + std::to_string(i + 1) + "\n";
         return s;
       }(),
       1},
      {"number beyond 32 bits", "[LED_T]\nSTATE1=0x123456789\n", -1},
  };
  for (const Case& c : cases) {
    IniFile ini(c.file);
    // This comparison comes before any write, so it covers parsing alone.
    EXPECT_EQ(ini.Text(), c.file) << c.what;
    EXPECT_EQ(ini.ReadInteger("LED_T", "STATE1"), c.state1) << c.what;
    // The results are dropped: these lookups only have to finish on large input. A full settings
    // file has 57 keys, so this is as many lookups as a load makes.
    for (int k = 1; k <= 57; ++k) (void)ini.ReadInteger("SYS", "KEY" + std::to_string(k));
    // A new section goes after everything the file held, which stays as it was.
    for (int k = 1; k <= 15; ++k) ini.SetInteger("NEW_SECTION", "K" + std::to_string(k), k);
    EXPECT_EQ(ini.ReadInteger("new_section", "k15"), 15) << c.what;
    // The text is taken before STATE1 is written below, since that write may replace a value
    // inside the original bytes and the prefix would no longer match.
    const std::string text = ini.Text();
    EXPECT_EQ(text.compare(0, c.file.size(), c.file), 0) << c.what;
    EXPECT_NE(text.find("[NEW_SECTION]", c.file.size()), std::string::npos) << c.what;
    // Depending on the case this replaces a good value, replaces an unusable one such as the
    // 100,000 digits, or has to create the section, as when the only [LED_T header lacks its
    // bracket.
    ini.SetInteger("LED_T", "STATE1", 77);
    EXPECT_EQ(ini.ReadInteger("LED_T", "STATE1"), 77) << c.what;
  }
}

}  // namespace
}  // namespace kv318::configurator

namespace kv318::configurator {
namespace {

// Read for a scope, a file indexes only the entries in it; writing still keeps every byte, and a
// new key still goes after the section's last entry, in scope or not.
TEST(IniFileScope, OnlyEntriesInScopeAreReadAndWritingKeepsTheRest) {
  // The scope pairs a section with the keys wanted from it. Its names are in lower case while the
  // file says [LED_T], so matching ignores case here too.
  const IniFile::Scope scope{{"led_t", {"state1", "state2"}}};
  IniFile ini("[Other]\nSTATE1=5\n[LED_T]\nstate1=7\nJUNK=1\n\n; end\n", scope);
  EXPECT_EQ(ini.ReadInteger("LED_T", "STATE1"), 7);
  // JUNK is in the right section but not a listed key, and the STATE1 of [Other] is a listed key
  // in the wrong section. Both read as absent though their lines stay in the text.
  EXPECT_EQ(ini.ReadString("LED_T", "JUNK"), std::nullopt);
  EXPECT_EQ(ini.ReadString("Other", "STATE1"), std::nullopt);
  ini.SetInteger("LED_T", "STATE1", 9);
  // STATE2 is in scope but not yet in the file. It must land after JUNK=1, so the end of the
  // section's entries has to be tracked even for entries that are not indexed; otherwise it would
  // follow state1.
  ini.SetInteger("LED_T", "STATE2", 3);
  EXPECT_EQ(ini.Text(), "[Other]\nSTATE1=5\n[LED_T]\nstate1=9\nJUNK=1\nSTATE2=3\n\n; end\n");
}

}  // namespace
}  // namespace kv318::configurator
