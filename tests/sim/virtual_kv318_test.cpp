/*
 * Checks the virtual board by itself, as a state machine fed with reports: SetFeature hands it a
 * request, GetFeature fetches the answer, and the tests then look at its memory, LEDs, digits,
 * flash and trace directly. Many tests start from KnownBoard, whose contents differ from place to
 * place so that a wrong index shows in the answer. Tables cover the single commands of each
 * firmware; the tests after them cover state kept across commands, page programming, leaving the
 * bus and injected faults. With no controller here, on_leave reports a departure and the test
 * itself calls SetOnBus to bring the board back.
 */
#include "sim/virtual_kv318.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "tests/support/reports.h"

namespace kv318::sim {
namespace {

using kv318::testing::MakeReport;

// One request, one read of the answer.
std::optional<Report> Exchange(VirtualKv318& board, const Report& request) {
  // An empty result stands for a failed send as well as a failed read. Callers that dereference it
  // directly count on the board answering.
  if (!board.SetFeature(request)) return std::nullopt;
  Report reply{};
  if (!board.GetFeature(reply)) return std::nullopt;
  return reply;
}

// The values tell byte orders and firmwares apart: application version 0x0102 goes out as 02 01,
// the unique number as 89 AB CD EF, and the bootloader's version 2 differs from the application's.
VirtualKv318::Settings KnownSettings(Firmware firmware) {
  VirtualKv318::Settings settings;
  settings.firmware = firmware;
  settings.application_version = 0x0102;
  settings.bootloader_version = 2;
  settings.unique_number = 0x89ABCDEF;
  return settings;
}

// A board with recognisable content everywhere.
VirtualKv318 KnownBoard(Firmware firmware) {
  VirtualKv318 board(KnownSettings(firmware));
  board.eeprom()[4] = 7;
  board.eeprom()[0x1B] = 30;
  board.temp_leds() = {1, 2, 3, 4, 5};
  // LED bytes count up from 0x10, three to a group, so group n starts at 0x10 + 3 * (n - 1): group
  // 5 answers 0x1C, 0x1D, 0x1E.
  std::iota(board.rgb_leds().begin(), board.rgb_leds().end(), std::uint8_t{0x10});
  board.digits() = {{{0x21, 0x22, 0x23, 0x24, 0x25},
                     {0x31, 0x32, 0x33, 0x34, 0x35},
                     {0x41, 0x42, 0x43, 0x44, 0x45}}};
  // Page 3 programmed, every other page erased.
  std::fill_n(board.flash().begin() + 3 * kPageSize, kPageSize, std::uint8_t{0x5A});
  return board;
}

struct CommandCase {
  const char* name;
  std::vector<std::uint8_t> request;  // from byte 1 on
  std::vector<std::uint8_t> reply;    // from byte 1 on
};

class ApplicationCommands : public ::testing::TestWithParam<CommandCase> {};

// Each case gets a fresh board, so a write in one can't reach the next. The application's restart,
// 0xAA, has no row in the table because it leaves without an answer to read; the Leaving tests
// cover it.
TEST_P(ApplicationCommands, AnswersAsTheConfiguratorExpects) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  const CommandCase& c = GetParam();
  const std::optional<Report> reply = Exchange(board, MakeReport(c.request));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ToHex(*reply), ToHex(MakeReport(c.reply)));
  EXPECT_EQ(board.firmware(), Firmware::kApplication);
  EXPECT_TRUE(board.OnBus());
}

