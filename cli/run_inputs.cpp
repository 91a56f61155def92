#include "cli/run_inputs.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

#include "cli/job_pool.h"
#include "link/file_name.h"

namespace kv318::cli {

namespace {

FileDigest DigestOf(const char* bytes, std::size_t size) {
  QCryptographicHash hash(QCryptographicHash::Sha256);
  hash.addData(QByteArrayView(bytes, qsizetype(size)));
  return FileDigest{hash.result().toHex().toStdString(), std::int64_t(size)};
}

// The image, with the updater's rules, and stricter: a file that does not fit the application
// area, or an empty one, is refused before any unit is touched.
bool LoadImage(const std::string& file, Reporter& reporter, RunInputs& inputs) {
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
  if (info.size() > updater::FirmwareImage::kSize) {
    reporter.Error(file + ": " + std::to_string(info.size()) +
                   " bytes do not fit the application area of " +
                   std::to_string(updater::FirmwareImage::kSize));
    return false;
  }
  UnitLog log;
  updater::FirmwareImage& image = inputs.image.emplace();
  image.LoadFirmwareFile(path, log);
  if (image.LoadedLength() <= 0) {
    reporter.Error(file + (info.size() == 0 ? ": empty" : ": cannot be read"));
    return false;
  }
  // The digest is that of the bytes the units get: the file was read once, into the image.
  inputs.image_digest = DigestOf(reinterpret_cast<const char*>(image.bytes().data()),
                                 std::size_t(image.LoadedLength()));
  return true;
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
  SettingsInput& settings = inputs.settings.emplace();
  settings.path = path;
  settings.contents = configurator::ReadSettingsFile(path);
  // A file too large to be a settings file loads as an empty one, and its load fails; its record
  // still names the file as it is.
  settings.digest = settings.contents.readable
                        ? DigestOf(settings.contents.bytes.data(), settings.contents.bytes.size())
                        : DigestFile(path).value_or(FileDigest{});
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

}  // namespace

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
  if (spec.image && !LoadImage(options.file, reporter, *inputs)) {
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
