/*
 * Checks the text form of a report: nine bytes written as eighteen lower-case hex digits, read
 * back in either letter case, and refused as a whole when the length or a character is wrong.
 */
#include "link/report.h"

#include <gtest/gtest.h>

namespace kv318 {
namespace {

TEST(ReportHex, RoundTrip) {
  const Report report{0, 0x1D, 0x32, 0x02, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  EXPECT_EQ(ToHex(report), "001d320200deadbeef");
  EXPECT_EQ(ReportFromHex("001D320200DEADBEEF"), report);
}

TEST(ReportHex, RejectsAnythingButEighteenHexDigits) {
  // The strings with 'g' and with the leading space are eighteen characters long, so there the
  // character alone causes the refusal.
  for (const char* bad : {"", "00", "001d320200deadbee", "001d320200deadbeef0",
                          "001d32020gdeadbeef", " 01d320200deadbeef", "001d320200deadbe\xff"}) {
    EXPECT_FALSE(ReportFromHex(bad).has_value()) << bad;
  }
}

// The characters on either side of each digit range are no digits.
TEST(ReportHex, DigitValuesAndTheirNeighbours) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15},  {'A', 10},
               {'F', 15}, {'/', -1}, {':', -1}, {'`', -1},  {'g', -1},
               {'@', -1}, {'G', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.value) << int(c.c);
}

}  // namespace
}  // namespace kv318