// Where a test uses both directions, the write code is the read code with its two hex digits
// swapped: 0xE0 and 0x0E, 0x06 and 0x60, 0x96 and 0x69. LED group 5 reads as 0x56, and a write to
// group 3 is 0x63.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplicationCommands,
    ::testing::Values(
        // group code '0', version low byte first, unique number high byte first
        CommandCase{"Identify", {0x1D}, {0x1D, 0x30, 0x02, 0x01, 0x89, 0xAB, 0xCD, 0xEF}},
        CommandCase{"ReadEeprom", {0xE0, 0x04}, {0xE0, 0x04, 0x07}},
        CommandCase{"ReadEepromTempDelay", {0xE0, 0x1B}, {0xE0, 0x1B, 30}},
        CommandCase{"ReadEepromUnwritten", {0xE0, 0xFF}, {0xE0, 0xFF, 0xFF}},
        CommandCase{"WriteEeprom", {0x0E, 0x1B, 0x09}, {0x0E, 0x1B, 0x09}},
        CommandCase{"ReadLedT", {0x06}, {0x06, 1, 2, 3, 4, 5}},
        CommandCase{"WriteLedT", {0x60, 9, 8, 7, 6, 0xFF}, {0x60, 9, 8, 7, 6, 0xFF}},
        CommandCase{"ReadRgb1", {0x16}, {0x16, 0x10, 0x11, 0x12}},
        CommandCase{"ReadRgb2", {0x26}, {0x26, 0x13, 0x14, 0x15}},
        CommandCase{"ReadRgb5", {0x56}, {0x56, 0x1C, 0x1D, 0x1E}},
        CommandCase{"WriteRgb3", {0x63, 0xAA, 0xBB, 0xCC}, {0x63, 0xAA, 0xBB, 0xCC}},
        CommandCase{"ReadDigit1", {0x76}, {0x76, 0x21, 0x22, 0x23, 0x24, 0x25}},
        CommandCase{"ReadDigit3", {0x96}, {0x96, 0x41, 0x42, 0x43, 0x44, 0x45}},
        CommandCase{"WriteDigit2", {0x68, 1, 2, 3, 4, 127}, {0x68, 1, 2, 3, 4, 127}},
        // bootloader commands and unknown codes: all zero, so no echo check can pass
        CommandCase{"BootloaderErase", {0xF0, 0x01}, {}},
        CommandCase{"BootloaderStart", {0xA0}, {}}, CommandCase{"Unknown", {0x55, 1, 2, 3}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class BootloaderCommands : public ::testing::TestWithParam<CommandCase> {};

// The bus state isn't checked here: 0xA0 and 0xAA are answered and then take the board away, which
// BootloaderLeaving looks at.
TEST_P(BootloaderCommands, AnswersAsTheUpdaterExpects) {
  VirtualKv318 board = KnownBoard(Firmware::kBootloader);
  const CommandCase& c = GetParam();
  const std::optional<Report> reply = Exchange(board, MakeReport(c.request));
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ToHex(*reply), ToHex(MakeReport(c.reply)));
}

// Page numbers run from 0 to 223. A range that is reversed or ends past the last page is refused
// as a whole: no page passes and none is named as failed. A blank check of the whole flash goes on
// past page 3, the programmed one, and so reports 223 passed and 3 as the first failure. The two
// checks of a write compare the page with the still erased page buffer, which matches page 0 but
// not page 3.
INSTANTIATE_TEST_SUITE_P(
    Table, BootloaderCommands,
    ::testing::Values(
        CommandCase{"Identify", {0x1D}, {0x1D, 0x32, 0x02, 0x00, 0x89, 0xAB, 0xCD, 0xEF}},
        CommandCase{"ErasePage", {0xF0, 5}, {0xF0, 5, 1}},
        CommandCase{"ErasePageBeyondFlash", {0xF0, 224}, {0xF0, 224, 0}},
        // range replies: first, last, pages that passed, first page that failed (0xFF: none)
        CommandCase{"EraseAll", {0xF1, 0, 223}, {0xF1, 0, 223, 224, 0xFF}},
        CommandCase{"EraseOnePage", {0xF1, 7, 7}, {0xF1, 7, 7, 1, 0xFF}},
        CommandCase{"EraseReversedRange", {0xF1, 5, 4}, {0xF1, 5, 4, 0, 0xFF}},
        CommandCase{"EraseRangeBeyondFlash", {0xF1, 200, 230}, {0xF1, 200, 230, 0, 0xFF}},
        CommandCase{"BlankCheckErasedPage", {0xF2, 0}, {0xF2, 0, 1}},
        CommandCase{"BlankCheckProgrammedPage", {0xF2, 3}, {0xF2, 3, 0}},
        CommandCase{"BlankCheckPageBeyondFlash", {0xF2, 250}, {0xF2, 250, 0}},
        CommandCase{"BlankCheckAll", {0xF3, 0, 223}, {0xF3, 0, 223, 223, 3}},
        CommandCase{"BlankCheckErasedRange", {0xF3, 4, 10}, {0xF3, 4, 10, 7, 0xFF}},
        CommandCase{"FillBuffer", {0xB0, 8, 1, 2, 3, 4}, {0xB0, 8, 1, 2, 3, 4}},
        CommandCase{"ConvertBuffer", {0xBD}, {0xBD, 1}},
        CommandCase{"InitProgramming", {0xC0, 0}, {0xC0, 0, 1}},
        CommandCase{"InitProgrammingOtherArgument", {0xC0, 7}, {0xC0, 7, 1}},
        // the erased page buffer programmed onto an erased page changes nothing: status 1
        CommandCase{"WritePage", {0xF4, 10}, {0xF4, 10, 1}},
        CommandCase{"WritePageBeyondFlash", {0xF4, 224}, {0xF4, 224, 0}},
        CommandCase{"CheckWriteMatches", {0xF5, 0}, {0xF5, 0, 1}},
        CommandCase{"CheckWriteDiffers", {0xF5, 3}, {0xF5, 3, 0}},
        CommandCase{"StartApplication", {0xA0}, {0xA0, 1}},
        CommandCase{"Restart", {0xAA}, {0xAA, 1}}, CommandCase{"ApplicationReadLedT", {0x06}, {}},
        CommandCase{"Unknown", {0x00}, {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ApplicationState, WritesAreKeptAndReadBack) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  ASSERT_TRUE(Exchange(board, MakeReport({0x0E, 0x05, 0x42})));
  ASSERT_TRUE(Exchange(board, MakeReport({0x60, 11, 12, 13, 14, 15})));
  // Code 0x64 is LED group 4, bytes 9 to 11 of the array. Byte 12 belongs to group 5 and shows
  // whether the write ran over.
  ASSERT_TRUE(Exchange(board, MakeReport({0x64, 0xA1, 0xA2, 0xA3})));
  ASSERT_TRUE(Exchange(board, MakeReport({0x69, 5, 6, 7, 8, 9})));

  EXPECT_EQ(board.eeprom()[5], 0x42);
  EXPECT_EQ(board.temp_leds(), (std::array<std::uint8_t, 5>{11, 12, 13, 14, 15}));
  EXPECT_EQ(board.rgb_leds()[9], 0xA1);
  EXPECT_EQ(board.rgb_leds()[11], 0xA3);
  EXPECT_EQ(board.rgb_leds()[12], 0x1C);  // group 5 untouched
  EXPECT_EQ(board.digits()[2], (std::array<std::uint8_t, 5>{5, 6, 7, 8, 9}));
  EXPECT_EQ(board.digits()[1][0], 0x31);

  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xE0, 0x05}))),
            ToHex(MakeReport({0xE0, 0x05, 0x42})));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0x46}))),
            ToHex(MakeReport({0x46, 0xA1, 0xA2, 0xA3})));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0x96}))), ToHex(MakeReport({0x96, 5, 6, 7, 8, 9})));
}

