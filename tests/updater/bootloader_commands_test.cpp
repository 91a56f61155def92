/*
 * Drives BootloaderCommands against a scripted device, a recording clock and a recording log, and
 * compares what a call leaves behind: its result, the requests sent, the waits taken and the lines
 * logged. Single calls are rows of CommandCase, and CommandTable plays each row on a fresh
 * Fixture. The tests after the table check values read out, the image bytes in a request, a
 * command used again, a command asked for inside another's wait, and a link without a device.
 * Sends succeed unless scripted to fail, but an accepted reply has to be scripted before the call.
 */
#include "updater/bootloader_commands.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>

#include "tests/support/link_rig.h"
#include "tests/support/reports.h"
#include "tests/updater/bootloader_script.h"
#include "tests/updater/temp_path.h"

namespace kv318::updater {
namespace {

using kv318::testing::FakeClock;
using kv318::testing::MakeReport;
using Taken = FakeClock::Taken;
using testing::GoodReply;

// A wait that lets events run, which is why a second command can be asked for during it. Comparing
// the kind as well as the length catches a pumped wait turned into a plain sleep.
constexpr Taken Pump(std::uint32_t ms) { return {WaitKind::kPump, ms}; }
// The plain wait, expected here for ConvertBuffer alone.
constexpr Taken Sleep(std::uint32_t ms) { return {WaitKind::kSleep, ms}; }

// A scripted rig with the commands on its link and both transaction hooks counted. The hooks
// capture this, so they count in the very object they were set in.
struct Fixture : kv318::testing::ScriptedRig {
  Fixture() {
    link.BeforeTransaction = [this] { ++before; };
    link.AfterTransaction = [this] { ++after; };
  }
  FirmwareImage image;
  // The link belongs to the base class, so it is already built when the commands are bound to it.
  BootloaderCommands commands{link};
  int before = 0;
  int after = 0;
};

// The four image bytes from `position` on, as the flash operations hand them down.
std::span<const std::uint8_t, 4> Four(const FirmwareImage& image, std::size_t position) {
  // The span owns nothing: the image must outlive it, and position + 4 must stay within the
  // image's bytes.
  return std::span<const std::uint8_t, 4>(image.bytes().data() + position, 4);
}

// One row: the call, the device's scripted behaviour, and everything that must follow.
struct CommandCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold no spaces
  // or punctuation.
  const char* name;
  // Gives a plain bool, so rows whose command returns a TransactionResult reduce it with ok();
  // which error it was is not compared here.
  std::function<bool(BootloaderCommands&)> call;
  // Outcome of each send in order. Once the list is used up sends succeed, so {} means that no
  // send fails and {false} that only the first does.
  std::vector<bool> send_results;
  // One entry for each receive. nullopt is a failed receive, and so is running out of entries. A
  // failed send takes none, because that try never gets to its receive.
  std::vector<std::optional<Report>> replies;
  bool ok;
  std::vector<Report> sent;
  // Every wait in order, of both kinds. A wait missing from the row fails it just as a wrong
  // length does.
  std::vector<Taken> waits;
  std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CommandCase. A failing row is then shown by its name instead of a dump of its bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: the test body builds its own Fixture, so scripted replies left over by one row
// cannot reach the next.
class CommandTable : public ::testing::TestWithParam<CommandCase> {};

// Scripts the device first, then makes the one call, then compares everything it left. The
// comparisons are EXPECTs, so one failing row shows all its differences at once.
TEST_P(CommandTable, SendsWaitsChecksAndLogs) {
  const CommandCase& c = GetParam();
  Fixture f;
  f.device->send_results.assign(c.send_results.begin(), c.send_results.end());
  f.device->replies.assign(c.replies.begin(), c.replies.end());
  EXPECT_EQ(c.call(f.commands), c.ok);
  EXPECT_EQ(f.device->sent, c.sent);
  EXPECT_EQ(f.clock.waits, c.waits);
  EXPECT_EQ(f.log.lines, c.lines);
  // The keep-alive is kept out of every transaction, also a failed one, and let in again.
  EXPECT_EQ(f.before, 1);
  // The count is per command and not per try: a row with three failed tries still expects one call
  // of each hook.
  EXPECT_EQ(f.after, 1);
}

// The value read is dropped, because the table looks at traffic only. The values have tests of
// their own below.
bool ReadGroup(BootloaderCommands& c) {
  std::uint8_t code = 0;
  return c.ReadGroupCode(code);
}
bool ReadVersion(BootloaderCommands& c) {
  std::int32_t version = 0;
  return c.ReadFirmwareVersion(version);
}
// The fixed true means that the ok column of these rows says nothing about the device; their sent,
// waits and lines carry the check.
bool RunApp(BootloaderCommands& c) {
  c.RunApplication();
  return true;  // nothing to learn
}
bool Reboot(BootloaderCommands& c) {
  c.Reboot();
  return true;
}

// Shared by the group code and the version: both commands send the same request and differ in the
// reply bytes they take, byte 2 for the code and bytes 3 and 4 for the version.
const Report kIdentify = MakeReport({0x1D});
const std::vector<std::uint8_t> kData = {0x11, 0x22, 0x33, 0x44};

// In each row the fields after the call are: sends, replies, result, requests, waits, lines.
// GroupCodeThreeBadEchoes, for example, scripts no send failure and three wrong echoes, and so
// expects three requests, a wait of 10 ms after each bad echo, the last one included, and a single
// line at the end. A settle wait follows a successful send, whatever the reply; a retry wait
// follows a bad reply. A failed send brings neither, which is why WritePageFailsWithPageInLine has
// no waits.
INSTANTIATE_TEST_SUITE_P(
    Bootloader, CommandTable,
    ::testing::Values(
        // Identify: accepted on the echo alone, 10 ms after a bad echo.
        CommandCase{"GroupCodeOnEchoAlone",
                    ReadGroup,
                    {},
                    {MakeReport({0x1D, 0x30, 9, 9})},
                    true,
                    {kIdentify},
                    {},
                    {}},
        CommandCase{"GroupCodeThreeBadEchoes",
                    ReadGroup,
                    {},
                    {MakeReport({0x1C}), MakeReport({0x1C}), MakeReport({0x00})},
                    false,
                    {kIdentify, kIdentify, kIdentify},
                    {Pump(10), Pump(10), Pump(10)},
                    {"Ошибка чтения группового кода"}},
        CommandCase{"VersionFailedSendThenGood",
                    ReadVersion,
                    {false},
                    {MakeReport({0x1D, '2', 2, 0})},
                    true,
                    {kIdentify, kIdentify},
                    {},
                    {}},
        CommandCase{"VersionAllReceivesFail",
                    ReadVersion,
                    {},
                    {std::nullopt, std::nullopt, std::nullopt},
                    false,
                    {kIdentify, kIdentify, kIdentify},
                    {},
                    {"Ошибка чтения номера версии прошивки"}},
        // Page commands with an 8 ms settle and no retry wait.
        CommandCase{"ErasePage",
                    [](BootloaderCommands& c) { return c.ErasePage(7).ok(); },
                    {},
                    {MakeReport({0xF0, 7, 1})},
                    true,
                    {MakeReport({0xF0, 7})},
                    {Pump(8)},
                    {}},
        CommandCase{"ErasePageWrongPageAndStatus",
                    [](BootloaderCommands& c) { return c.ErasePage(7).ok(); },
                    {},
                    {MakeReport({0xF0, 8, 1}), MakeReport({0xF0, 7, 0}), MakeReport({0xF0, 7, 2})},
                    false,
                    {MakeReport({0xF0, 7}), MakeReport({0xF0, 7}), MakeReport({0xF0, 7})},
                    {Pump(8), Pump(8), Pump(8)},
                    {"Ошибка стирания страницы 7"}},
        CommandCase{"WritePageFailsWithPageInLine",
                    [](BootloaderCommands& c) { return c.WritePage(223).ok(); },
                    {false, false, false},
                    {},
                    false,
                    {MakeReport({0xF4, 223}), MakeReport({0xF4, 223}), MakeReport({0xF4, 223})},
                    {},
                    {"Ошибка записи страницы 223"}},
        CommandCase{"WritePageSecondTry",
                    [](BootloaderCommands& c) { return c.WritePage(3).ok(); },
                    {},
                    {MakeReport({0xF5, 3, 1}), MakeReport({0xF4, 3, 1})},
                    true,
                    {MakeReport({0xF4, 3}), MakeReport({0xF4, 3})},
                    {Pump(8), Pump(8)},
                    {}},
        // Ranges: the settle grows by 10 ms per page beyond the first; byte 4 is the count.
        CommandCase{"EraseRangeWhole",
                    [](BootloaderCommands& c) { return c.EraseRange(0, 223).ok(); },
                    {},
                    {MakeReport({0xF1, 0, 223, 224})},
                    true,
                    {MakeReport({0xF1, 0, 223})},
                    {Pump(2230)},
                    {}},
        CommandCase{
            "EraseRangeWrongCountLogsNothing",
            [](BootloaderCommands& c) { return c.EraseRange(0, 223).ok(); },
            {},
            {MakeReport({0xF1, 0, 223, 223}), MakeReport({0xF1, 0, 222, 224}),
             MakeReport({0xF1, 1, 223, 224})},
            false,
            {MakeReport({0xF1, 0, 223}), MakeReport({0xF1, 0, 223}), MakeReport({0xF1, 0, 223})},
            {Pump(2230), Pump(2230), Pump(2230)},
            {}},
        CommandCase{"EraseRangeOnePageNoWait",
                    [](BootloaderCommands& c) { return c.EraseRange(5, 5).ok(); },
                    {},
                    {MakeReport({0xF1, 5, 5, 1})},
                    true,
                    {MakeReport({0xF1, 5, 5})},
                    {},
                    {}},
        CommandCase{"CheckEraseRangeFixedSecond",
                    [](BootloaderCommands& c) { return c.CheckEraseRange(0, 223).ok(); },
                    {},
                    {MakeReport({0xF3, 0, 223, 224})},
                    true,
                    {MakeReport({0xF3, 0, 223})},
                    {Pump(1000)},
                    {}},
        // Blank check of a page: 20 ms only after a bad reply, never after a failed transfer.
        CommandCase{"CheckErasePageWaitsOnlyAfterBadReply",
                    [](BootloaderCommands& c) { return c.CheckErasePage(0).ok(); },
                    {false},
                    {std::nullopt, MakeReport({0xF2, 0, 0})},
                    false,
                    {MakeReport({0xF2, 0}), MakeReport({0xF2, 0}), MakeReport({0xF2, 0})},
                    {Pump(20)},
                    {}},
        CommandCase{
            "CheckWritePage",
            [](BootloaderCommands& c) { return c.CheckWritePage(200).ok(); },
            {},
            {MakeReport({0xF5, 200, 0}), MakeReport({0xF5, 200, 0}), MakeReport({0xF5, 201, 1})},
            false,
            {MakeReport({0xF5, 200}), MakeReport({0xF5, 200}), MakeReport({0xF5, 200})},
            {},
            {"Ошибка проверки записи страницы 200"}},
        CommandCase{"InitProgramming",
                    [](BootloaderCommands& c) { return c.InitProgramming(0).ok(); },
                    {},
                    {MakeReport({0xC0, 0, 1})},
                    true,
                    {MakeReport({0xC0, 0})},
                    {},
                    {}},
        CommandCase{"InitProgrammingBadStatusNoLine",
                    [](BootloaderCommands& c) { return c.InitProgramming(0).ok(); },
                    {},
                    {MakeReport({0xC0, 0, 0}), MakeReport({0xC0, 1, 1}), MakeReport({0xC0, 0, 0})},
                    false,
                    {MakeReport({0xC0, 0}), MakeReport({0xC0, 0}), MakeReport({0xC0, 0})},
                    {},
                    {}},
        // Conversion: one try, a plain 10 ms sleep, never a retry.
        CommandCase{"ConvertBuffer",
                    [](BootloaderCommands& c) { return c.ConvertBuffer().ok(); },
                    {},
                    {MakeReport({0xBD, 1})},
                    true,
                    {MakeReport({0xBD})},
                    {Sleep(10)},
                    {}},
        CommandCase{"ConvertBufferFailedSendIsFinal",
                    [](BootloaderCommands& c) { return c.ConvertBuffer().ok(); },
                    {false},
                    {MakeReport({0xBD, 1})},
                    false,
                    {MakeReport({0xBD})},
                    {},
                    {"Ошибка преобразования"}},
        CommandCase{"ConvertBufferBadStatusIsFinal",
                    [](BootloaderCommands& c) { return c.ConvertBuffer().ok(); },
                    {},
                    {MakeReport({0xBD, 0}), MakeReport({0xBD, 1})},
                    false,
                    {MakeReport({0xBD})},
                    {Sleep(10)},
                    {"Ошибка преобразования"}},
        // Start and restart report nothing, whatever happens.
        CommandCase{"RunApplicationSilentAfterThreeBadReplies",
                    RunApp,
                    {},
                    {MakeReport({0xA0, 0}), MakeReport({0xA1, 1}), MakeReport({0xA0, 2})},
                    true,
                    {MakeReport({0xA0}), MakeReport({0xA0}), MakeReport({0xA0})},
                    {Pump(10), Pump(10), Pump(10)},
                    {}},
        CommandCase{"RebootGoodFirstTry",
                    Reboot,
                    {},
                    {MakeReport({0xAA, 1})},
                    true,
                    {MakeReport({0xAA})},
                    {},
                    {}},
        CommandCase{"RebootDeviceGone",
                    Reboot,
                    {false, false, false},
                    {},
                    true,
                    {MakeReport({0xAA}), MakeReport({0xAA}), MakeReport({0xAA})},
                    {},
                    {}}),
    [](const ::testing::TestParamInfo<CommandCase>& row) { return std::string(row.param.name); });

// Version bytes are 3 and 4 of the reply: 02 00 gives 2 + 0 * 256 = 2, and 00 02 gives 0 + 2 * 256
// = 512. Together the two replies tell the byte orders apart.
TEST(BootloaderCommands, VersionIsLowByteFirstAndWrittenOnlyOnSuccess) {
  Fixture f;
  f.device->replies = {MakeReport({0x1D, '2', 0x02, 0x00}), MakeReport({0x1D, '2', 0x00, 0x02})};
  std::int32_t version = -1;
  ASSERT_TRUE(f.commands.ReadFirmwareVersion(version));
  EXPECT_EQ(version, 2);
  ASSERT_TRUE(f.commands.ReadFirmwareVersion(version));
  EXPECT_EQ(version, 512);
  // Wrong echoes with plausible data: taken by mistake, 7 7 would read as 7 + 7 * 256 = 1799.
  // Three are needed, one for each try, to make the command fail on its replies.
  f.device->replies = {MakeReport({0x1C, '2', 7, 7}), MakeReport({0x1C, '2', 7, 7}),
                       MakeReport({0x1C, '2', 7, 7})};
  EXPECT_FALSE(f.commands.ReadFirmwareVersion(version));
  EXPECT_EQ(version, 512);
}

// The code is the raw byte, so the character '2' (0x32) is expected and not the number 2. The
// version bytes after it must not leak into it.
TEST(BootloaderCommands, GroupCodeIsByteTwoAndWrittenOnlyOnSuccess) {
  Fixture f;
  f.device->replies = {MakeReport({0x1D, '2', 2, 0})};
  std::uint8_t code = 0;
  ASSERT_TRUE(f.commands.ReadGroupCode(code));
  EXPECT_EQ(code, '2');
  // These carry '0' behind a wrong echo. Were it stored before the echo is checked, the code would
  // change from '2' to '0'.
  f.device->replies = {MakeReport({0x00, '0'}), MakeReport({0x00, '0'}), MakeReport({0x00, '0'})};
  EXPECT_FALSE(f.commands.ReadGroupCode(code));
  EXPECT_EQ(code, '2');
}

// FillBuffer carries four image bytes and needs all six request bytes echoed.
class FillBufferTest : public ::testing::Test {
 protected:
  // Loads a pattern through a real file, which is removed again as soon as the image has been
  // read.
  FillBufferTest() {
    const std::string path = testing::TempPath("image.bin");
    std::vector<char> bytes(600);
    // The cast keeps the low 8 bits of i * 7, so neighbouring bytes differ and a request built
    // from a shifted position is noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    f.image.LoadFirmwareFile(QString::fromStdString(path), f.log);
    std::remove(path.c_str());
    // Whatever loading logged is dropped, so a test starts with an empty log.
    f.log.lines.clear();
  }
  Fixture f;
};

TEST_F(FillBufferTest, SendsOffsetAndFourImageBytes) {
  // Position 508 lies past the first 256 bytes, so the offset in the request (252) and the
  // position in the image cannot be mixed up unnoticed. The four bytes 508 to 511 still fall
  // inside the 600 loaded.
  const std::int32_t position = 256 + 252;
  const Report expected =
      MakeReport({0xB0, 252, f.image.ByteAt(position), f.image.ByteAt(position + 1),
                  f.image.ByteAt(position + 2), f.image.ByteAt(position + 3)});
  // Ties the expected request to the file's pattern and not just to ByteAt: 508 * 7 = 3556, whose
  // low byte is 228.
  EXPECT_EQ(expected[3], static_cast<std::uint8_t>(position * 7));
  // The accepted reply is the request itself: this command has no status byte, only the echo.
  f.device->replies = {expected};
  EXPECT_TRUE(f.commands.FillBuffer(252, Four(f.image, position)));
  ASSERT_EQ(f.device->sent.size(), 1u);
  EXPECT_EQ(f.device->sent[0], expected);
  EXPECT_TRUE(f.clock.waits.empty());
}

TEST_F(FillBufferTest, AnyChangedByteFailsTheTry) {
  // With the pattern i * 7 the data bytes are 28, 35, 42 and 49, in bytes 3 to 6 of the report.
  const Report request = MakeReport(
      {0xB0, 4, f.image.ByteAt(4), f.image.ByteAt(5), f.image.ByteAt(6), f.image.ByteAt(7)});
  // Byte 1 is the command code, 2 the offset and 3 to 6 the data. Byte 0 is left out of the loop.
  for (std::size_t changed = 1; changed <= 6; ++changed) {
    SCOPED_TRACE(changed);
    // A new rig for each changed byte, so the counts of requests and lines begin at zero every
    // time.
    Fixture g;
    g.image = f.image;
    Report bad = request;
    // Flips a single bit, the smallest difference an echo can have; the code 0xB0, for instance,
    // comes back as 0xB1.
    bad[changed] ^= 0x01;
    g.device->replies = {bad, bad, bad};
    EXPECT_FALSE(g.commands.FillBuffer(4, Four(g.image, 4)));
    EXPECT_EQ(g.device->sent.size(), 3u);
    EXPECT_TRUE(g.clock.waits.empty());
    EXPECT_EQ(g.log.lines, std::vector<std::string>{"Ошибка заполнения буфера"});
  }
  // Bytes 7 and 8 are not part of the check.
  Report loose = request;
  // The request has 0 in bytes 7 and 8, so both values differ from what was sent and the reply
  // must still be accepted.
  loose[7] = 0x99;
  loose[8] = 0x98;
  f.device->replies = {loose};
  EXPECT_TRUE(f.commands.FillBuffer(4, Four(f.image, 4)));
}

TEST(BootloaderCommands, ReversedRangeIsRefusedWithoutTraffic) {
  // Its settle wait would be computed from last - first.
  Fixture f;
  // Ten times 5 - 9 is -40, which turns into 4294967256 ms once held in the unsigned 32 bits of a
  // wait.
  EXPECT_FALSE(f.commands.EraseRange(9, 5));
  EXPECT_TRUE(f.device->sent.empty());
  EXPECT_TRUE(f.clock.waits.empty());
}

// Each operation's command is described once and reused: nothing of one call's arguments may be
// left in the next one's request, settle wait or failure line.
TEST(BootloaderCommands, ACommandAgainKeepsNothingOfTheCallBefore) {
  Fixture f;
  // Names page 0 with status 0, so it is a bad reply to page 200 and to page 7 alike.
  const Report refused = MakeReport({0xF4, 0, 0});
  // Four accepted replies for the first four calls, then six refused ones: three tries for each of
  // the two page writes.
  f.device->replies = {GoodReply(MakeReport({0xF1, 0, 223})),
                       GoodReply(MakeReport({0xF1, 5, 5})),
                       GoodReply(MakeReport({0xB0, 252, 0x11, 0x22, 0x33, 0x44})),
                       GoodReply(MakeReport({0xF2, 3})),
                       refused,
                       refused,
                       refused,
                       refused,
                       refused,
                       refused};
  EXPECT_TRUE(f.commands.EraseRange(0, 223));
  // Follows the longest settle wait with a range that has none, so a wait kept from the call
  // before would show up as a second 2230.
  EXPECT_TRUE(f.commands.EraseRange(5, 5));
  const std::array<std::uint8_t, 4> data{0x11, 0x22, 0x33, 0x44};
  EXPECT_TRUE(f.commands.FillBuffer(252, data));
  EXPECT_TRUE(f.commands.CheckErasePage(3));
  EXPECT_FALSE(f.commands.WritePage(200));
  EXPECT_FALSE(f.commands.WritePage(7));
  EXPECT_EQ(f.device->sent,
            (std::vector<Report>{
                MakeReport({0xF1, 0, 223}), MakeReport({0xF1, 5, 5}),
                MakeReport({0xB0, 252, 0x11, 0x22, 0x33, 0x44}), MakeReport({0xF2, 3}),
                MakeReport({0xF4, 200}), MakeReport({0xF4, 200}), MakeReport({0xF4, 200}),
                MakeReport({0xF4, 7}), MakeReport({0xF4, 7}), MakeReport({0xF4, 7})}));
  // 10 ms per page beyond the first: 2230 ms, then none.
  EXPECT_EQ(f.clock.waits,
            (std::vector<Taken>{Pump(2230), Pump(8), Pump(8), Pump(8), Pump(8), Pump(8), Pump(8)}));
  // Both writes fail in the same way, so only the page number tells the lines apart; a line kept
  // from the first would name page 200 twice.
  EXPECT_EQ(f.log.lines,
            (std::vector<std::string>{"Ошибка записи страницы 200", "Ошибка записи страницы 7"}));
}

// A command asked for inside another's pumped wait is refused with its own line, and the running
// command, the same operation with other arguments, keeps its own settle wait and failure line.
TEST(BootloaderCommands, ACommandRefusedInsideTheSameOneLeavesThatOneAlone) {
  Fixture f;
  const Report refused = MakeReport({0xF4, 200, 0});
  f.device->replies = {refused, refused, refused};
  std::vector<TransactionResult> inner;
  // Runs inside each settle wait of the outer write, while that transaction is still open. Its
  // results are collected here and compared after the outer call has returned.
  f.clock.on_pump = [&](std::uint32_t) { inner.push_back(f.commands.WritePage(7)); };
  EXPECT_FALSE(f.commands.WritePage(200));
  // No request for page 7 may appear: the inner call is turned away before it reaches the device.
  EXPECT_EQ(f.device->sent, std::vector<Report>(3, MakeReport({0xF4, 200})));
  EXPECT_EQ(inner, std::vector<TransactionResult>(3, TransactionResult{LinkError::kBusy, 0}));
  // The inner refusals log at once, one in each of the three waits; the outer command logs last,
  // after its third try.
  EXPECT_EQ(f.log.lines,
            (std::vector<std::string>{"Ошибка записи страницы 7", "Ошибка записи страницы 7",
                                      "Ошибка записи страницы 7", "Ошибка записи страницы 200"}));

  // The erase of a range waits 10 ms per page beyond the first on every try.
  Fixture g;
  // The first reply has the count 0 where 224 is due, which forces a second try after the inner
  // call has already been made once.
  g.device->replies = {MakeReport({0xF1, 0, 223, 0}), GoodReply(MakeReport({0xF1, 0, 223}))};
  // The inner range has a settle wait of 0 ms. If it replaced the running command's, the second
  // try would record no wait.
  g.clock.on_pump = [&](std::uint32_t) { EXPECT_FALSE(g.commands.EraseRange(5, 5)); };
  EXPECT_TRUE(g.commands.EraseRange(0, 223));
  EXPECT_EQ(g.clock.waits, (std::vector<Taken>{Pump(2230), Pump(2230)}));
}

TEST(BootloaderCommands, NoDeviceFailsEveryCommandWithItsLine) {
  Fixture f;
  // Takes the device off the link, so no command gets as far as a wait.
  f.link.AttachedDevice.reset();
  std::uint8_t code = 0;
  std::int32_t version = 0;
  EXPECT_FALSE(f.commands.ReadGroupCode(code));
  EXPECT_FALSE(f.commands.ReadFirmwareVersion(version));
  EXPECT_FALSE(f.commands.ErasePage(1));
  EXPECT_FALSE(f.commands.EraseRange(0, 223));
  EXPECT_FALSE(f.commands.CheckErasePage(1));
  EXPECT_FALSE(f.commands.CheckEraseRange(0, 223));
  EXPECT_FALSE(f.commands.FillBuffer(0, Four(f.image, 0)));
  EXPECT_FALSE(f.commands.ConvertBuffer());
  EXPECT_FALSE(f.commands.InitProgramming(0));
  EXPECT_FALSE(f.commands.WritePage(2));
  EXPECT_FALSE(f.commands.CheckWritePage(3));
  f.commands.RunApplication();
  f.commands.Reboot();
  EXPECT_TRUE(f.clock.waits.empty());
  // Seven lines for thirteen commands: both range commands, the blank check of a page,
  // InitProgramming, RunApplication and Reboot fail without one.
  EXPECT_EQ(f.log.lines,
            (std::vector<std::string>{
                "Ошибка чтения группового кода", "Ошибка чтения номера версии прошивки",
                "Ошибка стирания страницы 1", "Ошибка заполнения буфера", "Ошибка преобразования",
                "Ошибка записи страницы 2", "Ошибка проверки записи страницы 3"}));
  // Eleven checked calls and the two without a result: the hooks run in pairs even when there is
  // no device to talk to.
  EXPECT_EQ(f.before, 13);
  EXPECT_EQ(f.after, 13);
}

}  // namespace
}  // namespace kv318::updater
