#include "cli/run_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>

#include "cli/job_pool.h"
#include "cli/safe_folder.h"
#include "configurator/ini_file.h"
#include "link/file_name.h"
#include "updater/firmware_package.h"

namespace kv318::cli {

namespace {

FileDigest DigestOf(const char* bytes, std::size_t size) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(bytes, qsizetype(size)));
  return FileDigest{hash.result().toHex().toStdString(), std::int64_t(size)};
}

// The image, with the updater's rules, and stricter: a file that does not fit the application
// area, or an empty one, is refused before any unit is touched. A package is checked completely
// (lengths, key, signature, then its fields) and its payload is the image; a raw image is refused
// with --require-signed.
bool LoadImage(const CliOptions& options, Reporter& reporter, RunInputs& inputs) {
  const std::string& file = options.file;
  std::string error;
  const std::optional<updater::TrustedKeys> trusted =
      updater::LoadTrustedKeys(options.trusted_keys, updater::TrustedKeysFolder(), error);
  if (!trusted) {
    reporter.Error("--trusted-key " + error);
    return false;
  }
  const QString path = FileNameFromBytes(QByteArray::fromStdString(file));
  const QFileInfo info(path);
  if (!info.exists()) {
    reporter.Error(file + ": no such file");
    return false;
  }
  if (!updater::IsRegularFile(path)) {
    reporter.Error(file + ": not a regular file");
    return false;
  }
  // Read once: the bytes checked are the bytes flashed.
  const std::optional<std::vector<std::uint8_t>> bytes =
      updater::ReadSmallFile(file, updater::kMaxPackageFileSize, error);
  if (!bytes) {
    reporter.Error(info.size() > updater::FirmwareImage::kSize
                       ? file + ": " + std::to_string(info.size()) +
                             " bytes do not fit the application area of " +
                             std::to_string(updater::FirmwareImage::kSize)
                       : error);
    return false;
  }
  UnitLog log;
  updater::FirmwareImage& image = inputs.image.emplace();
  if (updater::LooksLikePackage(*bytes)) {
    for (const std::string& skipped : trusted->skipped) reporter.Error("skipped " + skipped);
    const updater::PackageCheck check =
        updater::CheckPackage(*bytes, trusted->keys, updater::FirmwareImage::kSize);
    if (!check.ok()) {
      reporter.Error(file + ": " + check.reason);
      return false;
    }
    image.LoadBytes(check.payload, check.header->kind == updater::ImageKind::kConverted, log);
    PackageInput& package = inputs.package.emplace();
    package.version = check.header->firmware_version;
    package.min_bootloader = check.header->min_bootloader;
    package.key_id = updater::HexOf(check.header->key_id);
    package.payload_sha256 = updater::HexOf(check.header->payload_sha256);
  } else {
    if (options.require_signed) {
      reporter.Error(file + ": a raw image; --require-signed takes signed packages (.kvfw) only");
      return false;
    }
    if (bytes->size() > std::size_t(updater::FirmwareImage::kSize)) {
      reporter.Error(file + ": " + std::to_string(bytes->size()) +
                     " bytes do not fit the application area of " +
                     std::to_string(updater::FirmwareImage::kSize));
      return false;
    }
    if (bytes->empty()) {
      reporter.Error(file + ": empty");
      return false;
    }
    image.LoadBytes(*bytes, updater::IsCbinFile(path), log);
  }
  // The digest is that of the file's bytes as read, once; for a raw image, the bytes the units get.
  inputs.image_digest = DigestOf(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return true;
}

// The load takes the file as the configurator window does: a value that is not a number is not
// loaded, a number outside 0..255 is loaded modulo 256 (-1 is the file's own "leave it"). Either
// is most likely a slip in the file, and is said, naming the setting, before any unit gets it.
void TellUnusualValues(const SettingsInput& settings, Reporter& reporter) {
  const configurator::IniFile ini(settings.contents.bytes);
  const auto layout = configurator::SettingsLayout();
  for (std::size_t i = 0; i < layout.size() && i < settings.contents.values.size(); ++i) {
    const std::optional<std::string> text = ini.ReadString(layout[i].section, layout[i].key);
    if (!text) continue;
    const std::string said = settings.path.toStdString() + ": " +
                             configurator::SettingName(layout[i]) + "=" + *text + ": ";
    const std::optional<std::int32_t> number = configurator::ParseIniInteger(*text);
    if (!number) {
      reporter.Error(said + "not a number: that setting is not loaded");
    } else if (*number != -1 && (*number < 0 || *number > 255)) {
      reporter.Error(said + "not 0..255: loaded as " + std::to_string(*number & 0xFF));
    }
  }
}

// A file to load must be there; one that is not is refused before any unit is touched.
bool ReadSettings(const std::string& file, Reporter& reporter, RunInputs& inputs) {
  const QString path = FileNameFromBytes(QByteArray::fromStdString(file));
  const QFileInfo info(path);
  if (!info.exists()) {
    reporter.Error(path.toStdString() + ": no such file");
    return false;
  }
  QFile probe(path);
  if (!info.isFile() || !probe.open(QIODevice::ReadOnly)) {
    reporter.Error(path.toStdString() + ": not a readable regular file");
    return false;
  }
  probe.close();
  // No settings file comes near the reader's limit: a larger one is a wrong file, and is refused
  // before any unit hears a thing (the window's load would take it as an empty file).
  if (info.size() > configurator::kMaxSettingsFileSize) {
    reporter.Error(path.toStdString() + ": " + std::to_string(info.size()) +
                   " bytes: larger than a settings file may be (" +
                   std::to_string(configurator::kMaxSettingsFileSize) + " bytes)");
    return false;
  }
  SettingsInput& settings = inputs.settings.emplace();
  settings.path = path;
  settings.contents = configurator::ReadSettingsFile(path);
  // Grown past the limit while it was read, or unreadable half way: refused as well.
  if (!settings.contents.readable) {
    reporter.Error(path.toStdString() + ": cannot be read whole (at most " +
                   std::to_string(configurator::kMaxSettingsFileSize) + " bytes)");
    return false;
  }
  settings.digest = DigestOf(settings.contents.bytes.data(), settings.contents.bytes.size());
  TellUnusualValues(settings, reporter);
  // The values the file sets, for every unit's read-back; the load takes each modulo 256.
  const auto layout = configurator::SettingsLayout();
  for (std::size_t i = 0; i < layout.size() && i < settings.contents.values.size(); ++i) {
    const std::int32_t value = settings.contents.values[i];
    if (value != -1) settings.read_back.emplace_back(&layout[i], value & 0xFF);
  }
  return true;
}

bool UnknownKey(const std::string& key, Reporter& reporter) {
  reporter.Error("no setting " + key +
                 " (names as in the settings file: LED_T.STATE1, LED_RGB.DEFAULT15, "
                 "SYS.TEMP_DELAY, ...)");
  return false;
}

// The settings named by get and set, each a name of the settings file in any case.
bool ResolveKeys(const CliOptions& options, const CommandSpec& spec, Reporter& reporter,
                 RunInputs& inputs) {
  if (spec.keys) {
    for (const std::string& key : options.keys) {
      const configurator::SettingEntry* entry = configurator::FindSetting(key);
      if (entry == nullptr) return UnknownKey(key, reporter);
      inputs.keys.push_back(entry);
    }
  }
  if (spec.values) {
    for (const auto& [key, value] : options.assignments) {
      const configurator::SettingEntry* entry = configurator::FindSetting(key);
      if (entry == nullptr) return UnknownKey(key, reporter);
      inputs.values.emplace_back(entry, value);
    }
  }
  return true;
}

// The folder of the units' logs, made when it is not there; looked at by the name's own bytes.
bool LogDirUsable(const std::string& dir, Reporter& reporter) {
  const QByteArray path = QByteArray::fromStdString(dir);
  if (!MakeFolders(path)) {
    reporter.Error("--log-dir " + dir + ": cannot be made");
    return false;
  }
  // The logs are appended to by name: in a folder another user can write (or owns), they could
  // plant links there or swap the logs.
  std::string why;
  if (!FolderIsSafe(dir, why)) {
    reporter.Error("--log-dir " + dir + ": " + why);
    return false;
  }
  if (::access(path.constData(), W_OK | X_OK) != 0) {
    reporter.Error("--log-dir " + dir + ": cannot be written");
    return false;
  }
  return true;
}

bool OutputsUsable(const CliOptions& options, Reporter& reporter) {
  if (!options.log_dir.empty() && !LogDirUsable(options.log_dir, reporter)) return false;
  for (const std::string& report : options.reports) {
    if (!OutputFileUsable("--report", report, reporter)) return false;
  }
  return options.metrics.empty() || OutputFileUsable("--metrics", options.metrics, reporter);
}

}  // namespace

