#include "link/identity.h"

#include <gtest/gtest.h>

namespace kv318 {
namespace {

struct IdentityCase {
  const char* name;
  Report reply;
  std::uint8_t group;
  std::uint16_t version;
  std::uint32_t unique;
};

class Identities : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(Identities, FieldsAndByteOrder) {
  const IdentityCase& c = GetParam();
  const Identity identity = DecodeIdentity(c.reply);
  EXPECT_EQ(identity.group, c.group);
  EXPECT_EQ(identity.version, c.version);
  EXPECT_EQ(identity.unique, c.unique);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, Identities,
    ::testing::Values(
        // The version low byte first, the unique number high byte first.
        IdentityCase{
            "Application", {0, 0x1D, '0', 0x02, 0x01, 0x00, 0x00, 0x01, 0x02}, '0', 258, 258},
        IdentityCase{"BootloaderVersionTwo", {0, 0x1D, '2', 0x02, 0x00, 0, 0, 0, 0}, '2', 2, 0},
        IdentityCase{"VersionHighByte", {0, 0x1D, '2', 0x00, 0x02, 0, 0, 0, 0}, '2', 512, 0},
        // A first byte of 0x80 and above keeps the number positive.
        IdentityCase{"HighUniqueNumber",
                     {0, 0x1D, '0', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
                     '0',
                     65535,
                     4294967294u}),
    [](const ::testing::TestParamInfo<IdentityCase>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kv318
