#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configurator/command_set.h"

namespace kv318::configurator {

// The file's layout: the 57 entries, each with the device byte it stands for, in the order
// the device sees them. Saving and loading both walk this table, and it alone says which
// entries a file is read for.
//
// A live level is one byte of a level array of the command set. The array is read from the
// device as a whole (all of its read operations, before its first entry) and, by a load, written
// back as a whole (all of its write operations, after its last entry); its entries follow each
// other in the table. A default or system entry is one cell of the non-volatile memory, read or
// written on its own.
enum class SettingSource {
  kTempLedLevel,  // TempLedLevels[index], through ReadLedT / WriteLedT
  kDigitColumn,   // DigitColumns[index / 5][index % 5], through ReadDigit / WriteDigit(1..3)
  kRgbLevel,      // RgbLevels[index], through ReadRgb / WriteRgb(1..5)
  kDefaultCell,   // non-volatile cell `index`: a default level
  kSystemCell,    // non-volatile cell `index`: a timing setting
};

struct SettingEntry {
  const char* section;
  const char* key;  // in LED_D: the display position, then the column counted from 1
  SettingSource source;
  std::uint8_t index;  // into the level array, or the cell's address
};

// The 57 entries in the order the device sees them.
std::span<const SettingEntry> SettingsLayout();

constexpr bool IsLiveLevel(SettingSource source) {
  return source == SettingSource::kTempLedLevel || source == SettingSource::kDigitColumn ||
         source == SettingSource::kRgbLevel;
}

// Whether the i-th entry of the layout is the first or the last of its level array's run.
bool StartsArray(std::size_t i);
bool EndsArray(std::size_t i);

// A level array's read (or write) operations, 1..count, in the order they go to the device; the
// one that carries a live entry's byte; and how the failure of the n-th read is named.
int ArrayOperationCount(SettingSource source);
int ArrayOperationOf(const SettingEntry& entry);
[[nodiscard]] bool ReadArray(ConfiguratorCommands& commands, SettingSource source, int n);
[[nodiscard]] bool WriteArray(ConfiguratorCommands& commands, SettingSource source, int n);
std::string ArrayReadName(SettingSource source, int n);

// The byte of the command set's level arrays that a live entry stands for.
std::uint8_t& LevelOf(ConfiguratorCommands& commands, const SettingEntry& entry);

// Single settings by their file names, for the command line.
//
// "SECTION.KEY" as the settings file writes it ("LED_RGB.DEFAULT15").
std::string SettingName(const SettingEntry& entry);
// The entry of a name typed in any case; none when there is no such setting.
const SettingEntry* FindSetting(std::string_view name);

// Reads the given settings (all 57 when `which` is empty) with the operations a save uses, in the
// layout's order, each array and cell once; a value is none when the read that carries it failed.
std::vector<std::pair<const SettingEntry*, std::optional<int>>> ReadSettings(
    ConfiguratorCommands& commands, const std::vector<const SettingEntry*>& which);
// Writes the values as a load does: a live level's array is read, changed and written back whole;
// a cell is written on its own. Returns the names of the operations that failed, in order.
std::vector<std::string> WriteSettings(
    ConfiguratorCommands& commands, const std::vector<std::pair<const SettingEntry*, int>>& values);

}  // namespace kv318::configurator
