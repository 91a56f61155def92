/*
 * Ties each named setting to a level held in the command set or to one non-volatile cell, and
 * moves chosen settings between the device and the caller. Everything hangs on one constant table,
 * whose order is also the order of device traffic. Reading and writing walk it once: a cell is
 * handled where it stands, while a level array is handled in full at its first entry and its other
 * entries are passed over. An array operation moves bytes between the device and the command set's
 * arrays, and LevelOf then reaches the single byte there. Settings are recognised by the address
 * of their table entry, so callers must pass pointers into this table.
 */
#include "configurator/settings_layout.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kv318::configurator {

namespace {

using enum SettingSource;

constexpr char kLedT[] = "LED_T";
constexpr char kLedD[] = "LED_D";
constexpr char kLedRgb[] = "LED_RGB";
constexpr char kSys[] = "SYS";

// Row order matters: moving a row changes the order of device requests, and a level array's rows
// must stay adjacent with indexes rising from 0. For cells the last column is the address, and
// brace initialisation rejects at compile time one that does not fit a byte.
constexpr SettingEntry kLayout[] = {
    {kLedT, "STATE1", kTempLedLevel, 0},
    {kLedT, "STATE2", kTempLedLevel, 1},
    {kLedT, "STATE3", kTempLedLevel, 2},
    {kLedT, "STATE4", kTempLedLevel, 3},
    {kLedT, "STATE5", kTempLedLevel, 4},
    {kLedT, "DEFAULT1", kDefaultCell, eeprom::TempLedDefault(1)},
    {kLedT, "DEFAULT2", kDefaultCell, eeprom::TempLedDefault(2)},
    {kLedT, "DEFAULT3", kDefaultCell, eeprom::TempLedDefault(3)},
    {kLedT, "DEFAULT4", kDefaultCell, eeprom::TempLedDefault(4)},
    {kLedT, "DEFAULT5", kDefaultCell, eeprom::TempLedDefault(5)},
    {kLedD, "STATE11", kDigitColumn, 0},
    {kLedD, "STATE12", kDigitColumn, 1},
    {kLedD, "STATE13", kDigitColumn, 2},
    {kLedD, "STATE14", kDigitColumn, 3},
    {kLedD, "STATE15", kDigitColumn, 4},
    {kLedD, "STATE21", kDigitColumn, 5},
    {kLedD, "STATE22", kDigitColumn, 6},
    {kLedD, "STATE23", kDigitColumn, 7},
    {kLedD, "STATE24", kDigitColumn, 8},
    {kLedD, "STATE25", kDigitColumn, 9},
    {kLedD, "STATE31", kDigitColumn, 10},
    {kLedD, "STATE32", kDigitColumn, 11},
    {kLedD, "STATE33", kDigitColumn, 12},
    {kLedD, "STATE34", kDigitColumn, 13},
    {kLedD, "STATE35", kDigitColumn, 14},
    {kLedRgb, "STATE1", kRgbLevel, 0},
    {kLedRgb, "STATE2", kRgbLevel, 1},
    {kLedRgb, "STATE3", kRgbLevel, 2},
    {kLedRgb, "STATE4", kRgbLevel, 3},
    {kLedRgb, "STATE5", kRgbLevel, 4},
    {kLedRgb, "STATE6", kRgbLevel, 5},
    {kLedRgb, "STATE7", kRgbLevel, 6},
    {kLedRgb, "STATE8", kRgbLevel, 7},
    {kLedRgb, "STATE9", kRgbLevel, 8},
    {kLedRgb, "STATE10", kRgbLevel, 9},
    {kLedRgb, "STATE11", kRgbLevel, 10},
    {kLedRgb, "STATE12", kRgbLevel, 11},
    {kLedRgb, "STATE13", kRgbLevel, 12},
    {kLedRgb, "STATE14", kRgbLevel, 13},
    {kLedRgb, "STATE15", kRgbLevel, 14},
    {kLedRgb, "DEFAULT1", kDefaultCell, eeprom::RgbDefault(1)},
    {kLedRgb, "DEFAULT2", kDefaultCell, eeprom::RgbDefault(2)},
    {kLedRgb, "DEFAULT3", kDefaultCell, eeprom::RgbDefault(3)},
    {kLedRgb, "DEFAULT4", kDefaultCell, eeprom::RgbDefault(4)},
    {kLedRgb, "DEFAULT5", kDefaultCell, eeprom::RgbDefault(5)},
    {kLedRgb, "DEFAULT6", kDefaultCell, eeprom::RgbDefault(6)},
    {kLedRgb, "DEFAULT7", kDefaultCell, eeprom::RgbDefault(7)},
    {kLedRgb, "DEFAULT8", kDefaultCell, eeprom::RgbDefault(8)},
    {kLedRgb, "DEFAULT9", kDefaultCell, eeprom::RgbDefault(9)},
    {kLedRgb, "DEFAULT10", kDefaultCell, eeprom::RgbDefault(10)},
    {kLedRgb, "DEFAULT11", kDefaultCell, eeprom::RgbDefault(11)},
    {kLedRgb, "DEFAULT12", kDefaultCell, eeprom::RgbDefault(12)},
    {kLedRgb, "DEFAULT13", kDefaultCell, eeprom::RgbDefault(13)},
    {kLedRgb, "DEFAULT14", kDefaultCell, eeprom::RgbDefault(14)},
    {kLedRgb, "DEFAULT15", kDefaultCell, eeprom::RgbDefault(15)},
    {kSys, "NOT_USB_DELAY", kSystemCell, eeprom::kNotUsbDelay},
    {kSys, "TEMP_DELAY", kSystemCell, eeprom::kTempDelay},
};

// How many entries each level array has; the table holds every one of them, one after the
// other, so that each array is read (and written) once.
constexpr int ArraySize(SettingSource source) {
  switch (source) {
    case kTempLedLevel:
      return kTempLedCount;
    case kDigitColumn:
      return kDigitPositionCount * kDigitColumnCount;
    case kRgbLevel:
      return kRgbLedCount;
    default:
      return 1;
  }
}

constexpr bool LayoutIsWhole() {
  std::size_t i = 0;
  while (i < std::size(kLayout)) {
    const SettingEntry& first = kLayout[i];
    if (!IsLiveLevel(first.source)) {
      ++i;
      continue;
    }
    // The inner loop advances i as well, so the outer loop resumes after the run. A run that is
    // too short meets another source or the table's end; one that is too long leaves an entry that
    // is taken for a new run and fails because its index is not 0.
    for (int n = 0; n < ArraySize(first.source); ++n, ++i) {
      if (i >= std::size(kLayout) || kLayout[i].source != first.source || kLayout[i].index != n)
        return false;
    }
  }
  return true;
}
static_assert(std::size(kLayout) == 57);
static_assert(LayoutIsWhole(), "every level array's entries, whole and in order, one run each");

}  // namespace

