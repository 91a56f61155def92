#include "configurator/settings_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "configurator/command_set.h"
#include "tests/support/board_rig.h"
#include "tests/support/reports.h"

namespace kv318::configurator {
namespace {

using testing::DescribeRequest;
using testing::FakeClock;
using Lines = std::vector<std::string>;

std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
  return file.readAll().toStdString();
}

void WriteFile(const QString& path, const std::string& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
            static_cast<qint64>(bytes.size()));
}

// What a save of any device sends, in order.
Lines SaveRequests() {
  Lines out = {"ReadLedT"};
  for (int cell = 5; cell <= 9; ++cell) out.push_back("ReadEeprom " + std::to_string(cell));
  for (int p = 1; p <= 3; ++p) out.push_back("ReadDigit " + std::to_string(p));
  for (int g = 1; g <= 5; ++g) out.push_back("ReadRgb " + std::to_string(g));
  for (int cell = 10; cell <= 24; ++cell) out.push_back("ReadEeprom " + std::to_string(cell));
  out.push_back("ReadEeprom 4");
  out.push_back("ReadEeprom 27");
  return out;
}

// The requests with each read's repeated tries taken as one: what the save asked for, however
// many tries each took. (No two reads of a save ask for the same thing one after the other.)
Lines Collapsed(const Lines& requests) {
  Lines out;
  for (const std::string& request : requests) {
    if (out.empty() || out.back() != request) out.push_back(request);
  }
  return out;
}

class SettingsFileTest : public ::testing::Test, protected testing::BoardRig {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    FreshBoard();
    ASSERT_NE(link.AttachedDevice, nullptr);
  }

  // The board as the tests start from it: every level and memory cell 0, no faults, nothing sent.
  void FreshBoard() {
    board().faults() = sim::Faults{};
    board().trace().clear();
    board().temp_leds().fill(0);
    board().rgb_leds().fill(0);
    for (auto& position : board().digits()) position.fill(0);
    board().eeprom().fill(0);
  }

  // Every request sent to the board, each try of it, in words.
  Lines Requests() {
    Lines out;
    for (const sim::TraceEntry& entry : board().trace()) {
      if (entry.set_feature) out.push_back(DescribeRequest(entry.report));
    }
    return out;
  }

  QString PathOf(const char* name) const { return dir.filePath(QString::fromUtf8(name)); }

  // A device whose every value tells where it comes from.
  void GiveDeviceDistinctValues() {
    for (int i = 0; i < 5; ++i) board().temp_leds()[i] = static_cast<std::uint8_t>(i + 1);
    for (int i = 0; i < 15; ++i) board().rgb_leds()[i] = static_cast<std::uint8_t>(100 + i);
    for (int p = 0; p < 3; ++p) {
      for (int c = 0; c < 5; ++c)
        board().digits()[p][c] = static_cast<std::uint8_t>(10 * (p + 1) + c);
    }
    board().digits()[2][4] = 200;  // the device may hold columns the window never sets
    for (int cell = 0; cell < 256; ++cell)
      board().eeprom()[cell] = static_cast<std::uint8_t>(cell + 50);
  }

  QTemporaryDir dir;
  ConfiguratorCommands commands{link};
};

// The file a save of GiveDeviceDistinctValues() writes from scratch.
const char kDistinctFile[] =
    "[LED_T]\nSTATE1=1\nSTATE2=2\nSTATE3=3\nSTATE4=4\nSTATE5=5\n"
    "DEFAULT1=55\nDEFAULT2=56\nDEFAULT3=57\nDEFAULT4=58\nDEFAULT5=59\n"
    "\n[LED_D]\n"
    "STATE11=10\nSTATE12=11\nSTATE13=12\nSTATE14=13\nSTATE15=14\n"
    "STATE21=20\nSTATE22=21\nSTATE23=22\nSTATE24=23\nSTATE25=24\n"
    "STATE31=30\nSTATE32=31\nSTATE33=32\nSTATE34=33\nSTATE35=200\n"
    "\n[LED_RGB]\n"
    "STATE1=100\nSTATE2=101\nSTATE3=102\nSTATE4=103\nSTATE5=104\nSTATE6=105\nSTATE7=106\n"
    "STATE8=107\nSTATE9=108\nSTATE10=109\nSTATE11=110\nSTATE12=111\nSTATE13=112\nSTATE14=113\n"
    "STATE15=114\n"
    "DEFAULT1=60\nDEFAULT2=61\nDEFAULT3=62\nDEFAULT4=63\nDEFAULT5=64\nDEFAULT6=65\nDEFAULT7=66\n"
    "DEFAULT8=67\nDEFAULT9=68\nDEFAULT10=69\nDEFAULT11=70\nDEFAULT12=71\nDEFAULT13=72\n"
    "DEFAULT14=73\nDEFAULT15=74\n"
    "\n[SYS]\nNOT_USB_DELAY=54\nTEMP_DELAY=77\n";