TEST(Replies, NoAnswerPendingFailsAndAnAnswerCanBeReadAgain) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply)) << "nothing asked yet";

  ASSERT_TRUE(board.SetFeature(MakeReport({0x06})));
  Report first{}, second{};
  ASSERT_TRUE(board.GetFeature(first));
  ASSERT_TRUE(board.GetFeature(second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(first[1], 0x06);
}

TEST(Replies, VersionAndUniqueNumberFollowTheSettings) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  board.settings().bootloader_version = 0x0200;
  board.settings().unique_number = 0xFFFFFFFE;
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0x1D}))),
            ToHex(MakeReport({0x1D, 0x32, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFE})));
}

// With application_version_at, the application reports what its flash holds there, so that an
// update changes it; the bootloader keeps its own version.
TEST(Replies, TheApplicationsVersionCanComeFromItsFlash) {
  VirtualKv318 board(KnownSettings(Firmware::kApplication));
  board.settings().application_version_at = 16;
  // Low byte first, as in the answer: 0x34 at 16 and 0x12 at 17 make version 0x1234, which differs
  // from the 0x0102 in the settings.
  board.flash()[16] = 0x34;
  board.flash()[17] = 0x12;
  const Report reply = *Exchange(board, MakeReport({0x1D}));
  EXPECT_EQ(reply[3], 0x34);
  EXPECT_EQ(reply[4], 0x12);
  board.SetFirmware(Firmware::kBootloader);
  // Leaving and rejoining the bus gives a fresh start as the bootloader. Its version has the low
  // byte 2, so a 0x34 from the flash would show.
  board.SetOnBus(false);
  board.SetOnBus(true);
  EXPECT_EQ((*Exchange(board, MakeReport({0x1D})))[3], board.settings().bootloader_version & 0xFF);
}

// --- flash -----------------------------------------------------------------------------------

