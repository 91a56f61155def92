#include "updater/firmware_image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "link/file_name.h"
#include "tests/support/recording_log.h"
#include "tests/updater/temp_path.h"

namespace kv318::updater {
namespace {

using kv318::testing::RecordingLog;

// Writes a file of `size` bytes whose byte i is (i * 13 + 5) mod 256; the pattern includes
// 0x0D, 0x0A and 0x1A, which a text-mode read would mangle.
std::string WriteFile(const std::string& name, std::size_t size) {
  std::string path = testing::TempPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 13 + 5));
  return path;
}

std::uint8_t Pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 13 + 5); }

struct SizeCase {
  std::size_t file_size;
  std::int32_t loaded;
  int last_page;
};

class LoadSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LoadSizes, CopiesRawBytesAndFillsTheRest) {
  const SizeCase c = GetParam();
  const std::string path = WriteFile("image_" + std::to_string(c.file_size) + ".bin", c.file_size);
  FirmwareImage image;
  RecordingLog log;
  image.LoadFirmwareFile(QString::fromStdString(path), log);
  std::remove(path.c_str());
  EXPECT_EQ(image.LoadedLength(), c.loaded);
  if (c.loaded > 0) {
    EXPECT_EQ(image.LastPage(), c.last_page);
  }
  EXPECT_EQ(log.lines, std::vector<std::string>{"Загружено " + std::to_string(c.loaded) + " байт"});
  for (std::size_t i = 0; i < FirmwareImage::kSize; ++i) {
    const std::uint8_t expected = i < static_cast<std::size_t>(c.loaded) ? Pattern(i) : 0xFF;
    ASSERT_EQ(image.bytes()[i], expected) << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadSizes,
                         ::testing::Values(SizeCase{0, 0, 0}, SizeCase{1, 1, 0},
                                           SizeCase{256, 256, 0}, SizeCase{257, 257, 1},
                                           SizeCase{57344, 57344, 223},
                                           SizeCase{60000, 57344, 223}));

TEST(FirmwareImage, StartsEmpty) {
  FirmwareImage image;
  EXPECT_EQ(image.LoadedLength(), 0);
  for (const std::uint8_t byte : image.bytes()) ASSERT_EQ(byte, 0xFF);
  EXPECT_EQ(image.ByteAt(-1), 0xFF);
  EXPECT_EQ(image.ByteAt(FirmwareImage::kSize), 0xFF);
}

TEST(FirmwareImage, ShortFileAfterLongLeavesNoTail) {
  const std::string long_path = WriteFile("long.bin", 57344);
  const std::string short_path = WriteFile("short.bin", 10);
  FirmwareImage image;
  RecordingLog log;
  image.LoadFirmwareFile(QString::fromStdString(long_path), log);
  image.LoadFirmwareFile(QString::fromStdString(short_path), log);
  std::remove(long_path.c_str());
  std::remove(short_path.c_str());
  EXPECT_EQ(image.LoadedLength(), 10);
  EXPECT_EQ(image.ByteAt(9), Pattern(9));
  EXPECT_EQ(image.ByteAt(10), 0xFF);
  EXPECT_EQ(image.ByteAt(57343), 0xFF);
}

// A name that names no file, a folder, or a file that cannot be read: one line that says so, and
// the image counts as empty even when an image was loaded before.
TEST(FirmwareImage, UnusableNamesEmptyTheImage) {
  const std::string good = WriteFile("good.bin", 300);
  const std::string missing = testing::TempPath("no_such_firmware.bin");
  const std::string folder = testing::TempPath("firmware_folder.bin");
  std::filesystem::create_directories(folder);
  struct Row {
    std::string path;
    std::string line;
  };
  const std::vector<Row> rows = {
      {missing, "Файл не найден " + missing},
      // a name cannot add a line of its own to the log
      {"/x/fw\n*** ОБНОВЛЕНИЕ - OK ***", "Файл не найден /x/fw\\n*** ОБНОВЛЕНИЕ - OK ***"},
      {folder, "Файл не найден " + folder},
      // a regular file whose reading fails at once
      {"/proc/self/mem", "Ошибка чтения файла /proc/self/mem"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    FirmwareImage image;
    RecordingLog log;
    image.LoadFirmwareFile(QString::fromStdString(good), log);
    ASSERT_EQ(image.LoadedLength(), 300);
    log.lines.clear();
    image.LoadFirmwareFile(QString::fromStdString(row.path), log);
    EXPECT_EQ(image.LoadedLength(), 0);
    EXPECT_EQ(image.ByteAt(0), 0xFF);
    EXPECT_EQ(log.lines, std::vector<std::string>{row.line});
  }
  std::remove(good.c_str());
  std::filesystem::remove(folder);
}

// The image knows its kind from the name it was loaded by; an image that is not there is no
// .cbin either.
TEST(FirmwareImage, RemembersWhetherItIsACbin) {
  const std::string cbin = WriteFile("kind.cbin", 300);
  const std::string bin = WriteFile("kind.bin", 300);
  FirmwareImage image;
  RecordingLog log;
  EXPECT_FALSE(image.IsCbin());
  image.LoadFirmwareFile(QString::fromStdString(cbin), log);
  EXPECT_TRUE(image.IsCbin());
  image.LoadFirmwareFile(QString::fromStdString(bin), log);
  EXPECT_FALSE(image.IsCbin());
  // The kind goes by the name the user gave, which may differ from the path read.
  image.LoadFirmwareFile(QString::fromStdString(bin), QStringLiteral("cbin"), log);
  EXPECT_TRUE(image.IsCbin());
  EXPECT_EQ(image.LoadedLength(), 300);
  image.LoadFirmwareFile(QString::fromStdString(testing::TempPath("no_such.cbin")), log);
  EXPECT_FALSE(image.IsCbin());
  std::remove(cbin.c_str());
  std::remove(bin.c_str());
}

// A name that is no UTF-8 opens by its own bytes, and its log line shows those bytes as U+FFFD.
TEST(FirmwareImage, NameThatIsNoUtf8) {
  const std::string path = WriteFile("fw\xff\xfe.bin", 10);
  FirmwareImage image;
  RecordingLog log;
  image.LoadFirmwareFile(FileNameFromBytes(QByteArray::fromStdString(path)), log);
  EXPECT_EQ(image.LoadedLength(), 10);
  std::remove(path.c_str());
  log.lines.clear();
  image.LoadFirmwareFile(FileNameFromBytes(QByteArray::fromStdString(path)), log);
  const std::string shown = path.substr(0, path.size() - 6) + "\uFFFD\uFFFD.bin";
  EXPECT_EQ(log.lines, std::vector<std::string>{"Файл не найден " + shown});
}

struct NameCase {
  const char* name;
  bool cbin;
};

class CbinNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CbinNames, ExtensionAfterTheLastDotInAnyCase) {
  EXPECT_EQ(IsCbinFile(QString::fromUtf8(GetParam().name)), GetParam().cbin);
}

INSTANTIATE_TEST_SUITE_P(Names, CbinNames,
                         ::testing::Values(NameCase{"FW.CBIN", true}, NameCase{"fw.cbin", true},
                                           NameCase{"fw.Cbin", true},
                                           NameCase{"/home/u/прошивка.cBiN", true},
                                           NameCase{"cbin", true}, NameCase{"fw.cbin.bak", false},
                                           NameCase{"fw.bin", false}, NameCase{"fw", false},
                                           NameCase{"KV318", false}, NameCase{"", false},
                                           NameCase{"/dir.cbin/fw", false},
                                           NameCase{"/fw.old/image", false},
                                           NameCase{"fw.cbin ", false}, NameCase{"fw.", false}));

}  // namespace
}  // namespace kv318::updater
