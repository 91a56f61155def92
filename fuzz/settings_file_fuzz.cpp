// A settings file of arbitrary bytes loaded into the virtual KV318 and then saved over itself:
// no crash; the load succeeds and gives the device exactly the numbers the file holds; the save
// writes every setting as the device now has it and keeps the entries it does not own.
#include <QFile>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

#include "configurator/command_set.h"
#include "configurator/ini_file.h"
#include "configurator/settings_file.h"
#include "fuzz/fuzz_support.h"
#include "link/device_link.h"
#include "sim/in_process_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_log.h"

namespace {

using kv318::configurator::IniFile;

std::string Key(const char* stem, int n) { return stem + std::to_string(n); }

// Whether the file gives this entry the byte `actual`, or leaves it alone (then anything goes).
bool LoadedAsFileSays(const IniFile& file, const char* section, const std::string& key,
                      std::uint8_t actual) {
  // A value of -1 stands for no entry, so an explicit -1 in the file goes unchecked too. Any other
  // number is compared by its low byte: 300 must reach the device as 44 (300 - 256), and -2 as
  // 254.
  const std::int32_t value = file.ReadInteger(section, key);
  return value == -1 || static_cast<std::uint8_t>(value) == actual;
}

bool SavedAs(const IniFile& file, const char* section, const std::string& key,
             std::uint8_t expected) {
  // There is no cast here, unlike on loading: the saved number must be the byte itself, so 300
  // does not pass for 44. A reading of -1 equals no byte, so it fails the check.
  return file.ReadInteger(section, key) == expected;
}

// A file that cannot be opened comes back as empty text, the same as an empty file.
std::string ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv318::testing::EnsureApplication("kv318_fuzz");
  // The path is the same for every input in the process, while the board, link, clock and log
  // below are made anew.
  const QString path = kv318::fuzz::ScratchDir().filePath("KV318.ini");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    // Truncating removes what the previous input's save left here. The inner scope closes the
    // file, so the bytes are flushed before the load opens the same path.
    QFile file(path);
    KV318_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    KV318_FUZZ_CHECK(file.write(bytes.data(), qint64(bytes.size())) == qint64(bytes.size()));
  }

  kv318::sim::InProcessController controller(kv318::sim::VirtualKv318::Settings{});
  kv318::sim::VirtualKv318& board = controller.board();
  kv318::testing::FakeClock clock;
  kv318::testing::RecordingLog log;
  // The link keeps references to the clock and log, so they are declared before it and destroyed
  // after it.
  kv318::DeviceLink link(clock, log);
  // The device is attached directly, without the identification an arrival goes through. Left
  // null, every transaction would end in kNoDevice.
  link.AttachedDevice = controller.device();
  KV318_FUZZ_CHECK(link.AttachedDevice != nullptr);
  kv318::configurator::ConfiguratorCommands commands(link);

  // The load has to succeed for any bytes: text that holds no usable setting still counts as a
  // loaded file.
  KV318_FUZZ_CHECK(kv318::configurator::LoadSettingsFile(commands, true, path));
  // Parsed from the bytes in memory, because the save below overwrites the file and the last
  // checks still need the original entries.
  const IniFile given(bytes);
  for (int k = 1; k <= kv318::configurator::kTempLedCount; ++k) {
    // Keys count from 1 and the board's arrays from 0: STATE1 is compared with temp_leds()[0].
    // STATE is checked against the LED's present value, DEFAULT against its EEPROM cell.
    KV318_FUZZ_CHECK(LoadedAsFileSays(given, "LED_T", Key("STATE", k), board.temp_leds()[k - 1]));
    KV318_FUZZ_CHECK(
        LoadedAsFileSays(given, "LED_T", Key("DEFAULT", k),
                         board.eeprom()[kv318::configurator::eeprom::TempLedDefault(k)]));
  }
  for (int k = 1; k <= kv318::configurator::kRgbLedCount; ++k) {
    KV318_FUZZ_CHECK(LoadedAsFileSays(given, "LED_RGB", Key("STATE", k), board.rgb_leds()[k - 1]));
    KV318_FUZZ_CHECK(LoadedAsFileSays(given, "LED_RGB", Key("DEFAULT", k),
                                      board.eeprom()[kv318::configurator::eeprom::RgbDefault(k)]));
  }
  for (int p = 1; p <= kv318::configurator::kDigitPositionCount; ++p) {
    for (int q = 1; q <= kv318::configurator::kDigitColumnCount; ++q) {
      // The key joins row and column as two digits: p = 2 and q = 3 give STATE23, checked against
      // digits()[1][2].
      KV318_FUZZ_CHECK(
          LoadedAsFileSays(given, "LED_D", Key("STATE", p * 10 + q), board.digits()[p - 1][q - 1]));
    }
  }
  KV318_FUZZ_CHECK(LoadedAsFileSays(given, "SYS", "NOT_USB_DELAY", board.eeprom()[4]));
  KV318_FUZZ_CHECK(LoadedAsFileSays(given, "SYS", "TEMP_DELAY", board.eeprom()[27]));

  // Saving goes to the path just loaded, so the input's foreign entries are there to be kept.
  const kv318::configurator::SaveResult saved =
      kv318::configurator::SaveSettingsFile(commands, true, path);
  KV318_FUZZ_CHECK(saved.status == kv318::configurator::SaveStatus::kSaved);
  const IniFile written(ReadAll(path));
  for (int k = 1; k <= kv318::configurator::kTempLedCount; ++k) {
    // The expected values come from the board, not from the input: a setting the input left out
    // must be written as well, with the value the device holds.
    KV318_FUZZ_CHECK(SavedAs(written, "LED_T", Key("STATE", k), board.temp_leds()[k - 1]));
    KV318_FUZZ_CHECK(SavedAs(written, "LED_T", Key("DEFAULT", k),
                             board.eeprom()[kv318::configurator::eeprom::TempLedDefault(k)]));
  }
  for (int k = 1; k <= kv318::configurator::kRgbLedCount; ++k) {
    KV318_FUZZ_CHECK(SavedAs(written, "LED_RGB", Key("STATE", k), board.rgb_leds()[k - 1]));
    KV318_FUZZ_CHECK(SavedAs(written, "LED_RGB", Key("DEFAULT", k),
                             board.eeprom()[kv318::configurator::eeprom::RgbDefault(k)]));
  }
  for (int p = 1; p <= kv318::configurator::kDigitPositionCount; ++p) {
    for (int q = 1; q <= kv318::configurator::kDigitColumnCount; ++q) {
      KV318_FUZZ_CHECK(
          SavedAs(written, "LED_D", Key("STATE", p * 10 + q), board.digits()[p - 1][q - 1]));
    }
  }
  KV318_FUZZ_CHECK(SavedAs(written, "SYS", "NOT_USB_DELAY", board.eeprom()[4]));
  KV318_FUZZ_CHECK(SavedAs(written, "SYS", "TEMP_DELAY", board.eeprom()[27]));
  // Entries that are not the configurator's survive the save.
  KV318_FUZZ_CHECK(written.ReadString("SYS", "OTHER") == given.ReadString("SYS", "OTHER"));
  // A section outside the three groups of settings must survive too. When the input lacks the
  // entry, both reads have to give the same result for a missing one.
  KV318_FUZZ_CHECK(written.ReadString("X", "Y") == given.ReadString("X", "Y"));
  return 0;
}