TEST_F(SettingsFileTest, SaveWritesANewFileInTheDeviceOrder) {
  GiveDeviceDistinctValues();
  const QString path = PathOf("KV318.ini");

  const SaveResult result = SaveSettingsFile(commands, true, path);

  EXPECT_EQ(result.status, SaveStatus::kSaved);
  EXPECT_TRUE(result.error.isEmpty());
  EXPECT_EQ(Requests(), SaveRequests());
  EXPECT_EQ(ReadFile(path), kDistinctFile);
  EXPECT_EQ(log.lines, Lines{"Сохранен файл " + path.toStdString()});
  EXPECT_TRUE(clock.waits.empty());
}

TEST_F(SettingsFileTest, SaveIntoAnExistingFileReplacesOnlyItsEntries) {
  GiveDeviceDistinctValues();
  const QString path = PathOf("old.ini");
  // CRLF throughout; a comment, a section of someone else's, keys in other case, an unknown key,
  // a duplicate (only the first is ours), some keys and the whole SYS section missing.
  WriteFile(path,
            "; my lamp\r\n"
            "[Other]\r\nSTATE1=keep\r\n\r\n"
            "[led_t]\r\nstate1 = 9\r\nDEFAULT1=9\r\nNOTE=\xCF\xF0\xE8\r\nstate1=8\r\n\r\n"
            "[LED_D]\r\n"
            "[LED_RGB]\r\nDEFAULT15=0\r\n");

  ASSERT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kSaved);

  const std::string expected =
      "; my lamp\r\n"
      "[Other]\r\nSTATE1=keep\r\n\r\n"
      "[led_t]\r\nstate1 = 1\r\nDEFAULT1=55\r\nNOTE=\xCF\xF0\xE8\r\nstate1=8\r\n"
      "STATE2=2\r\nSTATE3=3\r\nSTATE4=4\r\nSTATE5=5\r\n"
      "DEFAULT2=56\r\nDEFAULT3=57\r\nDEFAULT4=58\r\nDEFAULT5=59\r\n\r\n"
      "[LED_D]\r\n"
      "STATE11=10\r\nSTATE12=11\r\nSTATE13=12\r\nSTATE14=13\r\nSTATE15=14\r\n"
      "STATE21=20\r\nSTATE22=21\r\nSTATE23=22\r\nSTATE24=23\r\nSTATE25=24\r\n"
      "STATE31=30\r\nSTATE32=31\r\nSTATE33=32\r\nSTATE34=33\r\nSTATE35=200\r\n"
      "[LED_RGB]\r\nDEFAULT15=74\r\n"
      "STATE1=100\r\nSTATE2=101\r\nSTATE3=102\r\nSTATE4=103\r\nSTATE5=104\r\nSTATE6=105\r\n"
      "STATE7=106\r\nSTATE8=107\r\nSTATE9=108\r\nSTATE10=109\r\nSTATE11=110\r\nSTATE12=111\r\n"
      "STATE13=112\r\nSTATE14=113\r\nSTATE15=114\r\n"
      "DEFAULT1=60\r\nDEFAULT2=61\r\nDEFAULT3=62\r\nDEFAULT4=63\r\nDEFAULT5=64\r\n"
      "DEFAULT6=65\r\nDEFAULT7=66\r\nDEFAULT8=67\r\nDEFAULT9=68\r\nDEFAULT10=69\r\n"
      "DEFAULT11=70\r\nDEFAULT12=71\r\nDEFAULT13=72\r\nDEFAULT14=73\r\n"
      "\r\n[SYS]\r\nNOT_USB_DELAY=54\r\nTEMP_DELAY=77\r\n";
  EXPECT_EQ(ReadFile(path), expected);
  EXPECT_EQ(Requests(), SaveRequests());
}

TEST_F(SettingsFileTest, SaveWithoutADeviceDoesNothing) {
  const QString path = PathOf("none.ini");
  const SaveResult result = SaveSettingsFile(commands, false, path);
  EXPECT_EQ(result.status, SaveStatus::kNotAttached);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(QFile::exists(path));
}

