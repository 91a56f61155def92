/*
 * Runs every ConfiguratorCommands operation against a scripted device, clock and log, and checks
 * the bytes sent, the replies accepted, the retries, the pauses and what ends up in the
 * destination. A test queues replies and send results on the device, runs a command over the link,
 * then inspects the recorded requests, waits and log lines. One table of operations serves three
 * tests: with a good reply, with wrong echoes and with no device. The records grow for the length
 * of a test, so the loops clear those they are about to check before each row. The later tests
 * cover single rules that the table cannot express.
 */
#include "configurator/command_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/link_rig.h"
#include "tests/support/reports.h"

namespace kv318::configurator {
namespace {

using testing::FakeClock;
using testing::MakeReport;

// The rig is a base class and not a member so that `link` is constructed before `commands`, which
// is initialized with it. GoogleTest builds a new fixture for each test, so arrays, queues and
// records do not carry over from one test to the next.
class CommandSetTest : public ::testing::Test, protected testing::ScriptedRig {
 protected:
  ConfiguratorCommands commands{link};
};

// One operation as the table rows below run it, with its arrays preset by `prepare`.
struct Operation {
  std::string name;
  // Kept apart from `run` so that the test without a device can skip it: nothing is sent there, so
  // the array contents do not matter.
  std::function<void(ConfiguratorCommands&)> prepare;
  std::function<bool(ConfiguratorCommands&)> run;
  Report request;     // what must go out
  Report good_reply;  // a reply that passes the check
  // The one line expected in the log once all tries have failed; it is compared in full.
  std::string failure_line;
};

// For operations that take no input from the arrays: reads, and the EEPROM write, which gets its
// address and value as arguments.
void NoPrep(ConfiguratorCommands&) {}

// Every operation with a reply, its exact request bytes, a passing reply and its failure line.
std::vector<Operation> AllOperations() {
  std::vector<Operation> ops;
  // Captured by value into mutable lambdas, so each operation writes to its own copy. A reference
  // would dangle, because the operations outlive this function. The values read are not looked at
  // through this table.
  std::uint8_t u8 = 0;
  std::int32_t i32 = 0;
  std::uint32_t u32 = 0;
  // The three identity reads send the same 0x1D and differ in the part of the reply they use: the
  // group code is at index 2, the version at 3 and 4, the unique number at 5 to 8. Index 1 holds
  // the echo of the command.
  ops.push_back({"ReadGroupCode", NoPrep, [u8](auto& c) mutable { return c.ReadGroupCode(u8); },
                 MakeReport({0x1D}), MakeReport({0x1D, 0x30}), "Ошибка чтения группового кода"});
  ops.push_back({"ReadFirmwareVersion", NoPrep,
                 [i32](auto& c) mutable { return c.ReadFirmwareVersion(i32); }, MakeReport({0x1D}),
                 MakeReport({0x1D, 0x30, 1, 0}), "Ошибка чтения номера версии прошивки"});
  ops.push_back({"ReadUniqueNumber", NoPrep,
                 [u32](auto& c) mutable { return c.ReadUniqueNumber(u32); }, MakeReport({0x1D}),
                 MakeReport({0x1D, 0x30, 1, 0, 1, 2, 3, 4}),
                 "Ошибка чтения уникального номера устройства"});
  // The reply repeats the address before the value, and both the command and the address must
  // match.
  ops.push_back({"ReadEeprom", NoPrep, [u8](auto& c) mutable { return c.ReadEeprom(27, u8); },
                 MakeReport({0xE0, 27}), MakeReport({0xE0, 27, 9}), "Ошибка чтения EEPROM"});
  ops.push_back({"WriteEeprom", NoPrep, [](auto& c) { return c.WriteEeprom(10, 200); },
                 MakeReport({0x0E, 10, 200}), MakeReport({0x0E, 10, 200}), "Ошибка записи EEPROM"});
  ops.push_back({"ReadLedT", NoPrep, [](auto& c) { return c.ReadLedT(); }, MakeReport({0x06}),
                 MakeReport({0x06, 1, 2, 3, 4, 5}), "Ошибка чтения LED_T"});
  ops.push_back({"WriteLedT",
                 [](auto& c) {
                   c.TempLedLevels = {10, 20, 30, 40, 50};
                 },
                 [](auto& c) { return c.WriteLedT(); }, MakeReport({0x60, 10, 20, 30, 40, 50}),
                 MakeReport({0x60, 10, 20, 30, 40, 50}), "Ошибка записи LED_T"});
  // Command bytes by group, with group g at index g - 1; the read and the write of one group have
  // different commands.
  const std::uint8_t read_rgb[] = {0x16, 0x26, 0x36, 0x46, 0x56};
  const std::uint8_t write_rgb[] = {0x61, 0x62, 0x63, 0x64, 0x65};
  for (int g = 1; g <= 5; ++g) {
    const std::string n = std::to_string(g);
    const std::uint8_t rc = read_rgb[g - 1];
    const std::uint8_t wc = write_rgb[g - 1];
    ops.push_back({"ReadRgb" + n, NoPrep, [g](auto& c) { return c.ReadRgb(g); }, MakeReport({rc}),
                   MakeReport({rc, 1, 2, 3}), "Ошибка чтения LED_RGB" + n});
    // Levels 101..115 so that each group's bytes are its own.
    const auto base = static_cast<std::uint8_t>(100 + 3 * (g - 1));
    // Group g owns elements 3(g - 1) to 3(g - 1) + 2. For g = 2 the base is 103, so the request
    // must carry 104, 105, 106, which are elements 3 to 5 as filled below. A write that took the
    // wrong group would send other bytes.
    ops.push_back(
        {"WriteRgb" + n,
         [](auto& c) {
           for (int i = 0; i < 15; ++i) c.RgbLevels[i] = static_cast<std::uint8_t>(101 + i);
         },
         [g](auto& c) { return c.WriteRgb(g); },
         MakeReport({wc, std::uint8_t(base + 1), std::uint8_t(base + 2), std::uint8_t(base + 3)}),
         MakeReport({wc, std::uint8_t(base + 1), std::uint8_t(base + 2), std::uint8_t(base + 3)}),
         "Ошибка записи RGB" + n});
  }
  const std::uint8_t read_dig[] = {0x76, 0x86, 0x96};
  const std::uint8_t write_dig[] = {0x67, 0x68, 0x69};
  // The read line of DIG_2 reads "LED_D12", the write line "LED_D2".
  const char* read_lines[] = {"Ошибка чтения LED_D1", "Ошибка чтения LED_D12",
                              "Ошибка чтения LED_D3"};
  for (int p = 1; p <= 3; ++p) {
    const std::uint8_t rc = read_dig[p - 1];
    const std::uint8_t wc = write_dig[p - 1];
    // Position p is row p - 1 of DigitColumns, and the rows are filled with 10(r + 1) + col. For p
    // = 2 that is 20 to 24, so a mix-up of rows or columns shows in the bytes.
    const auto b = static_cast<std::uint8_t>(10 * p);
    ops.push_back({"ReadDigit" + std::to_string(p), NoPrep, [p](auto& c) { return c.ReadDigit(p); },
                   MakeReport({rc}), MakeReport({rc, 1, 2, 3, 4, 5}), read_lines[p - 1]});
    // A good reply to a write is the request echoed back, command and all five columns.
    ops.push_back({"WriteDigit" + std::to_string(p),
                   [](auto& c) {
                     for (int r = 0; r < 3; ++r)
                       for (int col = 0; col < 5; ++col)
                         c.DigitColumns[r][col] = static_cast<std::uint8_t>(10 * (r + 1) + col);
                   },
                   [p](auto& c) { return c.WriteDigit(p); },
                   MakeReport({wc, b, std::uint8_t(b + 1), std::uint8_t(b + 2), std::uint8_t(b + 3),
                               std::uint8_t(b + 4)}),
                   MakeReport({wc, b, std::uint8_t(b + 1), std::uint8_t(b + 2), std::uint8_t(b + 3),
                               std::uint8_t(b + 4)}),
                   "Ошибка записи LED_D" + std::to_string(p)});
  }
  return ops;
}

TEST_F(CommandSetTest, EveryOperationSendsItsRequestOnceAndSucceedsSilently) {
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    device->sent.clear();
    device->replies = {op.good_reply};
    clock.waits.clear();
    op.prepare(commands);
    EXPECT_TRUE(op.run(commands));
    // Must stop the test on failure, since the next line reads the first request.
    ASSERT_EQ(device->sent.size(), 1u);
    EXPECT_EQ(ToHex(device->sent[0]), ToHex(op.request));
    EXPECT_TRUE(log.lines.empty());
    // The command byte sits at index 1 of a report. The EEPROM write is the one operation here
    // that pauses, once after its single successful send.
    const bool is_eeprom_write = op.request[1] == 0x0E;
    EXPECT_EQ(clock.waits.size(), is_eeprom_write ? 1u : 0u);
  }
}

TEST_F(CommandSetTest, EveryOperationTriesThreeTimesAndLogsItsLineOnce) {
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    device->sent.clear();
    log.lines.clear();
    Report wrong_echo = op.good_reply;
    // Flipping every bit guarantees a different echo, for example 0x1D becomes 0xE2. The rest of
    // the reply stays right, so the echo alone makes the check fail.
    wrong_echo[1] ^= 0xFF;
    device->replies = {wrong_echo, wrong_echo, wrong_echo};
    op.prepare(commands);
    EXPECT_FALSE(op.run(commands));
    ASSERT_EQ(device->sent.size(), 3u);
    // A retry repeats the request byte for byte, so a failed try must not change the arrays a
    // write is built from.
    for (const Report& sent : device->sent) EXPECT_EQ(ToHex(sent), ToHex(op.request));
    // One line for the whole operation, not one for each of the three tries.
    EXPECT_EQ(log.lines, std::vector<std::string>{op.failure_line});
  }
}

