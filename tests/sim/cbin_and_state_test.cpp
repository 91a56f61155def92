/*
 * Checks two things about the simulated board: the page scrambling behind .cbin images, and the
 * text file that keeps a board's state between runs. The conversion tests take pages through
 * UnconvertPage and ConvertPage and compare bytes. The state tests share a fixture that gives each
 * test its own temporary folder: Busy builds a populated board, SaveState writes it, and a second
 * board loads the file. The damage tests at the end edit that saved text one way at a time and
 * expect the load to be refused, so their search strings depend on the values set in Busy.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/virtual_kv318.h"

namespace kv318::sim {
namespace {

// The sequence of mt19937 is fixed by the standard, so a given seed yields the same bytes on each
// run and a failing seed can be replayed. The cast keeps the low 8 bits of each 32-bit output.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

TEST(Cbin, ConversionIsReversibleAndChangesThePage) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    const std::vector<std::uint8_t> original = RandomBytes(kPageSize, seed);
    std::vector<std::uint8_t> page = original;
    UnconvertPage(page.data());
    EXPECT_NE(page, original);
    ConvertPage(page.data());
    EXPECT_EQ(page, original) << "seed " << seed;

    // The page equals the original again at this point, so the same bytes now go through the pair
    // in the opposite order. Each function must undo the other whichever runs first.
    ConvertPage(page.data());
    EXPECT_NE(page, original);
    UnconvertPage(page.data());
    EXPECT_EQ(page, original) << "seed " << seed;
  }
}

// .cbin files made by one build must load on the next: pin the documented conversion.
TEST(Cbin, KnownAnswer) {
  // With an all-zero page the result shows the key stream itself, rotated left by 3: key 0x02
  // becomes 0x10 and key 0x23 becomes 0x19. Position moves as well: flash byte i lands at (i + 37)
  // mod 256, so byte 219 wraps round to index 0.
  std::vector<std::uint8_t> page(kPageSize, 0x00);
  UnconvertPage(page.data());
  EXPECT_EQ(page[37], 0xDA);  // flash byte 0: rotl(0x00 ^ 0x5B, 3)
  EXPECT_EQ(page[38], 0x10);  // flash byte 1: key 0x02
  EXPECT_EQ(page[0], 0x19);   // flash byte 219: key 0x38 ^ 0x1B = 0x23
}

TEST(Cbin, UniformPagesDoNotStayUniform) {
  for (std::uint8_t fill : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
    std::vector<std::uint8_t> page(kPageSize, fill);
    UnconvertPage(page.data());
    EXPECT_NE(std::count(page.begin(), page.end(), fill), kPageSize);
  }
}

TEST(Cbin, MakeCbinPadsToWholePagesAndConvertsBack) {
  struct Case {
    std::size_t bin_size;
    std::size_t cbin_size;
  };
  // Sizes sit on either side of the page boundary: 1 byte is padded to 256, 257 bytes to 512, and
  // an empty input stays empty. 60000 bytes is more than the flash holds, so the result stops at
  // kFlashSize and the rest is dropped.
  for (const Case c : {Case{0, 0}, Case{1, 256}, Case{256, 256}, Case{257, 512},
                       Case{kFlashSize, kFlashSize}, Case{60000, kFlashSize}}) {
    const std::vector<std::uint8_t> bin = RandomBytes(c.bin_size, 7);
    std::vector<std::uint8_t> cbin = MakeCbin(bin);
    ASSERT_EQ(cbin.size(), c.cbin_size) << "bin of " << c.bin_size;
    for (std::size_t p = 0; p < cbin.size() / kPageSize; ++p) ConvertPage(&cbin[p * kPageSize]);
    for (std::size_t i = 0; i < cbin.size(); ++i) {
      // Past the end of the input the padding must read 0xFF once converted back, so the fill has
      // to be added before the page is scrambled, not after.
      const std::uint8_t expected = i < bin.size() ? bin[i] : std::uint8_t{0xFF};
      ASSERT_EQ(cbin[i], expected) << "bin of " << c.bin_size << ", byte " << i;
    }
  }
}

// --- state file ------------------------------------------------------------------------------

class StateFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name of its own rather than one made from the test's name: the names of parameterised
    // tests hold a '/', which would make a folder inside a folder that TearDown leaves behind.
    std::string pattern = (std::filesystem::temp_directory_path() / "kv318-sim-state-XXXXXX");
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and the real folder
    // name can be taken from pattern only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "board.state").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Gives the same board on each call, because the seeds are fixed. The table of damages searches
  // the saved text for some of these values, such as "bootloader_version 7" and "temp_leds 01", so
  // a change here must be carried over there.
  static VirtualKv318 Busy() {
    VirtualKv318::Settings settings;
    settings.firmware = Firmware::kBootloader;
    settings.application_version = 0x0304;
    settings.bootloader_version = 7;
    settings.unique_number = 0xFEDCBA98;
    VirtualKv318 board(settings);
    const auto flash = RandomBytes(kFlashSize, 3);
    std::copy(flash.begin(), flash.end(), board.flash().begin());
    const auto eeprom = RandomBytes(256, 4);
    std::copy(eeprom.begin(), eeprom.end(), board.eeprom().begin());
    board.temp_leds() = {1, 2, 3, 4, 250};
    board.rgb_leds()[14] = 0x99;
    board.digits()[2][4] = 0x7F;
    return board;
  }

  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  void Write(const std::string& text) const {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out << text;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(StateFile, RoundTrip) {
  VirtualKv318 saved = Busy();
  ASSERT_TRUE(saved.SaveState(path_));
  // A default-constructed directory_iterator is the end marker, so this counts what the folder
  // holds. Only board.state may remain.
  const auto entries = std::distance(std::filesystem::directory_iterator(dir_), {});
  EXPECT_EQ(entries, 1) << "the temporary file is left behind";

  VirtualKv318 loaded{VirtualKv318::Settings{}};
  ASSERT_TRUE(loaded.LoadState(path_));
  EXPECT_EQ(loaded.firmware(), Firmware::kBootloader);
  EXPECT_EQ(loaded.settings().application_version, 0x0304);
  EXPECT_EQ(loaded.settings().bootloader_version, 7);
  EXPECT_EQ(loaded.settings().unique_number, 0xFEDCBA98u);
  EXPECT_EQ(loaded.flash(), saved.flash());
  EXPECT_EQ(loaded.eeprom(), saved.eeprom());
  EXPECT_EQ(loaded.temp_leds(), saved.temp_leds());
  EXPECT_EQ(loaded.rgb_leds(), saved.rgb_leds());
  EXPECT_EQ(loaded.digits(), saved.digits());

  // And the loaded board answers with what it loaded.
  ASSERT_TRUE(loaded.SetFeature(Report{0, 0x1D}));
  Report reply{};
  ASSERT_TRUE(loaded.GetFeature(reply));
  // The last four bytes are the unique number, high byte first.
  EXPECT_EQ(ToHex(reply), "001d320700fedcba98");
}

TEST_F(StateFile, MissingFileOrUnwritablePathGivesFalse) {
  VirtualKv318 board = Busy();
  EXPECT_FALSE(board.LoadState((dir_ / "none").string()));
  // The parent folder does not exist, so no file can be created there.
  EXPECT_FALSE(board.SaveState((dir_ / "no-such-dir" / "board.state").string()));
  EXPECT_FALSE(board.SaveState(dir_.string())) << "a directory is in the way";
}

// In a shared folder another user may plant symbolic links where the state is written; saving
// must replace the state file itself and leave whatever the links point at alone.
TEST_F(StateFile, SavingNeverWritesThroughAPlantedLink) {
  struct Case {
    const char* what;
    std::string link;
  };
  for (const Case& c : {Case{"temporary name", path_ + ".tmp"}, Case{"state file", path_}}) {
    SCOPED_TRACE(c.what);
    const std::filesystem::path victim = dir_ / "victim";
    {
      std::ofstream out(victim, std::ios::binary | std::ios::trunc);
      out << "someone else's file";
    }
    // Removing a symbolic link deletes the link and not its target, and removing a missing path is
    // no error. Both names must be free here, since create_symlink fails on an existing one and
    // the second round finds the state file saved by the first.
    std::filesystem::remove(path_);
    std::filesystem::remove(c.link);
    std::filesystem::create_symlink(victim, c.link);

    VirtualKv318 saved = Busy();
    ASSERT_TRUE(saved.SaveState(path_));
    std::ifstream in(victim, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_TRUE(text.str() == "someone else's file") << "the linked file was written to";
    // is_symlink looks at the path itself without following it, so this shows that the link was
    // replaced by a regular file.
    EXPECT_FALSE(std::filesystem::is_symlink(path_));
    VirtualKv318 loaded{VirtualKv318::Settings{}};
    ASSERT_TRUE(loaded.LoadState(path_));
    EXPECT_EQ(loaded.flash(), saved.flash());
    std::filesystem::remove(c.link);
  }
}

// One way to spoil a saved state: apply takes the good text and returns the bad one. The name
// becomes part of the test's name, so it must be unique and made of letters and digits.
struct Damage {
  const char* name;
  std::function<std::string(const std::string&)> apply;
};

// The first `from` replaced by `to`.
std::function<std::string(const std::string&)> Replace(const std::string& from,
                                                       const std::string& to) {
  // The strings are captured by copy because the returned function outlives the arguments. Text
  // without a match comes back unchanged, which the test's ASSERT_NE reports.
  return [from, to](std::string text) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
}

// The line that begins with `prefix` left out.
std::function<std::string(const std::string&)> DropLine(const std::string& prefix) {
  return [prefix](const std::string& text) {
    const auto at = text.find(prefix);
    // Joins what precedes the match to what follows that line's newline. For "a\ndigits x\nb\n"
    // and the prefix "digits ", the match is at 2 and the newline at 10, leaving "a\nb\n".
    return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
  };
}

class CorruptStateFile : public StateFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(CorruptStateFile, IsRefusedAndChangesNothing) {
  // TearDown removes dir_ and nothing above it.
  EXPECT_EQ(dir_.parent_path(), std::filesystem::temp_directory_path());
  ASSERT_TRUE(Busy().SaveState(path_));
  const std::string good = Read();
  const std::string bad = GetParam().apply(good);
  // Stops an entry whose search string no longer occurs in the saved text from handing the loader
  // an undamaged file.
  ASSERT_NE(bad, good);
  Write(bad);

  // The board gets marks of its own, 42 and 0x11, that differ from the saved state. Some damages,
  // such as an extra line after the end, follow a complete set of valid lines, so the loader must
  // accept the whole text before it changes any part of the board.
  VirtualKv318::Settings settings;
  settings.unique_number = 42;
  VirtualKv318 board(settings);
  board.eeprom()[0] = 0x11;
  EXPECT_FALSE(board.LoadState(path_));
  EXPECT_EQ(board.firmware(), Firmware::kApplication);
  EXPECT_EQ(board.settings().unique_number, 42u);
  EXPECT_EQ(board.eeprom()[0], 0x11);
  EXPECT_EQ(board.flash()[0], 0xFF);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CorruptStateFile,
    ::testing::Values(
        Damage{"Empty", [](const std::string&) { return std::string(); }},
        Damage{"Binary", [](const std::string&) { return std::string("\x00\xff\x13\n", 4); }},
        Damage{"CutShort", [](const std::string& text) { return text.substr(0, text.size() / 2); }},
        Damage{"AfterEnd", [](const std::string& text) { return text + "firmware bootloader\n"; }},
        Damage{"WrongMagic", Replace("state 1", "state 2")},
        Damage{"NoEnd", Replace("end\n", "")},
        Damage{"BlankLine", Replace("eeprom ", "\neeprom ")},
        Damage{"BadFirmware", Replace("firmware bootloader", "firmware other")},
        Damage{"TrailingField", Replace("firmware bootloader", "firmware bootloader x")},
        Damage{"VersionTooLarge", Replace("bootloader_version 7", "bootloader_version 65536")},
        Damage{"NegativeNumber", Replace("unique_number ", "unique_number -")},
        Damage{"ShortHex", Replace("temp_leds 01", "temp_leds 1")},
        Damage{"NotHex", Replace("temp_leds 01", "temp_leds zz")},
        Damage{"MissingKey", DropLine("digits ")},
        Damage{"DuplicateKey", Replace("eeprom ", "application_version 1\neeprom ")},
        Damage{"UnknownKey", Replace("eeprom ", "colour 1\neeprom ")},
        Damage{"PageMissing", DropLine("flash 100 ")},
        Damage{"PageTwice", Replace("flash 101 ", "flash 100 ")},
        Damage{"PageBeyondFlash", Replace("flash 223 ", "flash 224 ")}),
    [](const auto& param_info) { return std::string(param_info.param.name); });
// clang-format on

}  // namespace
}  // namespace kv318::sim