std::vector<std::uint8_t> Pattern(int seed) {
  std::vector<std::uint8_t> page(kPageSize);
  // The cast keeps the low 8 bits. Since 7 is odd, the 256 bytes of a page all differ, so a
  // misplaced fill is noticed; the seed shifts the sequence, giving a first byte of 14 for seed 1
  // and 27 for seed 2.
  for (int i = 0; i < kPageSize; ++i) page[i] = static_cast<std::uint8_t>(i * 7 + seed * 13 + 1);
  return page;
}

// The updater's way of programming a page: 64 fills of 4 bytes, optionally a conversion, a write.
bool ProgramPage(VirtualKv318& board, int page, const std::vector<std::uint8_t>& data,
                 bool convert = false, std::uint8_t command = 0xF4) {
  // The data must hold a full page. Offsets run from 0 to 252 and so fit the one address byte of
  // the fill request.
  for (int offset = 0; offset < kPageSize; offset += 4) {
    const auto reply =
        Exchange(board, MakeReport({0xB0, static_cast<std::uint8_t>(offset), data[offset],
                                    data[offset + 1], data[offset + 2], data[offset + 3]}));
    if (!reply) return false;
  }
  if (convert && !Exchange(board, MakeReport({0xBD}))) return false;
  // The answer repeats code and page, then gives the status in byte 3. With 0xF5 as the command
  // the page is compared with the buffer instead of written, so true then means that it matches.
  const auto reply = Exchange(board, MakeReport({command, static_cast<std::uint8_t>(page)}));
  return reply && (*reply)[3] == 1;
}

std::vector<std::uint8_t> FlashPage(VirtualKv318& board, int page) {
  return {board.flash().begin() + page * kPageSize, board.flash().begin() + (page + 1) * kPageSize};
}

TEST(Flash, EraseProgramVerify) {
  VirtualKv318 board = KnownBoard(Firmware::kBootloader);
  ASSERT_EQ((*Exchange(board, MakeReport({0xF0, 3})))[3], 1);
  EXPECT_EQ(FlashPage(board, 3), std::vector<std::uint8_t>(kPageSize, 0xFF));
  EXPECT_EQ((*Exchange(board, MakeReport({0xF2, 3})))[3], 1);

  ASSERT_TRUE(ProgramPage(board, 3, Pattern(1)));
  EXPECT_EQ(FlashPage(board, 3), Pattern(1));
  // The page buffer survives the write, so the check has Pattern(1) to compare with without new
  // fills.
  EXPECT_EQ((*Exchange(board, MakeReport({0xF5, 3})))[3], 1);
  EXPECT_EQ((*Exchange(board, MakeReport({0xF2, 3})))[3], 0);
  EXPECT_EQ(FlashPage(board, 4), std::vector<std::uint8_t>(kPageSize, 0xFF)) << "neighbour";
}

TEST(Flash, WritingWithoutEraseLeavesTheAndOfOldAndNew) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  ASSERT_TRUE(ProgramPage(board, 9, Pattern(1)));
  // Programming can only clear bits; setting them takes an erase. The first byte shows it: 14 and
  // 27 leave 10. The write still reports success, so it takes the check after it to tell that the
  // page is wrong.
  ASSERT_TRUE(ProgramPage(board, 9, Pattern(2)));  // no erase in between
  std::vector<std::uint8_t> expected(kPageSize);
  for (int i = 0; i < kPageSize; ++i) expected[i] = Pattern(1)[i] & Pattern(2)[i];
  EXPECT_EQ(FlashPage(board, 9), expected);
  // Guards the last check: if the mixture equalled the second pattern, a match there would be
  // right.
  ASSERT_NE(expected, Pattern(2));
  EXPECT_EQ((*Exchange(board, MakeReport({0xF5, 9})))[3], 0) << "the check sees the wrong content";
}

TEST(Flash, EraseRangeErasesOnlyThatRange) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  board.flash().fill(0x00);
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF1, 2, 4}))),
            ToHex(MakeReport({0xF1, 2, 4, 3, 0xFF})));
  for (int page = 0; page < kPageCount; ++page) {
    const bool erased = page >= 2 && page <= 4;
    EXPECT_EQ(FlashPage(board, page), std::vector<std::uint8_t>(kPageSize, erased ? 0xFF : 0x00))
        << "page " << page;
  }
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF3, 0, 223}))),
            ToHex(MakeReport({0xF3, 0, 223, 3, 0})));
}