// A file the run writes as it goes (a report, the metrics) is saved whole beside itself: its
// folder must be there and take new files. Checked before any unit is touched, so that no unit is
// worked on whose record could not be kept.
bool OutputFileUsable(const std::string& option, const std::string& file, Reporter& reporter) {
  // Looked at by the name's own bytes: a name that is no UTF-8 is not some other file's.
  QByteArray name = QByteArray::fromStdString(file);
  if (!name.startsWith('/')) {
    char here[4096];
    if (::getcwd(here, sizeof here) != nullptr) name = QByteArray(here) + "/" + name;
  }
  while (name.size() > 1 && name.endsWith('/')) name.chop(1);
  const qsizetype slash = name.lastIndexOf('/');
  const QByteArray folder = slash <= 0 ? QByteArray("/") : name.left(slash);
  const std::string folder_text = folder.toStdString();
  struct stat there {};
  struct stat folder_stat {};
  std::string why;
  if (::lstat(name.constData(), &there) == 0 && S_ISLNK(there.st_mode)) {
    why = "a symbolic link: not written through it";
  } else if (::stat(name.constData(), &there) == 0 && S_ISDIR(there.st_mode)) {
    why = "is a folder";
  } else if (::stat(folder.constData(), &folder_stat) != 0 && errno == ENOENT) {
    why = "its folder " + folder_text + " does not exist";
  } else if (::stat(folder.constData(), &folder_stat) != 0 || !S_ISDIR(folder_stat.st_mode)) {
    why = "its folder " + folder_text + " is not a folder";
  } else if (::access(folder.constData(), W_OK | X_OK) != 0) {
    why = "its folder " + folder_text + " cannot be written";
  } else {
    return true;
  }
  reporter.Error(option + " " + file + ": " + why);
  return false;
}

