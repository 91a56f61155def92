#pragma once

#include <QString>
#include <cstdint>
#include <string>
#include <vector>

#include "configurator/command_set.h"

namespace kv318::configurator {

// Settings files: every device setting the configurator can change, as an INI file with the
// sections LED_T, LED_D, LED_RGB and SYS and 57 keys (see docs/settings-file.md). Saving reads
// the device and writes the file; loading reads the file and writes the device. Both work through
// the command set (its level arrays included) and write their lines to its link's log; neither
// opens a dialog or touches a control, so both can run unattended.
//
// A file name without a folder is taken from the current directory.

// Files larger than this are not read: no settings file comes near it, and it keeps a wrong
// choice in the dialog from filling the memory.
inline constexpr std::int64_t kMaxSettingsFileSize = 16 * 1024 * 1024;

enum class SaveStatus {
  kNotAttached,  // nothing was read, written or logged
  kSaved,        // the file holds all 57 entries; "Сохранен файл " was logged
  kFailed,       // the file could not be read or written; it is as it was, nothing was logged
  kReadFailed,  // a device read failed: nothing was written, "Не сохранен файл " was logged
};

struct SaveResult {
  SaveStatus status = SaveStatus::kNotAttached;
  QString error;  // kFailed: a sentence for the user
};

// Reads the 57 settings from the device (one ReadLedT, five ReadEeprom of cells 5..9, three
// ReadDigit, five ReadRgb, seventeen ReadEeprom of cells 10..24, 4, 27, in this order, all of them
// whatever becomes of each) and writes them into the file, every value 0..255.
//
// The file is written only when every one of those reads succeeded. When any failed (each has
// logged its own failure line), nothing is written: an existing file stays byte for byte and no
// new one appears. "Сохранен файл " is not logged then, but one line that names the failed reads
// in the order they were made: "Не сохранен файл " + file_name + ": ошибка чтения " + the list,
// comma and space between, with LED_T for ReadLedT, LED_D<p> for ReadDigit(p), LED_RGB<g> for
// ReadRgb(g) and EEPROM <address> (decimal) for ReadEeprom(address); e.g.
// "Не сохранен файл s.ini: ошибка чтения LED_T, EEPROM 6".
//
// An existing file keeps every other line byte for byte; the new text is written next to it and
// replaces it in one step, so a save that fails leaves the old file whole. The file is checked
// for being readable and writable before the device is asked anything.
SaveResult SaveSettingsFile(ConfiguratorCommands& commands, bool attached,
                            const QString& file_name);

// Loads the file into the device: the live levels through the level arrays (read, overlay the
// keys present, write back, whatever the file holds), the defaults and timings with one
// WriteEeprom per key present, each value taken modulo 256. Logs "Устройство не подключено!"
// (and touches nothing) without a device, "Не найден файл " and the name for a missing file or a
// folder, otherwise "Загружен файл " and the name at the end, however many operations failed.
// A file that exists but cannot be read (or is larger than kMaxSettingsFileSize) loads as an
// empty one. Returns true only when the file was read and every device operation succeeded.
[[nodiscard]] bool LoadSettingsFile(ConfiguratorCommands& commands, bool attached,
                                    const QString& file_name);
// The same for a file reached under `path` while the log lines name it `shown_name`: a name
// whose bytes are no text is opened by its own bytes elsewhere, and shown as far as it reads.
[[nodiscard]] bool LoadSettingsFile(ConfiguratorCommands& commands, bool attached,
                                    const QString& path, const QString& shown_name);

// A settings file as read once, for loading it into many devices: every device is loaded from
// the same bytes, whatever becomes of the file meanwhile.
struct SettingsFileContents {
  // The file was read whole; a file that exists but cannot be read (or is larger than
  // kMaxSettingsFileSize) loads as an empty one, and its load fails.
  bool readable = false;
  std::string bytes;  // what was read; empty when not readable
  // Each entry of the settings layout, in its order: the value the file gives it, -1 where the
  // file leaves the device's value alone (absent, not a number, or -1 itself).
  std::vector<std::int32_t> values;
};
// Reads the file at `path` (a name without a folder from the current directory) and takes its
// values as LoadSettingsFile does. Logs nothing.
[[nodiscard]] SettingsFileContents ReadSettingsFile(const QString& path);
// Loads values read before into the device: the same requests as LoadSettingsFile of a file that
// holds them, and "Загружен файл " + shown_name at the end ("Устройство не подключено!" and
// nothing sent without a device). True only when the file was readable and every device
// operation succeeded.
[[nodiscard]] bool LoadSettingsValues(ConfiguratorCommands& commands, bool attached,
                                      const SettingsFileContents& file, const QString& shown_name);

}  // namespace kv318::configurator
