// Save and load against the virtual KV318 in the same process, as the programs use it.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>
#include <vector>

#include "command_set.h"
#include "device_link.h"
#include "fake_clock.h"
#include "firmware_fake.h"
#include "in_process_controller.h"
#include "recording_log.h"
#include "settings_file.h"

namespace kv318 {
namespace {

using testing::FakeClock;
using testing::FirmwareFake;
using testing::RecordingLog;
using Lines = std::vector<std::string>;

Lines SentRequests(sim::VirtualKv318& board) {
  Lines out;
  for (const sim::TraceEntry& entry : board.trace()) {
    if (entry.set_feature) out.push_back(FirmwareFake::Describe(entry.report));
  }
  return out;
}

TEST(SettingsFileOnTheVirtualDevice, SaveChangeLoadBringsTheDeviceBack) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());

  sim::InProcessController controller(sim::VirtualKv318::Settings{});
  sim::VirtualKv318& board = controller.board();
  for (int i = 0; i < 5; ++i) board.temp_leds()[i] = static_cast<std::uint8_t>(10 + i);
  for (int i = 0; i < 15; ++i) board.rgb_leds()[i] = static_cast<std::uint8_t>(200 + i);
  board.digits()[0] = {0x7F, 0x41, 0x41, 0x41, 0x7F};
  board.digits()[2] = {1, 2, 3, 4, 250};
  for (int cell = 4; cell <= 27; ++cell) board.eeprom()[cell] = static_cast<std::uint8_t>(cell * 3);
  const auto temp = board.temp_leds();
  const auto rgb = board.rgb_leds();
  const auto digits = board.digits();
  const auto eeprom = board.eeprom();

  FakeClock clock;
  RecordingLog log;
  DeviceLink link(clock, log);
  link.AttachedDevice = controller.device();
  ASSERT_NE(link.AttachedDevice, nullptr);
  ConfiguratorCommands commands(link);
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
  EXPECT_EQ(log.lines,
            (Lines{"Сохранен файл " + path.toStdString(), "Загружен файл " + path.toStdString()}));
}

TEST(SettingsFileOnTheVirtualDevice, AnUnpluggedBoardFailsTheLoadButItRunsToTheEnd) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  sim::InProcessController controller(sim::VirtualKv318::Settings{});
  FakeClock clock;
  RecordingLog log;
  DeviceLink link(clock, log);
  link.AttachedDevice = controller.device();
  ConfiguratorCommands commands(link);
  const QString path = dir.filePath("KV318.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write("[SYS]\nTEMP_DELAY=9\n"), 0);
  }
  controller.board().faults().unplug_after = 4;  // gone after the temperature LEDs

  EXPECT_FALSE(LoadSettingsFile(commands, true, path));

  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines.back(), "Загружен файл " + path.toStdString());
  EXPECT_EQ(log.lines.front(), "Ошибка чтения LED_D1");
  EXPECT_EQ(log.lines.size(), 1u + 16u + 1u);  // every operation after the first two failed
}

}  // namespace
}  // namespace kv318