TEST(Flash, InitProgrammingEmptiesThePageBuffer) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  ASSERT_TRUE(Exchange(board, MakeReport({0xB0, 0, 1, 2, 3, 4})));
  EXPECT_EQ(board.page_buffer()[2], 3);
  ASSERT_TRUE(Exchange(board, MakeReport({0xC0, 0})));
  EXPECT_EQ(board.page_buffer()[2], 0xFF);
}

TEST(Flash, CbinPagesAreConvertedByTheBootloader) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  std::vector<std::uint8_t> bin = Pattern(1);
  const std::vector<std::uint8_t> tail = Pattern(2);
  bin.insert(bin.end(), tail.begin(), tail.begin() + 100);  // page 1 only partly filled
  // The 356 bytes of input are rounded up to two whole pages, since the bootloader is given and
  // converts whole pages.
  const std::vector<std::uint8_t> cbin = MakeCbin(bin);
  ASSERT_EQ(cbin.size(), 2u * kPageSize);

  ASSERT_TRUE(Exchange(board, MakeReport({0xC0, 0})));
  for (int page = 0; page < 2; ++page) {
    const std::vector<std::uint8_t> data(cbin.begin() + page * kPageSize,
                                         cbin.begin() + (page + 1) * kPageSize);
    ASSERT_TRUE(ProgramPage(board, page, data, /*convert=*/true));
  }
  std::vector<std::uint8_t> padded = bin;
  padded.resize(2 * kPageSize, 0xFF);
  EXPECT_EQ(FlashPage(board, 0), std::vector<std::uint8_t>(padded.begin(), padded.begin() + 256));
  EXPECT_EQ(FlashPage(board, 1), std::vector<std::uint8_t>(padded.begin() + 256, padded.end()));

  // The verification pass converts again and compares.
  ASSERT_TRUE(Exchange(board, MakeReport({0xC0, 0})));
  // Page 1 is verified without page 0 going first, so a page's conversion must not depend on the
  // one before it.
  const std::vector<std::uint8_t> page1(cbin.begin() + kPageSize, cbin.end());
  EXPECT_TRUE(ProgramPage(board, 1, page1, /*convert=*/true, /*command=*/0xF5));
  // Unconverted, the same page does not verify.
  EXPECT_FALSE(ProgramPage(board, 1, page1, /*convert=*/false, /*command=*/0xF5));
}

// --- leaving the bus -------------------------------------------------------------------------

struct Left {
  Firmware next;
  // True when an injected unplug took the board away, so it stays off; false for a restart, after
  // which it is due to return.
  bool unplugged;
};

class Leaving : public ::testing::Test {
 protected:
  void Watch(VirtualKv318& board) {
    // The callback keeps a pointer to the fixture, which outlives the boards because they are
    // locals of the test bodies. Departures pile up in left, so its size also shows a double
    // report.
    board.on_leave = [this](Firmware next, bool unplugged) { left.push_back({next, unplugged}); };
  }
  std::vector<Left> left;
};

TEST_F(Leaving, ApplicationRestartLeavesRightAfterTheSetFeature) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  Watch(board);
  // The application gives no answer to a restart. on_leave has run by the time SetFeature returns,
  // and the board already carries the next firmware and product name while it is off the bus.
  EXPECT_TRUE(board.SetFeature(MakeReport({0xAA})));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].next, Firmware::kBootloader);
  EXPECT_FALSE(left[0].unplugged);
  EXPECT_FALSE(board.OnBus());
  EXPECT_EQ(board.firmware(), Firmware::kBootloader);
  EXPECT_EQ(board.ProductName(), "KV318 Bootloader");

  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply));
  EXPECT_FALSE(board.SetFeature(MakeReport({0x1D})));

  // Plays the controller's part. Coming back is not a departure, so left stays at one entry.
  board.SetOnBus(true);
  EXPECT_FALSE(board.GetFeature(reply)) << "a fresh start has no answer pending";
  EXPECT_EQ((*Exchange(board, MakeReport({0x1D})))[2], 0x32);
  EXPECT_EQ(left.size(), 1u);
}

struct BootLeaveCase {
  std::uint8_t code;
  Firmware next;
  const char* product;
};

// Leaving already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base.
class BootloaderLeaving : public Leaving, public ::testing::WithParamInterface<BootLeaveCase> {};

