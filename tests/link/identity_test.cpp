#include "link/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/support/recording_log.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"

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

// The one identification of an arriving device, as both windows and kv318ctl run it: what it
// returns, what it sends and waits, and what it leaves of the device and the link.
using testing::FakeClock;
using testing::MakeReport;
using testing::RecordingLog;
using testing::ScriptedDevice;

constexpr const char* kVendor = "www.kv318.example";
constexpr std::uint32_t kBootloaderRetryMs = 10;

struct ArrivalCase {
  const char* name;
  const char* vendor;
  bool opens;
  bool access_denied;
  std::vector<std::optional<Report>> replies;  // nullopt: that receive fails
  std::uint32_t retry_wait_ms;
  // What it found.
  IdentifyOutcome outcome;
  Identity identity;
  bool found_access_denied;
  // What it did.
  std::size_t requests;
  std::vector<std::uint32_t> pumped;  // the waits taken, all pumped
  std::vector<std::string> lines;
  bool remembered;  // the link's AttachedDevice afterwards
  bool left_open;
};

void PrintTo(const ArrivalCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kFailed{kIdentifyFailedLine};

const ArrivalCase kArrivalCases[] = {
    {"Application",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '0', 0x01, 0x00, 0x00, 0x00, 0x01, 0x02})},
     0,
     IdentifyOutcome::kAnswered,
     {'0', 1, 258},
     false,
     1,
     {},
     {},
     true,
     true},
    {"BootloaderVersionTwo",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '2', 0x02, 0x00, 0xAB, 0xCD, 0xEF, 0x01})},
     kBootloaderRetryMs,
     IdentifyOutcome::kAnswered,
     {'2', 2, 0xABCDEF01u},
     false,
     1,
     {},
     {},
     true,
     true},
    {"VersionHighByte",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '2', 0x00, 0x02})},
     kBootloaderRetryMs,
     IdentifyOutcome::kAnswered,
     {'2', 512, 0},
     false,
     1,
     {},
     {},
     true,
     true},
    // The group is the caller's to judge: an unknown one is found as it came.
    {"UnknownGroupCode",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '7', 0x05, 0x00, 0, 0, 0, 9})},
     kBootloaderRetryMs,
     IdentifyOutcome::kAnswered,
     {'7', 5, 9},
     false,
     1,
     {},
     {},
     true,
     true},
    {"HighUniqueNumberStaysPositive",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '0', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
     0,
     IdentifyOutcome::kAnswered,
     {'0', 65535, 4294967294u},
     false,
     1,
     {},
     {},
     true,
     true},
    // A reply carrying the echo and the group alone: the bytes it left out count as zero.
    {"ShortReply",
     kVendor,
     true,
     false,
     {MakeReport({0x1D, '0'})},
     0,
     IdentifyOutcome::kAnswered,
     {'0', 0, 0},
     false,
     1,
     {},
     {},
     true,
     true},
    // A reply without the echo is tried again after the retry wait; the next one counts.
    {"EchoOnTheSecondTry",
     kVendor,
     true,
     false,
     {MakeReport({0x00, '2', 9, 9, 9, 9, 9, 9}), MakeReport({0x1D, '2', 0x02, 0x00, 0, 0, 1, 0})},
     kBootloaderRetryMs,
     IdentifyOutcome::kAnswered,
     {'2', 2, 256},
     false,
     2,
     {kBootloaderRetryMs},
     {},
     true,
     true},
    {"NoEchoThreeTimes",
     kVendor,
     true,
     false,
     {MakeReport({0x1E, '0'}), MakeReport({0x1E, '0'}), MakeReport({0x1E, '0'})},
     kBootloaderRetryMs,
     IdentifyOutcome::kNoAnswer,
     {},
     false,
     3,
     {kBootloaderRetryMs, kBootloaderRetryMs, kBootloaderRetryMs},
     kFailed,
     true,
     true},
    {"NoEchoWithoutRetryWait",
     kVendor,
     true,
     false,
     {MakeReport({0x1E, '0'}), MakeReport({0x1E, '0'}), MakeReport({0x1E, '0'})},
     0,
     IdentifyOutcome::kNoAnswer,
     {},
     false,
     3,
     {},
     kFailed,
     true,
     true},
    // A failed receive is tried again at once, without the retry wait.
    {"ReceivesFail",
     kVendor,
     true,
     false,
     {std::nullopt, std::nullopt, std::nullopt},
     kBootloaderRetryMs,
     IdentifyOutcome::kNoAnswer,
     {},
     false,
     3,
     {},
     kFailed,
     true,
     true},
    {"FailedReceiveThenAnswer",
     kVendor,
     true,
     false,
     {std::nullopt, MakeReport({0x1D, '0', 0x01, 0x00, 0, 0, 0, 7})},
     kBootloaderRetryMs,
     IdentifyOutcome::kAnswered,
     {'0', 1, 7},
     false,
     2,
     {},
     {},
     true,
     true},
    {"OpenFails",
     kVendor,
     false,
     false,
     {},
     kBootloaderRetryMs,
     IdentifyOutcome::kOpenFailed,
     {},
     false,
     0,
     {},
     {},
     true,
     false},
    {"AccessDenied",
     kVendor,
     false,
     true,
     {},
     kBootloaderRetryMs,
     IdentifyOutcome::kOpenFailed,
     {},
     true,
     0,
     {},
     {},
     true,
     false},
    {"OtherVendor",
     "Logitech",
     true,
     false,
     {},
     0,
     IdentifyOutcome::kOtherVendor,
     {},
     false,
     0,
     {},
     {},
     false,
     false},
    {"VendorDiffersInCase",
     "WWW.kv318.example",
     true,
     false,
     {},
     0,
     IdentifyOutcome::kOtherVendor,
     {},
     false,
     0,
     {},
     {},
     false,
     false},
};