TEST_F(CommandSetTest, WithoutADeviceEveryOperationFailsWithItsLineAndSendsNothing) {
  // This only detaches the device from the link; the rig's `device` can still be inspected
  // afterwards.
  link.AttachedDevice = nullptr;
  for (const Operation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    log.lines.clear();
    EXPECT_FALSE(op.run(commands));
    EXPECT_EQ(log.lines, std::vector<std::string>{op.failure_line});
  }
  // Checked after the loop without any clearing, so it covers all operations together. There is no
  // wait either, because the EEPROM pause follows a successful send.
  EXPECT_TRUE(device->sent.empty());
  EXPECT_TRUE(clock.waits.empty());
}

// Replies that carry the right echo but fail another part of the check; a reply whose unnamed
// bytes hold anything still passes.
struct CheckCase {
  const char* name;
  std::function<bool(ConfiguratorCommands&)> run;
  Report reply;
  bool passes;
};

TEST_F(CommandSetTest, ReplyChecks) {
  // Shared by the rows that need a destination; this test judges the verdict and the number of
  // tries, not the value read.
  std::uint8_t value = 0;
  // A write is verified against everything it sent, so one wrong level or column fails it, while
  // bytes after those are ignored. An EEPROM read verifies the address, as its value cannot be
  // known beforehand. The other reads shown here pass on the echo alone.
  const std::vector<CheckCase> cases = {
      {"eeprom read, other address", [&](auto& c) { return c.ReadEeprom(6, value); },
       MakeReport({0xE0, 7, 99}), false},
      {"eeprom read, noise after value", [&](auto& c) { return c.ReadEeprom(6, value); },
       MakeReport({0xE0, 6, 99, 1, 2, 3, 4, 5}), true},
      {"eeprom write, other value", [](auto& c) { return c.WriteEeprom(6, 99); },
       MakeReport({0x0E, 6, 98}), false},
      {"eeprom write, other address", [](auto& c) { return c.WriteEeprom(6, 99); },
       MakeReport({0x0E, 5, 99}), false},
      {"led_t write, four of five levels",
       [](auto& c) {
         c.TempLedLevels = {10, 20, 30, 40, 50};
         return c.WriteLedT();
       },
       MakeReport({0x60, 10, 20, 30, 40, 51}), false},
      {"rgb write, second level wrong",
       [](auto& c) {
         // Group 2 starts at element 3, so these three levels are the ones that WriteRgb(2) sends
         // and expects back.
         c.RgbLevels[3] = 7;
         c.RgbLevels[4] = 8;
         c.RgbLevels[5] = 9;
         return c.WriteRgb(2);
       },
       MakeReport({0x62, 7, 0, 9}), false},
      {"rgb write, noise after the three levels",
       [](auto& c) {
         c.RgbLevels[3] = 7;
         c.RgbLevels[4] = 8;
         c.RgbLevels[5] = 9;
         return c.WriteRgb(2);
       },
       MakeReport({0x62, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"digit write, last column wrong",
       [](auto& c) {
         c.DigitColumns[2] = {1, 2, 3, 4, 5};
         return c.WriteDigit(3);
       },
       MakeReport({0x69, 1, 2, 3, 4, 6}), false},
      {"digit read, echo is all it needs", [](auto& c) { return c.ReadDigit(1); },
       MakeReport({0x76, 200, 201, 202, 203, 204, 205, 206}), true},
      {"identity, echo is all it needs", [&](auto& c) { return c.ReadGroupCode(value); },
       MakeReport({0x1D, 0x32, 0xFF}), true},
  };
  for (const CheckCase& k : cases) {
    SCOPED_TRACE(k.name);
    device->sent.clear();
    // Three copies, enough for a row that fails on every try. A passing row takes one, and the
    // next assignment drops the rest.
    device->replies = {k.reply, k.reply, k.reply};
    EXPECT_EQ(k.run(commands), k.passes);
    // A failed check is one try: the same request goes out again, three times in all.
    EXPECT_EQ(device->sent.size(), k.passes ? 1u : 3u);
    if (!k.passes) {
      // Done for failing rows alone, because a passing one has sent a single request and has no
      // third to compare.
      EXPECT_EQ(device->sent[0], device->sent[2]);
    }
  }
}

TEST_F(CommandSetTest, EepromReadKeepsTheLastReplysValueAlsoWhenTheAddressIsWrong) {
  std::uint8_t value = 0;
  // All three replies answer for address 7 instead of 6. The value is stored before the verdict is
  // known, so it goes 11, 12, 13 and the last one stays. A caller therefore has to go by the
  // returned bool and not by a change in `value`.
  device->replies = {MakeReport({0xE0, 7, 11}), MakeReport({0xE0, 7, 12}),
                     MakeReport({0xE0, 7, 13})};
  EXPECT_FALSE(commands.ReadEeprom(6, value));
  EXPECT_EQ(value, 13);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Ошибка чтения EEPROM"});
}

TEST_F(CommandSetTest, FailedArrayReadsHoldTheLastReplyReceived) {
  // Group 2 with a wrong echo every time: elements 3..5 hold bytes 2..4 of the third reply.
  commands.RgbLevels.fill(77);
  device->replies = {MakeReport({0x99, 1, 2, 3}), MakeReport({0x99, 4, 5, 6}),
                     MakeReport({0x99, 7, 8, 9}), std::nullopt};
  EXPECT_FALSE(commands.ReadRgb(2));
  EXPECT_EQ(commands.RgbLevels,
            (RgbLedArray{77, 77, 77, 7, 8, 9, 77, 77, 77, 77, 77, 77, 77, 77, 77}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"Ошибка чтения LED_RGB2"});

  // The last reply received counts, not the last try: a failed receive after it changes nothing.
  device->replies = {MakeReport({0x00, 1, 2, 3, 4, 5}), std::nullopt, std::nullopt};
  EXPECT_FALSE(commands.ReadLedT());
  EXPECT_EQ(commands.TempLedLevels, (TempLedArray{1, 2, 3, 4, 5}));

  // The echo is 0x75 where 0x76 is due, and the queue is empty for the second and third tries. The
  // row still holds the bytes of that one reply, and the next row stays zero.
  device->replies = {MakeReport({0x75, 9, 8, 7, 6, 5})};
  EXPECT_FALSE(commands.ReadDigit(1));
  EXPECT_EQ(commands.DigitColumns[0], (std::array<std::uint8_t, 5>{9, 8, 7, 6, 5}));
  EXPECT_EQ(commands.DigitColumns[1], (std::array<std::uint8_t, 5>{}));
}

TEST_F(CommandSetTest, ReadsWithoutAnyReplyLeaveTheirDestinationAlone) {
  // Values that differ from the zeros of a new array, so that clearing a destination on failure
  // would be noticed as well as filling it.
  commands.TempLedLevels = {9, 9, 9, 9, 9};
  commands.DigitColumns[2] = {1, 1, 1, 1, 1};
  std::uint8_t value = 42;
  std::uint8_t code = 42;
  std::int32_t version = 42;
  std::uint32_t number = 42;
  // No replies are queued, so every receive in these three reads fails and there is nothing to
  // copy.
  EXPECT_FALSE(commands.ReadLedT());
  EXPECT_FALSE(commands.ReadDigit(3));
  EXPECT_FALSE(commands.ReadEeprom(4, value));
  EXPECT_EQ(commands.TempLedLevels, (TempLedArray{9, 9, 9, 9, 9}));
  EXPECT_EQ(commands.DigitColumns[2], (std::array<std::uint8_t, 5>{1, 1, 1, 1, 1}));
  EXPECT_EQ(value, 42);
  // The identity reads deliver only from a reply that passed, so a wrong echo leaves them too.
  const Report bad = MakeReport({0x1C, 0x32, 9, 9, 9, 9, 9, 9});
  // Nine copies: three reads with three tries each. Here a rejected reply changes nothing, unlike
  // ReadEeprom and the array reads, which keep the bytes of the last reply received even when it
  // fails the check.
  device->replies = {bad, bad, bad, bad, bad, bad, bad, bad, bad};
  EXPECT_FALSE(commands.ReadGroupCode(code));
  EXPECT_FALSE(commands.ReadFirmwareVersion(version));
  EXPECT_FALSE(commands.ReadUniqueNumber(number));
  EXPECT_EQ(code, 42);
  EXPECT_EQ(version, 42);
  EXPECT_EQ(number, 42u);
}

TEST_F(CommandSetTest, IdentityByteOrders) {
  struct Case {
    Report reply;
    std::uint8_t code;
    std::int32_t version;
    std::uint32_t number;
  };
  // The version comes low byte first and the number high byte first: 02 01 gives 1 * 256 + 2 =
  // 258, and 00 00 01 02 gives 258 as well. The bytes FF FF must give 65535 and not -1, and 80 00
  // 00 00 must keep its top bit.
  const Case cases[] = {
      {MakeReport({0x1D, 0x30, 0x02, 0x01, 0x00, 0x00, 0x01, 0x02}), 0x30, 258, 258},
      {MakeReport({0x1D, 0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), 0x32, 65535, 4294967294u},
      {MakeReport({0x1D, 0x00, 0x00, 0x80, 0x80, 0x00, 0x00, 0x00}), 0x00, 32768, 0x80000000u},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(ToHex(k.reply));
    // Three replies, because each identity read makes its own request and nothing is kept from the
    // one before.
    device->replies = {k.reply, k.reply, k.reply};
    std::uint8_t code = 0;
    std::int32_t version = 0;
    std::uint32_t number = 0;
    ASSERT_TRUE(commands.ReadGroupCode(code));
    ASSERT_TRUE(commands.ReadFirmwareVersion(version));
    ASSERT_TRUE(commands.ReadUniqueNumber(number));
    EXPECT_EQ(code, k.code);
    EXPECT_EQ(version, k.version);
    EXPECT_EQ(number, k.number);
  }
}

TEST_F(CommandSetTest, ArrayReadsFillTheirPlace) {
  // The extra bytes after the expected ones must not spill over: LED_T stops at 50, and group 5
  // takes 1, 2, 3 into elements 12 to 14, the end of the array. Position 2 goes to row 1.
  device->replies = {MakeReport({0x06, 10, 20, 30, 40, 50, 60, 70}), MakeReport({0x56, 1, 2, 3, 4}),
                     MakeReport({0x86, 0, 127, 8, 8, 200, 9, 9})};
  ASSERT_TRUE(commands.ReadLedT());
  ASSERT_TRUE(commands.ReadRgb(5));
  ASSERT_TRUE(commands.ReadDigit(2));
  EXPECT_EQ(commands.TempLedLevels, (TempLedArray{10, 20, 30, 40, 50}));
  EXPECT_EQ(commands.RgbLevels, (RgbLedArray{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3}));
  EXPECT_EQ(commands.DigitColumns[1], (std::array<std::uint8_t, 5>{0, 127, 8, 8, 200}));
  EXPECT_EQ(commands.DigitColumns[0], (std::array<std::uint8_t, 5>{}));
}

TEST_F(CommandSetTest, FailedTransfersCostATryWithoutAnyWait) {
  // Send fails, then a receive fails, then all is well: three requests, success, no waits.
  device->send_results = {false, true, true};
  // Two replies serve three tries, because after a failed send nothing is received. The nullopt
  // belongs to the second try and the good report to the third.
  device->replies = {std::nullopt, MakeReport({0x06, 1, 2, 3, 4, 5})};
  EXPECT_TRUE(commands.ReadLedT());
  EXPECT_EQ(device->sent.size(), 3u);
  EXPECT_EQ(device->receive_calls, 2);
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(CommandSetTest, EepromWriteSleepsFiveMillisecondsAfterEverySuccessfulSend) {
  // Try 1: send fails (no pause); tries 2 and 3: wrong value echoed.
  device->send_results = {false, true, true};
  // The device echoes value 1 where 2 was written, so the check fails although both sends
  // succeeded.
  device->replies = {MakeReport({0x0E, 4, 1}), MakeReport({0x0E, 4, 1})};
  EXPECT_FALSE(commands.WriteEeprom(4, 2));
  // Two pauses for three tries: the pause depends on the send, not on whether the reply is right.
  const std::vector<FakeClock::Taken> expected = {{WaitKind::kSleep, 5}, {WaitKind::kSleep, 5}};
  EXPECT_EQ(clock.waits, expected);
  EXPECT_EQ(log.lines, std::vector<std::string>{"Ошибка записи EEPROM"});

  // A device that answers at once still gets its pause.
  clock.waits.clear();
  device->replies = {MakeReport({0x0E, 4, 2})};
  EXPECT_TRUE(commands.WriteEeprom(4, 2));
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kSleep, 5}}));
}