std::span<const SettingEntry> SettingsLayout() { return kLayout; }

// The first and the last entry of a level array's run in the table.
bool StartsArray(std::size_t i) {
  // Sources are compared, not just liveness, because two arrays can touch: the LED_D run fills
  // positions 10 to 24 and the LED_RGB levels start at 25. The test for 0 comes first so that i -
  // 1 cannot wrap. i must be below the table's size.
  return IsLiveLevel(kLayout[i].source) && (i == 0 || kLayout[i - 1].source != kLayout[i].source);
}
bool EndsArray(std::size_t i) {
  return IsLiveLevel(kLayout[i].source) &&
         (i + 1 == std::size(kLayout) || kLayout[i + 1].source != kLayout[i].source);
}

// The level array operations of a live entry's array: the reads (or writes) in the order they
// go to the device, and how the failure of the n-th read (from 1) is named.
int ArrayOperationCount(SettingSource source) {
  switch (source) {
    case kDigitColumn:
      return kDigitPositionCount;
    case kRgbLevel:
      return kRgbGroupCount;
    default:
      return 1;
  }
}
bool ReadArray(ConfiguratorCommands& commands, SettingSource source, int n) {
  switch (source) {
    case kDigitColumn:
      return commands.ReadDigit(n);
    case kRgbLevel:
      return commands.ReadRgb(n);
    default:
      return commands.ReadLedT();
  }
}
bool WriteArray(ConfiguratorCommands& commands, SettingSource source, int n) {
  switch (source) {
    case kDigitColumn:
      return commands.WriteDigit(n);
    case kRgbLevel:
      return commands.WriteRgb(n);
    default:
      return commands.WriteLedT();
  }
}
std::string ArrayReadName(SettingSource source, int n) {
  switch (source) {
    case kDigitColumn:
      return "LED_D" + std::to_string(n);
    case kRgbLevel:
      return "LED_RGB" + std::to_string(n);
    default:
      return "LED_T";
  }
}

// The byte of the command set's level arrays that a live entry stands for.
std::uint8_t& LevelOf(ConfiguratorCommands& commands, const SettingEntry& entry) {
  // Touches memory only, so a read must have filled the array before the byte means anything.
  // Index 7 (STATE23) gives row 7 / 5 = 1 and column 7 % 5 = 2. The entry must be a live one: for
  // a cell, the default branch would use its address as an array index.
  switch (entry.source) {
    case kDigitColumn:
      return commands
          .DigitColumns[entry.index / kDigitColumnCount][entry.index % kDigitColumnCount];
    case kRgbLevel:
      return commands.RgbLevels[entry.index];
    default:
      return commands.TempLedLevels[entry.index];
  }
}

// Operations count from 1 while indexes count from 0, hence the + 1: index 7 of the digit columns
// belongs to operation 7 / 5 + 1 = 2.
int ArrayOperationOf(const SettingEntry& entry) {
  switch (entry.source) {
    case kDigitColumn:
      return entry.index / kDigitColumnCount + 1;
    case kRgbLevel:
      return entry.index / kRgbLedsPerGroup + 1;
    default:
      return 1;
  }
}