// A save with any failed read writes nothing: an existing file keeps every byte, no file appears
// where there was none, and one line names the failed reads in the order they were made. Every
// read is still made, so the device sees what a good save shows it.
TEST_F(SettingsFileTest, AFailedReadWritesNothingAndNamesTheFailedReads) {
  // Without faults the requests are: 0 ReadLedT, 1..5 cells 5..9, 6..8 ReadDigit 1..3,
  // 9..13 ReadRgb 1..5, 14..28 cells 10..24, 29 cell 4, 30 cell 27. A read that fails takes three
  // tries, which moves the requests after it by two.
  std::set<int> gone_after_ten;
  for (int i = 10; i < 200; ++i) gone_after_ten.insert(i);
  struct Case {
    const char* what;
    std::set<int> silent;       // requests that get no answer
    std::set<int> wrong_value;  // requests answered about another address
    std::string failed;
  };
  const Case cases[] = {
      {"the first read", {0, 1, 2}, {}, "LED_T"},
      {"the live levels and a default", {0, 1, 2, 4, 5, 6}, {}, "LED_T, EEPROM 6"},
      {"one display position", {7, 8, 9}, {}, "LED_D2"},
      {"one RGB group in the middle", {11, 12, 13}, {}, "LED_RGB3"},
      {"one memory cell answered about another", {}, {21, 22, 23}, "EEPROM 17"},
      {"the last read", {30, 31, 32}, {}, "EEPROM 27"},
      {"the device gone after ten requests",
       gone_after_ten,
       {},
       "LED_RGB2, LED_RGB3, LED_RGB4, LED_RGB5, EEPROM 10, EEPROM 11, EEPROM 12, EEPROM 13, "
       "EEPROM 14, EEPROM 15, EEPROM 16, EEPROM 17, EEPROM 18, EEPROM 19, EEPROM 20, EEPROM 21, "
       "EEPROM 22, EEPROM 23, EEPROM 24, EEPROM 4, EEPROM 27"},
  };
  const std::string good_file = "; my lamp\r\n[LED_T]\r\nSTATE1=7\r\n[SYS]\r\nTEMP_DELAY=3\r\n";
  for (const Case& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over a good file" : ", no file before"));
      QTemporaryDir folder;
      ASSERT_TRUE(folder.isValid());
      const QString path = folder.filePath("s.ini");
      if (existing) WriteFile(path, good_file);
      FreshBoard();
      GiveDeviceDistinctValues();
      board().faults().silent_at = c.silent;
      board().faults().wrong_value_at = c.wrong_value;
      log.lines.clear();

      const SaveResult result = SaveSettingsFile(commands, true, path);

      EXPECT_EQ(result.status, SaveStatus::kReadFailed);
      if (existing) {
        EXPECT_EQ(ReadFile(path), good_file);
      } else {
        EXPECT_FALSE(QFileInfo::exists(path));
      }
      // Nor is the temporary file left behind.
      EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
                existing ? QStringList{"s.ini"} : QStringList{});
      const std::size_t failed_reads =
          1 + static_cast<std::size_t>(std::count(c.failed.begin(), c.failed.end(), ','));
      // Each failed read has logged its own line; the save adds one after them.
      ASSERT_EQ(log.lines.size(), failed_reads + 1);
      for (std::size_t i = 0; i < failed_reads; ++i) {
        EXPECT_EQ(log.lines[i].rfind("Ошибка чтения ", 0), 0u) << log.lines[i];
      }
      EXPECT_EQ(log.lines.back(),
                "Не сохранен файл " + path.toStdString() + ": ошибка чтения " + c.failed);
      EXPECT_EQ(Collapsed(Requests()), SaveRequests());
      EXPECT_EQ(Requests().size(), SaveRequests().size() + 2 * failed_reads);
    }
  }
}