class IdentifyArrivals : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(IdentifyArrivals, FindsSendsAndLeaves) {
  const ArrivalCase& c = GetParam();
  FakeClock clock;
  RecordingLog log;
  DeviceLink link(clock, log);
  const auto device = std::make_shared<ScriptedDevice>(c.vendor, "KV318");
  device->open_result = c.opens;
  device->access_denied = c.access_denied;
  device->replies.assign(c.replies.begin(), c.replies.end());

  const Identification found = IdentifyArrival(link, device, kVendor, c.retry_wait_ms);

  EXPECT_EQ(found.outcome, c.outcome);
  EXPECT_EQ(found.identity, c.identity);
  EXPECT_EQ(found.Answered(), c.outcome == IdentifyOutcome::kAnswered);
  EXPECT_EQ(found.access_denied, c.found_access_denied);
  // Every try is the same bare identify request.
  EXPECT_EQ(device->sent, std::vector<Report>(c.requests, MakeReport({kIdentifyCode})));
  std::vector<FakeClock::Taken> pumped;
  for (const std::uint32_t ms : c.pumped) pumped.push_back({WaitKind::kPump, ms});
  EXPECT_EQ(clock.waits, pumped);
  EXPECT_EQ(log.lines, c.lines);
  EXPECT_EQ(link.AttachedDevice == device, c.remembered);
  EXPECT_EQ(device->IsOpen(), c.left_open);
  EXPECT_EQ(device->open_calls, c.outcome == IdentifyOutcome::kOtherVendor ? 0 : 1);
  EXPECT_EQ(device->close_calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentifyArrivals, ::testing::ValuesIn(kArrivalCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A device that leaves during a retry wait takes the link's device with it: the remaining tries
// fail at once and the identification ends unanswered.
TEST(IdentifyArrival, RemovalDuringARetryWaitEndsItUnanswered) {
  FakeClock clock;
  RecordingLog log;
  DeviceLink link(clock, log);
  const auto device = std::make_shared<ScriptedDevice>(kVendor, "KV318");
  device->replies = {MakeReport({0x00}), MakeReport({0x1D, '2', 2, 0})};
  clock.on_pump = [&](std::uint32_t) { link.AttachedDevice.reset(); };
  const Identification found = IdentifyArrival(link, device, kVendor, kBootloaderRetryMs);
  EXPECT_EQ(found.outcome, IdentifyOutcome::kNoAnswer);
  EXPECT_EQ(device->sent.size(), 1u);
  EXPECT_EQ(log.lines, kFailed);
}

TEST(IdentifyArrival, NoDeviceIsNoneOfOurs) {
  FakeClock clock;
  RecordingLog log;
  DeviceLink link(clock, log);
  const Identification found = IdentifyArrival(link, nullptr, kVendor, 0);
  EXPECT_EQ(found.outcome, IdentifyOutcome::kOtherVendor);
  EXPECT_EQ(link.AttachedDevice, nullptr);
}

}  // namespace
}  // namespace kv318