TEST_P(BootloaderLeaving, LeavesOnceTheAnswerHasBeenRead) {
  VirtualKv318 board = KnownBoard(Firmware::kBootloader);
  Watch(board);
  // The first read is made to fail, which separates asking from reading: the board must stay until
  // a read succeeds, so that a caller can try again.
  board.faults().fail_receives = 1;
  ASSERT_TRUE(board.SetFeature(MakeReport({GetParam().code})));
  EXPECT_TRUE(left.empty());
  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply));
  EXPECT_TRUE(left.empty()) << "an answer not read does not make it leave";
  EXPECT_TRUE(board.OnBus());

  ASSERT_TRUE(board.GetFeature(reply));
  EXPECT_EQ(ToHex(reply), ToHex(MakeReport({GetParam().code, 1})));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].next, GetParam().next);
  EXPECT_FALSE(left[0].unplugged);
  EXPECT_FALSE(board.OnBus());
  EXPECT_EQ(board.ProductName(), GetParam().product);
  board.SetOnBus(true);
  EXPECT_EQ((*Exchange(board, MakeReport({0x1D})))[2],
            GetParam().next == Firmware::kApplication ? 0x30 : 0x32);
}

INSTANTIATE_TEST_SUITE_P(Table, BootloaderLeaving,
                         ::testing::Values(BootLeaveCase{0xA0, Firmware::kApplication, "KV318"},
                                           BootLeaveCase{0xAA, Firmware::kBootloader,
                                                         "KV318 Bootloader"}));

TEST_F(Leaving, RestartEmptiesThePageBufferButKeepsFlashAndMemory) {
  VirtualKv318 board = KnownBoard(Firmware::kBootloader);
  Watch(board);
  ASSERT_TRUE(Exchange(board, MakeReport({0xB0, 0, 1, 2, 3, 4})));
  // Exchange also reads the answer, which is what makes the board leave; without that read there
  // would be no restart.
  ASSERT_TRUE(Exchange(board, MakeReport({0xAA})));
  board.SetOnBus(true);
  EXPECT_EQ(board.page_buffer()[0], 0xFF);
  EXPECT_EQ(board.flash()[3 * kPageSize], 0x5A);
  EXPECT_EQ(board.eeprom()[4], 7);
}

// --- faults ----------------------------------------------------------------------------------

TEST(Faults, FailedSendsNeverReachTheFirmware) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  // Each failed send uses up one; at 0 transfers work again. The firmware doesn't see the failed
  // ones, so cell 4 keeps its 7 and no answer is pending.
  board.faults().fail_sends = 2;
  EXPECT_FALSE(board.SetFeature(MakeReport({0x0E, 0x04, 0x63})));
  EXPECT_FALSE(board.SetFeature(MakeReport({0x0E, 0x04, 0x63})));
  EXPECT_EQ(board.eeprom()[4], 7);
  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply));
  EXPECT_TRUE(board.SetFeature(MakeReport({0x0E, 0x04, 0x63})));
  EXPECT_EQ(board.eeprom()[4], 0x63);
  EXPECT_EQ(board.faults().fail_sends, 0);
}

TEST(Faults, FailedReceivesKeepTheAnswer) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  board.faults().fail_receives = 1;
  ASSERT_TRUE(board.SetFeature(MakeReport({0x06})));
  Report reply{};
  // A filler that the expected answer does not contain, so that a failing read that touched the
  // buffer would show.
  reply.fill(0xEE);
  EXPECT_FALSE(board.GetFeature(reply));
  EXPECT_EQ(reply[1], 0xEE) << "a failed receive leaves the buffer alone";
  ASSERT_TRUE(board.GetFeature(reply));
  EXPECT_EQ(ToHex(reply), ToHex(MakeReport({0x06, 1, 2, 3, 4, 5})));
}

struct CorruptionCase {
  const char* name;
  int Faults::*counter;
  int corrupted_byte;
};

class Corruption : public ::testing::TestWithParam<CorruptionCase> {};

TEST_P(Corruption, SpoilsOneByteOfTheNextNReplies) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  board.faults().*(GetParam().counter) = 2;
  const Report good = MakeReport({0x16, 0x10, 0x11, 0x12});
  for (int i = 0; i < 2; ++i) {
    const auto reply = Exchange(board, MakeReport({0x16}));
    ASSERT_TRUE(reply);
    for (int b = 0; b < static_cast<int>(kReportSize); ++b) {
      if (b == GetParam().corrupted_byte)
        EXPECT_NE((*reply)[b], good[b]);
      else
        EXPECT_EQ((*reply)[b], good[b]) << "byte " << b;
    }
  }
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0x16}))), ToHex(good));
}

