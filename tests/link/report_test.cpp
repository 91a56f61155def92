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
  for (const char* bad : {"", "00", "001d320200deadbee", "001d320200deadbeef0",
                          "001d32020gdeadbeef", " 01d320200deadbeef", "001d320200deadbe\xff"}) {
    EXPECT_FALSE(ReportFromHex(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace kv318
