// Save and load against the virtual KV318 in the same process, as the programs use it.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <functional>
#include <string>
#include <vector>

#include "configurator/command_set.h"
#include "configurator/settings_file.h"
#include "tests/support/board_rig.h"
#include "tests/support/reports.h"

namespace kv318::configurator {
namespace {

using testing::BoardRig;
using testing::DescribeRequest;
using Lines = std::vector<std::string>;

Lines SentRequests(sim::VirtualKv318& board) {
  Lines out;
  for (const sim::TraceEntry& entry : board.trace()) {
    if (entry.set_feature) out.push_back(DescribeRequest(entry.report));
  }
  return out;
}

TEST(SettingsFileOnTheVirtualDevice, SaveChangeLoadBringsTheDeviceBack) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());

  BoardRig rig;
  sim::VirtualKv318& board = rig.board();
  for (int i = 0; i < 5; ++i) board.temp_leds()[i] = static_cast<std::uint8_t>(10 + i);
  for (int i = 0; i < 15; ++i) board.rgb_leds()[i] = static_cast<std::uint8_t>(200 + i);
  board.digits()[0] = {0x7F, 0x41, 0x41, 0x41, 0x7F};
  board.digits()[2] = {1, 2, 3, 4, 250};
  for (int cell = 4; cell <= 27; ++cell) board.eeprom()[cell] = static_cast<std::uint8_t>(cell * 3);
  const auto temp = board.temp_leds();
  const auto rgb = board.rgb_leds();
  const auto digits = board.digits();
  const auto eeprom = board.eeprom();

  ASSERT_NE(rig.link.AttachedDevice, nullptr);
  ConfiguratorCommands commands(rig.link);
  const QString path = dir.filePath("KV318.ini");

  ASSERT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kSaved);
  ASSERT_EQ(SentRequests(board).size(), 31u);
  EXPECT_EQ(SentRequests(board).front(), "ReadLedT");
  EXPECT_EQ(SentRequests(board).back(), "ReadEeprom 27");

  board.temp_leds().fill(0);
  board.rgb_leds().fill(0);
  board.digits()[2].fill(0);
  for (int cell = 4; cell <= 27; ++cell) board.eeprom()[cell] = 0xFF;
  board.trace().clear();

  EXPECT_TRUE(LoadSettingsFile(commands, true, path));

  EXPECT_EQ(board.temp_leds(), temp);
  EXPECT_EQ(board.rgb_leds(), rgb);
  EXPECT_EQ(board.digits(), digits);
  // Cells 25 and 26 are not the configurator's: they keep the erased value the change gave them.
  for (int cell = 4; cell <= 27; ++cell) {
    const std::uint8_t expected = (cell == 25 || cell == 26) ? 0xFF : eeprom[cell];
    EXPECT_EQ(board.eeprom()[cell], expected) << "cell " << cell;
  }
  EXPECT_EQ(SentRequests(board).size(), 40u);
  EXPECT_EQ(rig.log.lines,
            (Lines{"Сохранен файл " + path.toStdString(), "Загружен файл " + path.toStdString()}));
}

// A file read once and loaded into a device later gives the device what a load of the file
// itself gives, request for request and line for line, whatever became of the file meanwhile.
TEST(SettingsFileOnTheVirtualDevice, ValuesReadOnceLoadAsTheFileItself) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("line.ini");
  const auto write = [&path](const char* text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
  };
  write("[LED_T]\nSTATE3=300\n[sys]\ntemp_delay=7\n[LED_RGB]\nDEFAULT2=-2\nDEFAULT3=x\n");

  struct Unit : BoardRig {
    ConfiguratorCommands commands{link};
  };
  Unit from_file;
  Unit from_values;
  const SettingsFileContents contents = ReadSettingsFile(path);
  EXPECT_TRUE(contents.readable);
  write("[LED_T]\nSTATE3=1\n");  // edited after the read: not what the values hold
  ASSERT_TRUE(LoadSettingsValues(from_values.commands, true, contents, path));
  write("[LED_T]\nSTATE3=300\n[sys]\ntemp_delay=7\n[LED_RGB]\nDEFAULT2=-2\nDEFAULT3=x\n");
  ASSERT_TRUE(LoadSettingsFile(from_file.commands, true, path));

  sim::VirtualKv318& expected = from_file.board();
  sim::VirtualKv318& board = from_values.board();
  EXPECT_EQ(SentRequests(board), SentRequests(expected));
  EXPECT_EQ(board.temp_leds()[2], 44);
  EXPECT_EQ(board.temp_leds(), expected.temp_leds());
  EXPECT_EQ(board.eeprom(), expected.eeprom());
  EXPECT_EQ(from_values.log.lines, from_file.log.lines);
  EXPECT_EQ(from_values.log.lines, (Lines{"Загружен файл " + path.toStdString()}));

  // Contents that could not be read load as an empty file would, and the load fails.
  board.trace().clear();
  EXPECT_FALSE(LoadSettingsValues(from_values.commands, true, SettingsFileContents{}, path));
  for (const std::string& request : SentRequests(board)) {
    EXPECT_TRUE(request.starts_with("Read") || request.starts_with("Write")) << request;
    EXPECT_EQ(request.find("Eeprom"), std::string::npos) << request;
  }
  EXPECT_FALSE(SentRequests(board).empty());
}