INSTANTIATE_TEST_SUITE_P(Table, Corruption,
                         ::testing::Values(CorruptionCase{"WrongEcho", &Faults::wrong_echo, 1},
                                           CorruptionCase{"WrongValue", &Faults::wrong_value, 2}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Faults, SilentRequestsAreSwallowed) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  // Needed so that an answer is pending: without it, the failing read below would prove nothing
  // about the old one.
  ASSERT_TRUE(Exchange(board, MakeReport({0x06})));
  board.faults().silent = 1;
  EXPECT_TRUE(board.SetFeature(MakeReport({0x0E, 0x04, 0x63})));
  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply)) << "the earlier answer is gone as well";
  EXPECT_EQ(board.eeprom()[4], 7);
  EXPECT_TRUE(Exchange(board, MakeReport({0x0E, 0x04, 0x63})));
  EXPECT_EQ(board.eeprom()[4], 0x63);
}

// Faults picked by request number land on those requests only, counted from the next one.
TEST(Faults, PickedRequestsAreSwallowedOrSpoiled) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  // Requests count from 0: the first read is swallowed, the second answered, the write swallowed
  // and the third read, number 3, spoiled.
  board.faults().silent_at = {0, 2};
  board.faults().wrong_value_at = {3};
  const Report read_cell_4 = MakeReport({0xE0, 0x04});
  EXPECT_FALSE(Exchange(board, read_cell_4)) << "request 0 is swallowed";
  EXPECT_EQ(ToHex(*Exchange(board, read_cell_4)), ToHex(MakeReport({0xE0, 0x04, 7})));
  EXPECT_TRUE(board.SetFeature(MakeReport({0x0E, 0x04, 0x63})));
  Report reply{};
  EXPECT_FALSE(board.GetFeature(reply)) << "request 2 is swallowed";
  EXPECT_EQ(board.eeprom()[4], 7) << "and has no effect";
  ASSERT_TRUE(board.SetFeature(read_cell_4));
  for (int read = 0; read < 2; ++read) {
    ASSERT_TRUE(board.GetFeature(reply));
    // Byte 2 comes back with all its bits flipped, 0x04 as 0xFB, while the cell's value 7 stays
    // right. The second read gives the same bytes because the spoiling belongs to the request's
    // answer, not to each read.
    EXPECT_EQ(ToHex(reply), ToHex(MakeReport({0xE0, 0xFB, 7})))
        << "request 3's answer, read " << read;
  }
  EXPECT_TRUE(board.faults().silent_at.empty());
  EXPECT_TRUE(board.faults().wrong_value_at.empty());
  EXPECT_EQ(ToHex(*Exchange(board, read_cell_4)), ToHex(MakeReport({0xE0, 0x04, 7})));
}

TEST(Faults, PagesFailingErase) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  board.flash()[7 * kPageSize] = 0x00;
  board.faults().erase_fails = {7, 100};
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF0, 7}))), ToHex(MakeReport({0xF0, 7, 0})));
  EXPECT_EQ(board.flash()[7 * kPageSize], 0x00) << "a failing erase leaves the page as it was";
  // The range goes on past a failing page: 224 less pages 7 and 100 gives 222, with 7 as the first
  // failure.
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF1, 0, 223}))),
            ToHex(MakeReport({0xF1, 0, 223, 222, 7})));
  // Page 100 is blank yet its check fails; so does page 7's.
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF2, 100}))), ToHex(MakeReport({0xF2, 100, 0})));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF3, 8, 223}))),
            ToHex(MakeReport({0xF3, 8, 223, 215, 100})));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF2, 8}))), ToHex(MakeReport({0xF2, 8, 1})));
}

TEST(Faults, PagesFailingWriteAndVerify) {
  VirtualKv318 board(KnownSettings(Firmware::kBootloader));
  // A failing write reports 0 and leaves the page erased; a failing verify leaves a correct page
  // and spoils only the check's status. Page 5 is the unaffected comparison.
  board.faults().write_fails = {2};
  board.faults().verify_fails = {4};
  EXPECT_FALSE(ProgramPage(board, 2, Pattern(1)));
  EXPECT_EQ(FlashPage(board, 2), std::vector<std::uint8_t>(kPageSize, 0xFF));
  ASSERT_TRUE(ProgramPage(board, 4, Pattern(1)));
  EXPECT_EQ(FlashPage(board, 4), Pattern(1));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF5, 4}))), ToHex(MakeReport({0xF5, 4, 0})));
  ASSERT_TRUE(ProgramPage(board, 5, Pattern(1)));
  EXPECT_EQ(ToHex(*Exchange(board, MakeReport({0xF5, 5}))), ToHex(MakeReport({0xF5, 5, 1})));
}