std::string SettingName(const SettingEntry& entry) {
  return std::string(entry.section) + "." + entry.key;
}

const SettingEntry* FindSetting(std::string_view name) {
  const auto same = [](std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal takes its length from the first range alone. The
    // casts are needed since toupper is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::toupper(static_cast<unsigned char>(x)) ==
                    std::toupper(static_cast<unsigned char>(y));
           });
  };
  for (const SettingEntry& entry : kLayout) {
    if (same(name, SettingName(entry))) return &entry;
  }
  return nullptr;
}

std::vector<std::pair<const SettingEntry*, std::optional<int>>> ReadSettings(
    ConfiguratorCommands& commands, const std::vector<const SettingEntry*>& which) {
  // Matches by address, so a copied entry is not found. Naming an entry twice still yields one
  // result.
  const auto wanted = [&which](const SettingEntry& entry) {
    return which.empty() || std::find(which.begin(), which.end(), &entry) != which.end();
  };
  std::vector<std::pair<const SettingEntry*, std::optional<int>>> values;
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    const SettingEntry& entry = kLayout[i];
    if (!IsLiveLevel(entry.source)) {
      if (!wanted(entry)) continue;
      std::uint8_t value = 0;
      const bool read = commands.ReadEeprom(entry.index, value);
      values.emplace_back(&entry, read ? std::optional<int>(value) : std::nullopt);
      continue;
    }
    if (!StartsArray(i)) continue;
    // The array's run: each operation that carries a wanted entry is read once.
    std::size_t last = i;
    while (!EndsArray(last)) ++last;
    // One slot per operation, with slot 0 unused because operations start at 1: -1 is not tried
    // yet, 0 failed, 1 succeeded.
    std::vector<int> outcome(std::size_t(ArrayOperationCount(entry.source)) + 1, -1);
    for (std::size_t k = i; k <= last; ++k) {
      if (!wanted(kLayout[k])) continue;
      int& read = outcome[std::size_t(ArrayOperationOf(kLayout[k]))];
      // A failure is remembered too, so it is not retried for the next entry. Asking for STATE21
      // and STATE23 sends a single ReadDigit(2), and if that fails both come back as none.
      if (read == -1)
        read = ReadArray(commands, entry.source, ArrayOperationOf(kLayout[k])) ? 1 : 0;
      values.emplace_back(&kLayout[k], read == 1 ? std::optional<int>(LevelOf(commands, kLayout[k]))
                                                 : std::nullopt);
    }
  }
  return values;
}

std::vector<std::string> WriteSettings(
    ConfiguratorCommands& commands,
    const std::vector<std::pair<const SettingEntry*, int>>& values) {
  // The first match wins when an entry is given twice. Unlike in ReadSettings, an empty list
  // selects nothing.
  const auto given = [&values](const SettingEntry& entry) {
    return std::find_if(values.begin(), values.end(),
                        [&entry](const auto& value) { return value.first == &entry; });
  };
  std::vector<std::string> failed;
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    const SettingEntry& entry = kLayout[i];
    if (!IsLiveLevel(entry.source)) {
      const auto value = given(entry);
      // The cast keeps the value modulo 256, so 300 is written as 44 and -1 as 255. A failure is
      // noted and the walk goes on.
      if (value != values.end() &&
          !commands.WriteEeprom(entry.index, static_cast<std::uint8_t>(value->second))) {
        failed.push_back("EEPROM " + std::to_string(entry.index));
      }
      continue;
    }
    if (!StartsArray(i)) continue;
    std::size_t last = i;
    while (!EndsArray(last)) ++last;
    // Each operation that carries a given value: its levels read, changed and written back.
    for (int n = 1; n <= ArrayOperationCount(entry.source); ++n) {
      bool touched = false;
      for (std::size_t k = i; k <= last; ++k) {
        touched =
            touched || (ArrayOperationOf(kLayout[k]) == n && given(kLayout[k]) != values.end());
      }
      if (!touched) continue;
      // One operation carries several levels, so the neighbours of a changed one must be fetched
      // first. For STATE12 alone, ReadDigit(1) brings in five columns, index 1 is replaced and
      // WriteDigit(1) follows. When the read fails the write is skipped, as it could send outdated
      // neighbours.
      if (!ReadArray(commands, entry.source, n)) {
        failed.push_back(ArrayReadName(entry.source, n));
        continue;
      }
      // This must follow the read, which would otherwise overwrite the new values.
      for (std::size_t k = i; k <= last; ++k) {
        const auto value = given(kLayout[k]);
        if (ArrayOperationOf(kLayout[k]) == n && value != values.end()) {
          LevelOf(commands, kLayout[k]) = static_cast<std::uint8_t>(value->second);
        }
      }
      if (!WriteArray(commands, entry.source, n)) {
        // The prefix tells the two failures apart: "LED_D1" is a failed read, "write of LED_D1" a
        // failed write.
        failed.push_back("write of " + ArrayReadName(entry.source, n));
      }
    }
  }
  return failed;
}

}  // namespace kv318::configurator