// A file that cannot be written is found before the device is asked anything; the old file, if
// any, stays as it was and nothing is logged.
TEST_F(SettingsFileTest, SaveThatCannotWriteLeavesTheOldFileAndLogsNothing) {
  const QString plain_file = PathOf("plain");
  WriteFile(plain_file, "not a folder");
  const QString folder = PathOf("folder.ini");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
  const QString fifo = PathOf("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);

  const QString cases[] = {
      PathOf("missing/KV318.ini"),  // a folder that does not exist
      plain_file + "/KV318.ini",    // a "folder" that is a file
      folder,                       // the name of a folder
      fifo,                         // not a regular file
      "/proc/kv318-settings.ini",   // a folder where nobody may create files
  };
  for (const QString& path : cases) {
    const SaveResult result = SaveSettingsFile(commands, true, path);
    EXPECT_EQ(result.status, SaveStatus::kFailed) << path.toStdString();
    EXPECT_TRUE(result.error.contains(path)) << result.error.toStdString();
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(ReadFile(plain_file), "not a folder");
  EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(SettingsFileTest, SaveIntoAReadOnlyFolderOrFileKeepsTheOldFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read and write regardless of permissions";
  const QString folder = PathOf("ro");
  ASSERT_TRUE(QDir(dir.path()).mkdir("ro"));
  const QString path = folder + "/KV318.ini";
  WriteFile(path, "[LED_T]\nSTATE1=1\n");
  ASSERT_EQ(chmod(folder.toLocal8Bit().constData(), 0500), 0);

  const SaveResult result = SaveSettingsFile(commands, true, path);

  chmod(folder.toLocal8Bit().constData(), 0700);
  EXPECT_EQ(result.status, SaveStatus::kFailed);
  EXPECT_FALSE(result.error.isEmpty());
  EXPECT_EQ(ReadFile(path), "[LED_T]\nSTATE1=1\n");
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList{"KV318.ini"});

  // An existing file that cannot be read cannot keep its other lines, so it is not replaced.
  const QString locked = PathOf("locked.ini");
  WriteFile(locked, "; mine\n");
  ASSERT_EQ(chmod(locked.toLocal8Bit().constData(), 0200), 0);
  EXPECT_EQ(SaveSettingsFile(commands, true, locked).status, SaveStatus::kFailed);
  chmod(locked.toLocal8Bit().constData(), 0600);
  EXPECT_EQ(ReadFile(locked), "; mine\n");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SettingsFileTest, SaveKeepsTheFilesPermissions) {
  const QString path = PathOf("mine.ini");
  WriteFile(path, "; private\n");
  ASSERT_TRUE(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner));
  ASSERT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kSaved);
  struct stat info {};
  ASSERT_EQ(stat(path.toLocal8Bit().constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadFile(path).rfind("; private\n\n[LED_T]\n", 0), 0u);
}

// The save puts a new file in the place of the old one: another hard link keeps the old
// contents; a symbolic link is followed to the file it names, which is replaced (or, when it does
// not exist, made) there, and the link stays.
TEST_F(SettingsFileTest, SaveReplacesTheFileWithANewOne) {
  GiveDeviceDistinctValues();
  const std::string saved_over_old = "; old\n\n" + std::string(kDistinctFile);

  const QString name = PathOf("name.ini");
  const QString other_name = PathOf("other-name.ini");
  WriteFile(name, "; old\n");
  ASSERT_EQ(::link(name.toLocal8Bit().constData(), other_name.toLocal8Bit().constData()), 0);
  ASSERT_EQ(SaveSettingsFile(commands, true, name).status, SaveStatus::kSaved);
  EXPECT_EQ(ReadFile(name), saved_over_old);
  EXPECT_EQ(ReadFile(other_name), "; old\n");

  ASSERT_TRUE(QDir(dir.path()).mkdir("elsewhere"));
  const QString target = PathOf("elsewhere/real.ini");
  WriteFile(target, "; old\n");
  const QString symbolic = PathOf("link.ini");
  ASSERT_EQ(::symlink("elsewhere/real.ini", symbolic.toLocal8Bit().constData()), 0);
  ASSERT_EQ(SaveSettingsFile(commands, true, symbolic).status, SaveStatus::kSaved);
  EXPECT_TRUE(QFileInfo(symbolic).isSymLink());
  EXPECT_EQ(QFileInfo(symbolic).symLinkTarget(), target);
  EXPECT_EQ(ReadFile(target), saved_over_old);

  const QString dangling = PathOf("dangling.ini");
  ASSERT_EQ(::symlink("elsewhere/new.ini", dangling.toLocal8Bit().constData()), 0);
  ASSERT_EQ(SaveSettingsFile(commands, true, dangling).status, SaveStatus::kSaved);
  EXPECT_TRUE(QFileInfo(dangling).isSymLink());
  EXPECT_EQ(ReadFile(PathOf("elsewhere/new.ini")), kDistinctFile);
  EXPECT_EQ(QDir(PathOf("elsewhere")).entryList(QDir::Files | QDir::Hidden),
            (QStringList{"new.ini", "real.ini"}));
}

// A file another user owns, saved by one who may give it back (root here): the new file keeps the
// old one's owner, group and mode, so a file shared by a group stays the group's.
TEST_F(SettingsFileTest, ASaveKeepsTheOwnerGroupAndModeWhereTheSaverMay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  GiveDeviceDistinctValues();
  const QString path = PathOf("shared.ini");
  WriteFile(path, "; old\n");
  const QByteArray native = QFile::encodeName(path);
  ASSERT_EQ(::chown(native.constData(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(native.constData(), 0640), 0);
  ASSERT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kSaved);
  struct stat saved {};
  ASSERT_EQ(::stat(native.constData(), &saved), 0);
  EXPECT_EQ(saved.st_uid, 65534u);
  EXPECT_EQ(saved.st_gid, 65534u);
  EXPECT_EQ(saved.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(path), "; old\n\n" + std::string(kDistinctFile));
}

// A load of a file with all 57 keys, in the device's order, each value modulo 256.
TEST_F(SettingsFileTest, LoadSendsEveryKeyInOrderModulo256) {
  GiveDeviceDistinctValues();
  const QString path = PathOf("all.ini");
  WriteFile(path,
            "[LED_T]\nSTATE1=300\nSTATE2=-2\nSTATE3=0x1F\nSTATE4=$FF\nSTATE5=256\n"
            "DEFAULT1=1\nDEFAULT2=2\nDEFAULT3=3\nDEFAULT4=4\nDEFAULT5=261\n"
            "[LED_D]\n"
            "STATE11=1\nSTATE12=2\nSTATE13=3\nSTATE14=4\nSTATE15=5\n"
            "STATE21=6\nSTATE22=7\nSTATE23=8\nSTATE24=9\nSTATE25=10\n"
            "STATE31=11\nSTATE32=12\nSTATE33=13\nSTATE34=14\nSTATE35=200\n"
            "[LED_RGB]\n"
            "STATE1=21\nSTATE2=22\nSTATE3=23\nSTATE4=24\nSTATE5=25\nSTATE6=26\nSTATE7=27\n"
            "STATE8=28\nSTATE9=29\nSTATE10=30\nSTATE11=31\nSTATE12=32\nSTATE13=33\nSTATE14=34\n"
            "STATE15=35\n"
            "DEFAULT1=41\nDEFAULT2=42\nDEFAULT3=43\nDEFAULT4=44\nDEFAULT5=45\nDEFAULT6=46\n"
            "DEFAULT7=47\nDEFAULT8=48\nDEFAULT9=49\nDEFAULT10=50\nDEFAULT11=51\nDEFAULT12=52\n"
            "DEFAULT13=53\nDEFAULT14=54\nDEFAULT15=-1000\n"
            "[SYS]\nNOT_USB_DELAY=30\nTEMP_DELAY=0\n");

  EXPECT_TRUE(LoadSettingsFile(commands, true, path));

  const Lines expected = {
      "ReadLedT",
      "WriteLedT 44,254,31,255,0",
      "WriteEeprom 5=1",
      "WriteEeprom 6=2",
      "WriteEeprom 7=3",
      "WriteEeprom 8=4",
      "WriteEeprom 9=5",
      "ReadDigit 1",
      "ReadDigit 2",
      "ReadDigit 3",
      "WriteDigit 1 1,2,3,4,5",
      "WriteDigit 2 6,7,8,9,10",
      "WriteDigit 3 11,12,13,14,200",
      "ReadRgb 1",
      "ReadRgb 2",
      "ReadRgb 3",
      "ReadRgb 4",
      "ReadRgb 5",
      "WriteRgb 1 21,22,23",
      "WriteRgb 2 24,25,26",
      "WriteRgb 3 27,28,29",
      "WriteRgb 4 30,31,32",
      "WriteRgb 5 33,34,35",
      "WriteEeprom 10=41",
      "WriteEeprom 11=42",
      "WriteEeprom 12=43",
      "WriteEeprom 13=44",
      "WriteEeprom 14=45",
      "WriteEeprom 15=46",
      "WriteEeprom 16=47",
      "WriteEeprom 17=48",
      "WriteEeprom 18=49",
      "WriteEeprom 19=50",
      "WriteEeprom 20=51",
      "WriteEeprom 21=52",
      "WriteEeprom 22=53",
      "WriteEeprom 23=54",
      "WriteEeprom 24=24",
      "WriteEeprom 4=30",
      "WriteEeprom 27=0",
  };
  EXPECT_EQ(Requests(), expected);
  EXPECT_EQ(log.lines, Lines{"Загружен файл " + path.toStdString()});
  // Each memory write pauses 5 ms without running events, and nothing else waits.
  EXPECT_EQ(clock.waits, std::vector<FakeClock::Taken>(22, FakeClock::Taken{WaitKind::kSleep, 5}));
}

// Keys the file lacks, or whose value is -1 or no number, leave their device value alone.
TEST_F(SettingsFileTest, LoadOfMissingOrUnusableKeysLeavesValues) {
  struct Case {
    const char* what;
    std::string file;
    std::array<std::uint8_t, 5> temp;  // the device's LED_T levels afterwards
    Lines eeprom_writes;
  };
  const Case cases[] = {
      {"no keys at all", "; nothing\n", {1, 2, 3, 4, 5}, {}},
      {"an empty file", "", {1, 2, 3, 4, 5}, {}},
      {"only LED_T STATE3=300", "[LED_T]\nSTATE3=300\n", {1, 2, 44, 4, 5}, {}},
      {"-1, text, blank and a number beyond 32 bits",
       "[LED_T]\nSTATE1=-1\nSTATE2=bright\nSTATE3=\nSTATE4=4294967300\nDEFAULT1=-1\n"
       "[SYS]\nTEMP_DELAY=x\n",
       {1, 2, 3, 4, 5},
       {}},
      {"names in other case",
       "[led_t]\nstate1=7\n[sys]\ntemp_delay=9\n",
       {7, 2, 3, 4, 5},
       {"WriteEeprom 27=9"}},
      {"the first of duplicated keys and sections",
       "[LED_T]\nSTATE5=6\n[SYS]\nNOT_USB_DELAY=1\n[LED_T]\nSTATE5=7\nSTATE4=8\n"
       "[SYS]\nNOT_USB_DELAY=2\n",
       {1, 2, 3, 8, 6},
       {"WriteEeprom 4=1"}},
      {"LED_RGB keys do not reach LED_D", "[LED_RGB]\nSTATE11=1\n", {1, 2, 3, 4, 5}, {}},
  };
  for (const Case& c : cases) {
    FreshBoard();
    GiveDeviceDistinctValues();
    const auto digits_before = board().digits();
    log.lines.clear();
    const QString path = PathOf("keys.ini");
    WriteFile(path, c.file);

    EXPECT_TRUE(LoadSettingsFile(commands, true, path)) << c.what;

    EXPECT_EQ(board().temp_leds(), c.temp) << c.what;
    EXPECT_EQ(board().digits(), digits_before) << c.what;
    Lines eeprom_writes;
    for (const std::string& request : Requests()) {
      if (request.rfind("WriteEeprom", 0) == 0) eeprom_writes.push_back(request);
    }
    EXPECT_EQ(eeprom_writes, c.eeprom_writes) << c.what;
    EXPECT_EQ(Requests().size(), 18u + c.eeprom_writes.size()) << c.what;
    EXPECT_EQ(log.lines, Lines{"Загружен файл " + path.toStdString()}) << c.what;
  }
}

TEST_F(SettingsFileTest, LoadOfAFileWithoutKeysSendsTheArraysBackAsRead) {
  GiveDeviceDistinctValues();
  const QString path = PathOf("empty.ini");
  WriteFile(path, "[LED_T]\n[SYS]\n");
  EXPECT_TRUE(LoadSettingsFile(commands, true, path));
  EXPECT_EQ(Requests(),
            (Lines{"ReadLedT", "WriteLedT 1,2,3,4,5", "ReadDigit 1", "ReadDigit 2", "ReadDigit 3",
                   "WriteDigit 1 10,11,12,13,14", "WriteDigit 2 20,21,22,23,24",
                   "WriteDigit 3 30,31,32,33,200", "ReadRgb 1", "ReadRgb 2", "ReadRgb 3",
                   "ReadRgb 4", "ReadRgb 5", "WriteRgb 1 100,101,102", "WriteRgb 2 103,104,105",
                   "WriteRgb 3 106,107,108", "WriteRgb 4 109,110,111", "WriteRgb 5 112,113,114"}));
}

TEST_F(SettingsFileTest, LoadRefusesWithoutADeviceOrAFile) {
  const QString missing = PathOf("missing.ini");
  ASSERT_TRUE(QDir(dir.path()).mkdir("folder.ini"));
  struct Case {
    bool attached;
    QString name;
    std::string line;
  };
  const Case cases[] = {
      {false, missing, "Устройство не подключено!"},
      {false, "", "Устройство не подключено!"},
      {true, missing, "Не найден файл " + missing.toStdString()},
      {true, PathOf("folder.ini"), "Не найден файл " + PathOf("folder.ini").toStdString()},
      {true, "", "Не найден файл "},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    EXPECT_FALSE(LoadSettingsFile(commands, c.attached, c.name)) << c.line;
    EXPECT_EQ(log.lines, Lines{c.line});
  }
  EXPECT_TRUE(Requests().empty());
}

// A file name is shown on one line with its controls escaped, however it was chosen: a line break
// in it cannot add a line of its own, a bidirectional control cannot reorder what the line says.
TEST_F(SettingsFileTest, NamesWithControlsStayInsideTheirLine) {
  GiveDeviceDistinctValues();
  const QString forged = PathOf("none\nЗагружен файл good.ini");
  const QString reversed = PathOf("a\u202egood.ini\r");
  const std::string folder = dir.path().toStdString();
  struct Case {
    QString name;
    bool exists;
    Lines lines;
  };
  const Case cases[] = {
      {forged, false, {"Не найден файл " + folder + "/none\\nЗагружен файл good.ini"}},
      {forged,
       true,
       {"Сохранен файл " + folder + "/none\\nЗагружен файл good.ini",
        "Загружен файл " + folder + "/none\\nЗагружен файл good.ini"}},
      {reversed,
       true,
       {"Сохранен файл " + folder + "/a\\u202egood.ini\\r",
        "Загружен файл " + folder + "/a\\u202egood.ini\\r"}},
  };
  for (const Case& c : cases) {
    log.lines.clear();
    if (c.exists) {
      EXPECT_EQ(SaveSettingsFile(commands, true, c.name).status, SaveStatus::kSaved);
      EXPECT_TRUE(QFileInfo::exists(c.name));
    }
    EXPECT_EQ(LoadSettingsFile(commands, true, c.name), c.exists);
    EXPECT_EQ(log.lines, c.lines);
  }
}

// A file that exists but cannot be read loads as an empty one, and the load reports failure.
TEST_F(SettingsFileTest, LoadOfAnUnreadableFileActsAsEmptyAndFails) {
  GiveDeviceDistinctValues();
  const QString fifo = PathOf("fifo.ini");
  ASSERT_EQ(mkfifo(fifo.toLocal8Bit().constData(), 0600), 0);
  const QString huge = PathOf("huge.ini");
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.write("[LED_T]\nSTATE1=77\n") > 0);
    ASSERT_TRUE(file.resize(kMaxSettingsFileSize + 1));
  }
  for (const QString& path : {fifo, huge}) {
    board().trace().clear();
    log.lines.clear();
    EXPECT_FALSE(LoadSettingsFile(commands, true, path));
    EXPECT_EQ(Requests().size(), 18u) << "only the live arrays' reads and writes";
    EXPECT_EQ(board().temp_leds()[0], 1);
    EXPECT_EQ(log.lines, Lines{"Загружен файл " + path.toStdString()});
  }
}