class UnplugAfter : public Leaving {};

TEST_F(UnplugAfter, LeavesAfterTheNthTransferAndStaysAway) {
  VirtualKv318 board = KnownBoard(Firmware::kBootloader);
  Watch(board);
  // Sends and reads both count. The third transfer, a send, still succeeds; then the board is gone
  // and its answer can't be read. The counter ends at -1, which means no unplug is pending, where
  // 0 would mean the next transfer.
  board.faults().unplug_after = 3;
  Report reply{};
  EXPECT_TRUE(board.SetFeature(MakeReport({0x1D})));
  EXPECT_TRUE(board.GetFeature(reply));
  EXPECT_TRUE(left.empty());
  EXPECT_TRUE(board.SetFeature(MakeReport({0x1D})));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].unplugged);
  EXPECT_EQ(left[0].next, Firmware::kBootloader);
  EXPECT_EQ(board.firmware(), Firmware::kBootloader);
  EXPECT_FALSE(board.GetFeature(reply));
  EXPECT_EQ(board.faults().unplug_after, -1);
}

TEST_F(UnplugAfter, ZeroMeansTheNextTransferFindsItGone) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  Watch(board);
  board.faults().unplug_after = 0;
  // The board leaves within this transfer, before the request has any effect: cell 4 keeps its 7.
  EXPECT_FALSE(board.SetFeature(MakeReport({0x0E, 4, 0x63})));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].unplugged);
  EXPECT_EQ(board.eeprom()[4], 7);
}

TEST_F(UnplugAfter, WinsOverARestartInTheSameTransfer) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  Watch(board);
  // The restart request is also the last transfer allowed, so two reasons to leave meet. Only one
  // departure may be reported, and it has to be the unplug, because a restart would mean that the
  // board is coming back.
  board.faults().unplug_after = 1;
  EXPECT_TRUE(board.SetFeature(MakeReport({0xAA})));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].unplugged);
}

TEST(Trace, RecordsEveryTransferInOrder) {
  VirtualKv318 board = KnownBoard(Firmware::kApplication);
  // A failed send is recorded too, with the request it carried, and so is the read made after the
  // board left the bus.
  board.faults().fail_sends = 1;
  Report reply{};
  EXPECT_FALSE(board.SetFeature(MakeReport({0x06})));
  EXPECT_TRUE(board.SetFeature(MakeReport({0x06})));
  EXPECT_TRUE(board.GetFeature(reply));
  board.SetOnBus(false);
  EXPECT_FALSE(board.GetFeature(reply));

  const auto& trace = board.trace();
  ASSERT_EQ(trace.size(), 4u);
  EXPECT_TRUE(trace[0].set_feature);
  EXPECT_FALSE(trace[0].ok);
  EXPECT_EQ(trace[0].report, MakeReport({0x06}));
  EXPECT_TRUE(trace[1].set_feature);
  EXPECT_TRUE(trace[1].ok);
  EXPECT_FALSE(trace[2].set_feature);
  EXPECT_TRUE(trace[2].ok);
  EXPECT_EQ(trace[2].report, MakeReport({0x06, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(trace[3].ok);
  for (std::size_t i = 1; i < trace.size(); ++i) EXPECT_LE(trace[i - 1].at, trace[i].at);
}

// Long runs switch the board's trace off, so that it does not grow with every transfer.
TEST(VirtualDeviceTrace, RecordsOnlyWhileSwitchedOn) {
  sim::VirtualKv318 board(sim::VirtualKv318::Settings{});
  const Report identify = MakeReport({0x1D});
  Report reply{};
  // The board still answers while the trace is off. The two entries found at the end are those of
  // the second exchange, so nothing from before is added later.
  board.SetTraceEnabled(false);
  ASSERT_TRUE(board.SetFeature(identify));
  ASSERT_TRUE(board.GetFeature(reply));
  EXPECT_TRUE(board.trace().empty());
  board.SetTraceEnabled(true);
  ASSERT_TRUE(board.SetFeature(identify));
  ASSERT_TRUE(board.GetFeature(reply));
  ASSERT_EQ(board.trace().size(), 2u);
  EXPECT_TRUE(board.trace()[0].set_feature);
  EXPECT_EQ(board.trace()[1].report, reply);
}

}  // namespace
}  // namespace kv318::sim