TEST(SettingsFileOnTheVirtualDevice, AnUnpluggedBoardFailsTheLoadButItRunsToTheEnd) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  BoardRig rig;
  ConfiguratorCommands commands(rig.link);
  const QString path = dir.filePath("KV318.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write("[SYS]\nTEMP_DELAY=9\n"), 0);
  }
  rig.board().faults().unplug_after = 4;  // gone after the temperature LEDs

  EXPECT_FALSE(LoadSettingsFile(commands, true, path));

  const Lines& lines = rig.log.lines;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Загружен файл " + path.toStdString());
  EXPECT_EQ(lines.front(), "Ошибка чтения LED_D1");
  EXPECT_EQ(lines.size(), 1u + 16u + 1u);  // every operation after the first two failed
}

// The board failing part of a save: every reply wrong, or pulled out in the middle. An existing
// good file keeps every byte, a new one does not appear, "Сохранен файл" is not logged, the last
// line names exactly the reads that failed, and every read was still made: each failed one has
// its own line, and the board saw the requests of a good save, in the same order, for as long as
// it was there.
TEST(SettingsFileOnTheVirtualDevice, ABoardFailingTheSaveLeavesTheFileAlone) {
  Lines all_reads = {"ReadLedT"};
  for (int cell = 5; cell <= 9; ++cell) all_reads.push_back("ReadEeprom " + std::to_string(cell));
  for (int p = 1; p <= 3; ++p) all_reads.push_back("ReadDigit " + std::to_string(p));
  for (int g = 1; g <= 5; ++g) all_reads.push_back("ReadRgb " + std::to_string(g));
  for (int cell = 10; cell <= 24; ++cell) all_reads.push_back("ReadEeprom " + std::to_string(cell));
  all_reads.push_back("ReadEeprom 4");
  all_reads.push_back("ReadEeprom 27");

  // How the line names each of those reads.
  const Lines names = {"LED_T",     "EEPROM 5",  "EEPROM 6",  "EEPROM 7",  "EEPROM 8",  "EEPROM 9",
                       "LED_D1",    "LED_D2",    "LED_D3",    "LED_RGB1",  "LED_RGB2",  "LED_RGB3",
                       "LED_RGB4",  "LED_RGB5",  "EEPROM 10", "EEPROM 11", "EEPROM 12", "EEPROM 13",
                       "EEPROM 14", "EEPROM 15", "EEPROM 16", "EEPROM 17", "EEPROM 18", "EEPROM 19",
                       "EEPROM 20", "EEPROM 21", "EEPROM 22", "EEPROM 23", "EEPROM 24", "EEPROM 4",
                       "EEPROM 27"};
  const auto join = [](Lines::const_iterator from, Lines::const_iterator to) {
    std::string text;
    for (auto it = from; it != to; ++it) text += (text.empty() ? "" : ", ") + *it;
    return text;
  };

  struct Case {
    const char* what;
    std::function<void(sim::Faults&)> fault;
    std::size_t reads_seen;  // how many of the reads reached the board
    std::size_t first_failed;
  };
  const Case cases[] = {
      {"every reply with a wrong echo", [](sim::Faults& f) { f.wrong_echo = 1000; }, 31, 0},
      // Each read is one send and one receive: eleven reads go through, up to the second group.
      // Those after it never reach the board that has left.
      {"pulled out after the second RGB group", [](sim::Faults& f) { f.unplug_after = 22; }, 11,
       11},
  };
  const std::string good_file = "; kept\n[LED_T]\nSTATE1=7\n\n[USER]\nnote=mine\n";
  for (const Case& c : cases) {
    for (const bool existing : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (existing ? ", over a good file" : ", no file before"));
      QTemporaryDir dir;
      ASSERT_TRUE(dir.isValid());
      const QString path = dir.filePath("s.ini");
      if (existing) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(good_file.data(), static_cast<qint64>(good_file.size())),
                  static_cast<qint64>(good_file.size()));
      }
      BoardRig rig;
      sim::VirtualKv318& board = rig.board();
      for (int cell = 4; cell <= 27; ++cell) board.eeprom()[cell] = static_cast<std::uint8_t>(cell);
      ConfiguratorCommands commands(rig.link);
      c.fault(board.faults());

      EXPECT_EQ(SaveSettingsFile(commands, true, path).status, SaveStatus::kReadFailed);

      QStringList left = QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
      if (existing) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll().toStdString(), good_file);
        EXPECT_EQ(left, QStringList{"s.ini"});
      } else {
        EXPECT_EQ(left, QStringList{});
      }
      const auto first_failed = names.begin() + static_cast<std::ptrdiff_t>(c.first_failed);
      ASSERT_EQ(rig.log.lines.size(), static_cast<std::size_t>(names.end() - first_failed) + 1);
      for (std::size_t i = 0; i + 1 < rig.log.lines.size(); ++i) {
        EXPECT_EQ(rig.log.lines[i].rfind("Ошибка чтения ", 0), 0u) << rig.log.lines[i];
      }
      EXPECT_EQ(rig.log.lines.back(), "Не сохранен файл " + path.toStdString() +
                                          ": ошибка чтения " + join(first_failed, names.end()));
      Lines asked;
      for (const std::string& request : SentRequests(board)) {
        if (asked.empty() || asked.back() != request) asked.push_back(request);
      }
      EXPECT_EQ(asked, Lines(all_reads.begin(),
                             all_reads.begin() + static_cast<std::ptrdiff_t>(c.reads_seen)));
    }
  }
}

}  // namespace
}  // namespace kv318::configurator