TEST_F(SettingsFileTest, LoadGoesOnPastFailedOperationsAndReportsThem) {
  GiveDeviceDistinctValues();
  commands.TempLedLevels = {9, 9, 9, 9, 9};
  const QString path = PathOf("faults.ini");
  WriteFile(path, "[LED_T]\nSTATE1=70\nDEFAULT1=1\nDEFAULT2=2\n");
  // The ReadLedT (requests 0..2) gets no reply: the array keeps what it held, the file's key is
  // put over it and the whole array is sent. The first write of a memory cell (requests 4..6)
  // fails too.
  board().faults().silent_at = {0, 1, 2, 4, 5, 6};

  EXPECT_FALSE(LoadSettingsFile(commands, true, path));

  EXPECT_EQ(board().temp_leds(), (std::array<std::uint8_t, 5>{70, 9, 9, 9, 9}));
  EXPECT_EQ(board().eeprom()[6], 2);
  const Lines requests = Requests();
  ASSERT_GE(requests.size(), 8u);
  EXPECT_EQ(Lines(requests.begin(), requests.begin() + 8),
            (Lines{"ReadLedT", "ReadLedT", "ReadLedT", "WriteLedT 70,9,9,9,9", "WriteEeprom 5=1",
                   "WriteEeprom 5=1", "WriteEeprom 5=1", "WriteEeprom 6=2"}));
  EXPECT_EQ(log.lines, (Lines{"Ошибка чтения LED_T", "Ошибка записи EEPROM",
                              "Загружен файл " + path.toStdString()}));
}