TEST_F(CommandSetTest, RebootOnlySends) {
  struct Case {
    std::deque<bool> send_results;
    // Failed sends are recorded too, so this counts tries and not deliveries.
    std::size_t sends;
  };
  // Sending stops at the first success and gives up after the third failure.
  const Case cases[] = {{{true}, 1}, {{false, true}, 2}, {{false, false, false}, 3}};
  for (const Case& k : cases) {
    device->sent.clear();
    device->send_results = k.send_results;
    commands.Reboot();
    ASSERT_EQ(device->sent.size(), k.sends);
    EXPECT_EQ(device->sent.back(), MakeReport({0xAA}));
  }
  // Counted over all rows: a reboot does not wait for an answer, and even three failed sends leave
  // no line in the log.
  EXPECT_EQ(device->receive_calls, 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_TRUE(clock.waits.empty());

  link.AttachedDevice = nullptr;
  // Without a device the reboot stays silent too, where the operations in the table would log
  // their failure line.
  commands.Reboot();
  EXPECT_TRUE(log.lines.empty());
}

// Groups run from 1 to 5 and positions from 1 to 3; the calls use the values just outside. Such a
// number is refused before anything reaches the link, and without a log line, so the returned
// false is the caller's only sign.
TEST_F(CommandSetTest, GroupsAndPositionsOutsideTheirRangeSendNothing) {
  EXPECT_FALSE(commands.ReadRgb(0));
  EXPECT_FALSE(commands.WriteRgb(6));
  EXPECT_FALSE(commands.ReadDigit(0));
  EXPECT_FALSE(commands.WriteDigit(4));
  EXPECT_TRUE(device->sent.empty());
  EXPECT_TRUE(log.lines.empty());
}

}  // namespace
}  // namespace kv318::configurator