std::optional<FileDigest> RunInputs::RecordFile() const {
  if (image_digest) return image_digest;
  if (settings && !station) return settings->digest;
  return std::nullopt;
}

std::optional<FileDigest> RunInputs::RecordSettings() const {
  if (station && settings) return settings->digest;
  return std::nullopt;
}

MadeInputs MakeRunInputs(const CliOptions& options, Reporter& reporter) {
  const CommandSpec spec = CommandSpecOf(options.command);
  auto inputs = std::make_shared<RunInputs>();
  inputs->station = spec.work == CommandWork::kStation;
  // Only the commands with jobs keep logs, reports and metrics.
  if (spec.operation && !OutputsUsable(options, reporter)) return {nullptr, ExitStatus::kUsage};
  if (spec.image && !LoadImage(options, reporter, *inputs)) {
    return {nullptr, ExitStatus::kBadInput};
  }
  const std::string& settings_file = inputs->station ? options.settings_file : options.file;
  if (spec.settings_file && !settings_file.empty() &&
      !ReadSettings(settings_file, reporter, *inputs)) {
    return {nullptr, ExitStatus::kBadInput};
  }
  if (options.command == Command::kSettingsSave) {
    inputs->save_path = FileNameFromBytes(QByteArray::fromStdString(options.file));
  }
  if (!ResolveKeys(options, spec, reporter, *inputs)) return {nullptr, ExitStatus::kUsage};
  return {std::move(inputs), ExitStatus::kOk};
}

}  // namespace kv318::cli