// Any one operation that fails makes the load report failure, and the load goes on after it.
TEST_F(SettingsFileTest, LoadFailsWhenAnyOneOperationFails) {
  const QString path = PathOf("one.ini");
  WriteFile(path, "[LED_T]\nDEFAULT1=1\n");
  // Without faults the device sees: 0 ReadLedT, 1 WriteLedT, 2 WriteEeprom 5, 3..5 ReadDigit,
  // 6..8 WriteDigit, 9..13 ReadRgb, 14..18 WriteRgb.
  struct Case {
    int failing_request;  // the first of the operation's three tries
    std::string line;
  };
  const Case cases[] = {
      {0, "Ошибка чтения LED_T"},   {1, "Ошибка записи LED_T"},  {2, "Ошибка записи EEPROM"},
      {4, "Ошибка чтения LED_D12"}, {8, "Ошибка записи LED_D3"}, {9, "Ошибка чтения LED_RGB1"},
      {18, "Ошибка записи RGB5"},
  };
  for (const Case& c : cases) {
    FreshBoard();
    board().faults().silent_at = {c.failing_request, c.failing_request + 1, c.failing_request + 2};
    log.lines.clear();
    EXPECT_FALSE(LoadSettingsFile(commands, true, path)) << c.line;
    EXPECT_EQ(log.lines, (Lines{c.line, "Загружен файл " + path.toStdString()}));
    EXPECT_EQ(Requests().size(), 21u) << c.line;
  }
  FreshBoard();
  log.lines.clear();
  EXPECT_TRUE(LoadSettingsFile(commands, true, path));
  EXPECT_EQ(Requests().size(), 19u);
}

