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
#include "configurator/settings_layout.h"
#include "link/device_name.h"

namespace kv318::configurator {

namespace {

using Entry = SettingEntry;
using enum SettingSource;
const std::span<const SettingEntry> kLayout = SettingsLayout();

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
  if (!attached) {
    commands.link().log().Append(kNotAttachedLine);
    return false;
  }
  const QFileInfo info(ResolvePath(path));
  if (!info.exists() || info.isDir()) {
    commands.link().log().Append(kNotFoundLine + EscapedForLog(shown_name).toStdString());
    return false;
  }
  return LoadSettingsValues(commands, attached, ReadSettingsFile(path), shown_name);
}

SettingsFileContents ReadSettingsFile(const QString& path) {
  SettingsFileContents file;
  // A file that exists but cannot be read loads as an empty one: the live levels still go
  // through their read and write, and nothing else is sent.
  QString reason;
  std::optional<std::string> bytes = ReadSettingsBytes(ResolvePath(path), reason);
  file.readable = bytes.has_value();
  if (file.readable) file.bytes = std::move(*bytes);
  const IniFile ini(file.bytes, SettingsScope());
  file.values.reserve(std::size(kLayout));
  for (const Entry& entry : kLayout)
    file.values.push_back(ini.ReadInteger(entry.section, entry.key));
  return file;
}

bool LoadSettingsValues(ConfiguratorCommands& commands, bool attached,
                        const SettingsFileContents& file, const QString& shown_name) {
  LogSink& log = commands.link().log();
  if (!attached) {
    log.Append(kNotAttachedLine);
    return false;
  }
  bool all_ok = file.readable;
  const auto track = [&all_ok](bool ok) { all_ok = all_ok && ok; };
  // -1 (absent, not a number, or -1 itself) leaves the device value alone; any other number
  // goes to the device as its low byte, without range checks (300 gives 44, -2 gives 254). A
  // level array is read, has the file's values put over it and is sent back whole, also when the
  // file has none of its keys; a cell is written only when its key is present.
  for (std::size_t i = 0; i < std::size(kLayout); ++i) {
    const Entry& entry = kLayout[i];
    const std::int32_t value = i < file.values.size() ? file.values[i] : -1;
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
