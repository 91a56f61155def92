#include "configurator/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <cctype>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "configurator/ini_file.h"
#include "link/device_name.h"

namespace kv318::configurator {

namespace {

// The file's layout: the 57 entries, each with the device byte it stands for, in the order
// the device sees them. Saving and loading both walk this table, and it alone says which
// entries a file is read for.
//
// A live level is one byte of a level array of the command set. The array is read from the
// device as a whole (all of its read operations, before its first entry) and, by a load, written
// back as a whole (all of its write operations, after its last entry); its entries follow each
// other in the table. A default or system entry is one cell of the non-volatile memory, read or
// written on its own.
enum class Source {
  kTempLedLevel,  // TempLedLevels[index], through ReadLedT / WriteLedT
  kDigitColumn,   // DigitColumns[index / 5][index % 5], through ReadDigit / WriteDigit(1..3)
  kRgbLevel,      // RgbLevels[index], through ReadRgb / WriteRgb(1..5)
  kDefaultCell,   // non-volatile cell `index`: a default level
  kSystemCell,    // non-volatile cell `index`: a timing setting
};

struct Entry {
  const char* section;
  const char* key;  // in LED_D: the display position, then the column counted from 1
  Source source;
  std::uint8_t index;  // into the level array, or the cell's address
};

constexpr char kLedT[] = "LED_T";
constexpr char kLedD[] = "LED_D";
constexpr char kLedRgb[] = "LED_RGB";
constexpr char kSys[] = "SYS";

using enum Source;
constexpr Entry kLayout[] = {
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

constexpr bool IsLiveLevel(Source source) {
  return source == kTempLedLevel || source == kDigitColumn || source == kRgbLevel;
}

// How many entries each level array has; the table holds every one of them, one after the
// other, so that each array is read (and written) once.
constexpr int ArraySize(Source source) {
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
    const Entry& first = kLayout[i];
    if (!IsLiveLevel(first.source)) {
      ++i;
      continue;
    }
    for (int n = 0; n < ArraySize(first.source); ++n, ++i) {
      if (i >= std::size(kLayout) || kLayout[i].source != first.source || kLayout[i].index != n)
        return false;
    }
  }
  return true;
}
static_assert(std::size(kLayout) == 57);
static_assert(LayoutIsWhole(), "every level array's entries, whole and in order, one run each");

// The first and the last entry of a level array's run in the table.
bool StartsArray(std::size_t i) {
  return IsLiveLevel(kLayout[i].source) && (i == 0 || kLayout[i - 1].source != kLayout[i].source);
}
bool EndsArray(std::size_t i) {
  return IsLiveLevel(kLayout[i].source) &&
         (i + 1 == std::size(kLayout) || kLayout[i + 1].source != kLayout[i].source);
}

// The level array operations of a live entry's array: the reads (or writes) in the order they
// go to the device, and how the failure of the n-th read (from 1) is named.
int ArrayOperationCount(Source source) {
  switch (source) {
    case kDigitColumn:
      return kDigitPositionCount;
    case kRgbLevel:
      return kRgbGroupCount;
    default:
      return 1;
  }
}
bool ReadArray(ConfiguratorCommands& commands, Source source, int n) {
  switch (source) {
    case kDigitColumn:
      return commands.ReadDigit(n);
    case kRgbLevel:
      return commands.ReadRgb(n);
    default:
      return commands.ReadLedT();
  }
}
bool WriteArray(ConfiguratorCommands& commands, Source source, int n) {
  switch (source) {
    case kDigitColumn:
      return commands.WriteDigit(n);
    case kRgbLevel:
      return commands.WriteRgb(n);
    default:
      return commands.WriteLedT();
  }
}
std::string ArrayReadName(Source source, int n) {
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
std::uint8_t& LevelOf(ConfiguratorCommands& commands, const Entry& entry) {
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

// The 57 entries the file has for the device, by lower-case name: only these are read from a
// file, however many others it holds.
const IniFile::Scope& SettingsScope() {
  static const IniFile::Scope scope = [] {
    const auto lower = [](std::string text) {
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return text;
    };
    IniFile::Scope s;
    for (const Entry& entry : kLayout) s[lower(entry.section)].insert(lower(entry.key));
    return s;
  }();
  return scope;
}

// The lines the file operations log; each is followed by the file name as it was given, with its
// controls escaped (EscapedForLog), so that a name cannot add lines of its own.
constexpr char kSavedLine[] = "Сохранен файл ";
// A save that wrote nothing adds kNotSavedReason and the failed reads after the name.
constexpr char kNotSavedLine[] = "Не сохранен файл ";
constexpr char kNotSavedReason[] = ": ошибка чтения ";
constexpr char kNotAttachedLine[] = "Устройство не подключено!";
constexpr char kNotFoundLine[] = "Не найден файл ";
constexpr char kLoadedLine[] = "Загружен файл ";

// A name without a folder is taken from the current directory; the existence test, the reading
// and the writing all use the path this gives.
QString ResolvePath(const QString& file_name) {
  return QDir::current().absoluteFilePath(file_name);
}

// The whole of a regular file of at most kMaxSettingsFileSize bytes; none with the reason when
// it cannot be had. Reads in pieces, so a file that grows while it is read cannot exceed it.
std::optional<std::string> ReadSettingsBytes(const QString& path, QString& reason) {
  const QFileInfo info(path);
  if (!info.isFile()) {
    reason = QStringLiteral("это не обычный файл");
    return std::nullopt;
  }
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    reason = file.errorString();
    return std::nullopt;
  }
  std::string bytes;
  char buffer[64 * 1024];
  for (;;) {
    const qint64 got = file.read(buffer, sizeof buffer);
    if (got < 0) {
      reason = file.errorString();
      return std::nullopt;
    }
    if (got == 0) break;
    if (static_cast<std::int64_t>(bytes.size()) + got > kMaxSettingsFileSize) {
      reason = QStringLiteral("файл больше %1 байт").arg(kMaxSettingsFileSize);
      return std::nullopt;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The new file replaces the old one: it takes the old file's owner and group where the saver may
// give them (root may; a member of the file's group may keep that group), so that a file shared
// by a group stays the group's. Where it may not, the new file is the saver's, as any new file.
void KeepOwnerAndGroup(QSaveFile& out, const QString& path) {
  struct stat old {};
  if (::stat(QFile::encodeName(path).constData(), &old) != 0) return;
  const int fd = out.handle();
  if (fd < 0) return;
  if (::fchown(fd, old.st_uid, old.st_gid) == 0) return;
  if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0) {
    // Not a member of the file's group: the new file is the saver's alone.
  }
}

SaveResult SaveFailed(const QString& file_name, const QString& reason) {
  return {SaveStatus::kFailed,
          QStringLiteral("Не удалось сохранить файл %1: %2").arg(file_name, reason)};
}

// Reads every value into the file in the order the device is to see the reads, and gives the
// names of the reads that failed, in that order, as the line about them lists them. A failed read
// does not stop the others: the device sees the same requests whatever becomes of each.
std::vector<std::string> ReadDeviceInto(ConfiguratorCommands& commands, IniFile& ini) {
  std::vector<std::string> failed;
  const auto note = [&failed](bool ok, std::string name) {
    if (!ok) failed.push_back(std::move(name));
  };
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    const Entry& entry = kLayout[i];
    if (!IsLiveLevel(entry.source)) {
      std::uint8_t value = 0;
      note(commands.ReadEeprom(entry.index, value), "EEPROM " + std::to_string(entry.index));
      ini.SetInteger(entry.section, entry.key, value);
      continue;
    }
    if (StartsArray(i)) {
      for (int n = 1; n <= ArrayOperationCount(entry.source); ++n)
        note(ReadArray(commands, entry.source, n), ArrayReadName(entry.source, n));
    }
    ini.SetInteger(entry.section, entry.key, LevelOf(commands, entry));
  }
  return failed;
}

}  // namespace

SaveResult SaveSettingsFile(ConfiguratorCommands& commands, bool attached,
                            const QString& file_name) {
  if (!attached) return {};
  const QString path = ResolvePath(file_name);

  // The lines of an existing file that are not ours must survive, so a file that cannot be read
  // is not replaced.
  IniFile ini;
  if (QFileInfo(path).exists()) {
    QString reason;
    std::optional<std::string> bytes = ReadSettingsBytes(path, reason);
    if (!bytes) return SaveFailed(file_name, reason);
    ini = IniFile(std::move(*bytes), SettingsScope());
  }

  // The new text goes to a temporary file beside the target, which replaces the target only when
  // all of it has been written. Opening it first means a folder that cannot be written is found
  // before the device is asked anything.
  QSaveFile out(path);
  if (!out.open(QIODevice::WriteOnly)) return SaveFailed(file_name, out.errorString());

  // A value a read could not fetch would be a guess (a stale level, a 0, a byte from a wrong
  // reply), and writing guesses over a good file loses the user's settings. So a save is all or
  // nothing: the temporary file is dropped unwritten and the target stays as it was.
  const std::vector<std::string> failed = ReadDeviceInto(commands, ini);
  if (!failed.empty()) {
    out.cancelWriting();
    std::string line = kNotSavedLine + EscapedForLog(file_name).toStdString() + kNotSavedReason;
    for (std::size_t i = 0; i < failed.size(); ++i) line += (i > 0 ? ", " : "") + failed[i];
    commands.link().log().Append(line);
    return {SaveStatus::kReadFailed, {}};
  }

  const std::string text = ini.Text();
  KeepOwnerAndGroup(out, path);
  if (out.write(text.data(), static_cast<qint64>(text.size())) !=
          static_cast<qint64>(text.size()) ||
      !out.commit()) {
    return SaveFailed(file_name, out.errorString());
  }
  commands.link().log().Append(kSavedLine + EscapedForLog(file_name).toStdString());
  return {SaveStatus::kSaved, {}};
}

bool LoadSettingsFile(ConfiguratorCommands& commands, bool attached, const QString& file_name) {
  return LoadSettingsFile(commands, attached, file_name, file_name);
}

bool LoadSettingsFile(ConfiguratorCommands& commands, bool attached, const QString& path,
                      const QString& shown_name) {
  LogSink& log = commands.link().log();
  if (!attached) {
    log.Append(kNotAttachedLine);
    return false;
  }
  const QString full_path = ResolvePath(path);
  const QFileInfo info(full_path);
  if (!info.exists() || info.isDir()) {
    log.Append(kNotFoundLine + EscapedForLog(shown_name).toStdString());
    return false;
  }

  // A file that exists but cannot be read loads as an empty one: the live levels still go
  // through their read and write, and nothing else is sent.
  QString reason;
  std::optional<std::string> bytes = ReadSettingsBytes(full_path, reason);
  const bool readable = bytes.has_value();
  const IniFile ini(readable ? std::move(*bytes) : std::string(), SettingsScope());

  bool all_ok = readable;
  const auto track = [&all_ok](bool ok) { all_ok = all_ok && ok; };
  // -1 (absent, not a number, or -1 itself) leaves the device value alone; any other number
  // goes to the device as its low byte, without range checks (300 gives 44, -2 gives 254). A
  // level array is read, has the file's values put over it and is sent back whole, also when the
  // file has none of its keys; a cell is written only when its key is present.
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    const Entry& entry = kLayout[i];
    const std::int32_t value = ini.ReadInteger(entry.section, entry.key);
    if (!IsLiveLevel(entry.source)) {
      if (value != -1) track(commands.WriteEeprom(entry.index, static_cast<std::uint8_t>(value)));
      continue;
    }
    if (StartsArray(i)) {
      for (int n = 1; n <= ArrayOperationCount(entry.source); ++n)
        track(ReadArray(commands, entry.source, n));
    }
    if (value != -1) LevelOf(commands, entry) = static_cast<std::uint8_t>(value);
    if (EndsArray(i)) {
      for (int n = 1; n <= ArrayOperationCount(entry.source); ++n)
        track(WriteArray(commands, entry.source, n));
    }
  }

  log.Append(kLoadedLine + EscapedForLog(shown_name).toStdString());
  return all_ok;
}

}  // namespace kv318::configurator