// Outside input of every shape loads what the reading rules find in it and sends nothing else:
// the live arrays' reads and writes, plus exactly the memory writes listed.
TEST_F(SettingsFileTest, BadInputLoadsWhatItCanAndSendsNothingElse) {
  std::string garbage;
  std::uint32_t seed = 2024;
  for (int i = 0; i < 3 << 20; ++i) {
    seed = seed * 1103515245u + 12345u;
    garbage.push_back(static_cast<char>(seed >> 24));
  }
  std::string megabytes = "[OTHER]\n";
  while (megabytes.size() < (5u << 20)) megabytes += "SOME_KEY=SOME VALUE;\n";
  const std::array<std::uint8_t, 5> kept = {1, 2, 3, 4, 5};

  struct Case {
    const char* what;
    std::string file;
    std::array<std::uint8_t, 5> temp;  // the device's LED_T levels afterwards
    Lines eeprom_writes;
  };
  const Case cases[] = {
      {"binary garbage", garbage, kept, {}},
      {"garbage, then a section", garbage + "\n[SYS]\nTEMP_DELAY=5\n", kept, {"WriteEeprom 27=5"}},
      {"several megabytes, the keys at the end",
       megabytes + "[LED_T]\nSTATE2=9\n",
       {1, 9, 3, 4, 5},
       {}},
      {"a 100,000-digit value and a 100,000-character comment",
       "[LED_T]\nSTATE1=" + std::string(100000, '9') + "\n;" + std::string(100000, 'x') +
           "\nSTATE2=8\n",
       {1, 8, 3, 4, 5},
       {}},
      {"a 100,000-character key",
       "[LED_T]\n" + std::string(100000, 'K') + "=1\nSTATE3=7\n",
       {1, 2, 7, 4, 5},
       {}},
      {"a header without its bracket",
       "[LED_T\nSTATE1=5\n[SYS]\nTEMP_DELAY=3\n",
       kept,
       {"WriteEeprom 27=3"}},
      {"NUL bytes",
       std::string("[LED_T]\nSTATE1=\0"
                   "5\n[SYS]\0\nNOT_USB_DELAY=4\n\0",
                   42),
       kept,
       {"WriteEeprom 4=4"}},
      {"duplicated sections and keys",
       "[LED_T]\nDEFAULT1=1\nDEFAULT1=2\n[LED_T]\nDEFAULT1=3\nDEFAULT2=4\n",
       kept,
       {"WriteEeprom 5=1", "WriteEeprom 6=4"}},
      {"numbers beyond 32 bits",
       "[LED_T]\nSTATE1=4294967297\nDEFAULT1=0x100000005\nDEFAULT2=-99999999999\n",
       kept,
       {}},
  };
  for (const Case& c : cases) {
    FreshBoard();
    GiveDeviceDistinctValues();
    log.lines.clear();
    const QString path = PathOf("bad.ini");
    WriteFile(path, c.file);

    EXPECT_TRUE(LoadSettingsFile(commands, true, path)) << c.what;

    EXPECT_EQ(board().temp_leds(), c.temp) << c.what;
    const Lines requests = Requests();
    Lines eeprom_writes;
    for (const std::string& request : requests) {
      if (request.rfind("WriteEeprom", 0) == 0) eeprom_writes.push_back(request);
    }
    EXPECT_EQ(eeprom_writes, c.eeprom_writes) << c.what;
    EXPECT_EQ(requests.size(), 18u + c.eeprom_writes.size()) << c.what;
    EXPECT_EQ(log.lines, Lines{"Загружен файл " + path.toStdString()}) << c.what;
  }
}

TEST_F(SettingsFileTest, ANameWithoutAFolderIsTakenFromTheCurrentDirectory) {
  GiveDeviceDistinctValues();
  const QString previous = QDir::currentPath();
  ASSERT_TRUE(QDir::setCurrent(dir.path()));

  const SaveResult saved = SaveSettingsFile(commands, true, "relative.ini");
  board().temp_leds() = {0, 0, 0, 0, 0};
  const bool loaded = LoadSettingsFile(commands, true, "relative.ini");

  QDir::setCurrent(previous);
  EXPECT_EQ(saved.status, SaveStatus::kSaved);
  EXPECT_TRUE(QFile::exists(PathOf("relative.ini")));
  EXPECT_TRUE(loaded);
  EXPECT_EQ(board().temp_leds(), (std::array<std::uint8_t, 5>{1, 2, 3, 4, 5}));
  EXPECT_EQ(log.lines, (Lines{"Сохранен файл relative.ini", "Загружен файл relative.ini"}));
}

TEST_F(SettingsFileTest, SaveThenLoadBringsTheDeviceBack) {
  GiveDeviceDistinctValues();
  const auto original_temp = board().temp_leds();
  const auto original_rgb = board().rgb_leds();
  const auto original_digits = board().digits();
  const auto original_eeprom = board().eeprom();
  const QString path = PathOf("round.ini");
  ASSERT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kSaved);

  board().temp_leds() = {0, 0, 0, 0, 0};
  board().rgb_leds().fill(7);
  board().digits()[1] = {1, 1, 1, 1, 1};
  for (std::uint8_t& cell : board().eeprom()) cell = 0;
  ASSERT_TRUE(LoadSettingsFile(commands, true, path));

  EXPECT_EQ(board().temp_leds(), original_temp);
  EXPECT_EQ(board().rgb_leds(), original_rgb);
  EXPECT_EQ(board().digits(), original_digits);
  for (int cell : {4, 5, 6, 7, 8, 9, 10, 17, 24, 27}) {
    EXPECT_EQ(board().eeprom()[cell], original_eeprom[cell]) << "cell " << cell;
  }
  // Cells the configurator never uses stay out of it.
  for (int cell : {0, 1, 2, 3, 25, 26, 28, 255}) EXPECT_EQ(board().eeprom()[cell], 0) << cell;
}

}  // namespace
}  // namespace kv318::configurator
