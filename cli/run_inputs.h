#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "cli/exit_status.h"
#include "cli/options.h"
#include "cli/records.h"
#include "cli/reporter.h"
#include "configurator/settings_file.h"
#include "configurator/settings_layout.h"
#include "updater/firmware_image.h"

namespace kv318::cli {

using SettingValues = std::vector<std::pair<const configurator::SettingEntry*, int>>;

// The settings file a run loads into its units, as read at its start.
struct SettingsInput {
  QString path;  // as given, and as the units' log lines name it
  configurator::SettingsFileContents contents;
  FileDigest digest;        // of the bytes every unit gets
  SettingValues read_back;  // the values the file sets, each as the unit should hold it
};

// The firmware package a run flashes, as checked at its start (docs/firmware-package.md).
struct PackageInput {
  int version = 0;         // what every unit's application must report once it runs the image
  int min_bootloader = 0;  // the lowest bootloader version a unit may have
  std::string key_id;      // 16 hex digits
  std::string payload_sha256;
};

// What a run works with, made once before any unit is touched and shared, unchanged, by every
// unit's job: a file edited while the units are at work changes nothing of the run, and the
// digests in the records are those of the bytes the units got.
struct RunInputs {
  std::optional<updater::FirmwareImage> image;          // update, verify, station
  std::optional<FileDigest> image_digest;               // of the file's bytes, as read
  std::optional<PackageInput> package;                  // when the image came in a package
  std::optional<SettingsInput> settings;                // settings load; the station's --settings
  QString save_path;                                    // settings save: the file written
  std::vector<const configurator::SettingEntry*> keys;  // get; empty: every setting
  SettingValues values;                                 // set
  // The station's settings file goes into its records beside the image, not in the image's place.
  bool station = false;
  // The files a unit's record names: for the station the image and the settings file, for the
  // others the one file the operation carries (none for the operations without).
  [[nodiscard]] std::optional<FileDigest> RecordFile() const;
  [[nodiscard]] std::optional<FileDigest> RecordSettings() const;
};

struct [[nodiscard]] MadeInputs {
  std::shared_ptr<const RunInputs> inputs;  // none when the run cannot go on
  ExitStatus status = ExitStatus::kOk;      // why not: a bad file, an unknown setting
};

// A file written whole beside itself (a report, the metrics, a package): its folder must be there
// and take new files, and the name must be no link. Told through `reporter` with `option` when not.
[[nodiscard]] bool OutputFileUsable(const std::string& option, const std::string& file,
                                    Reporter& reporter);

// Checks the run's outputs, for a command with jobs: the folder of the units' logs (made when it
// is not there) and that of every report and of the metrics must take files. Then reads and checks
// what the command's row asks for, in this order: the image (a package checked completely against
// the trusted keys, or a raw image unless --require-signed), the settings file, the settings by
// name and the values to write. The first that cannot be used is told through `reporter` and ends
// the run (kUsage for an output or a setting that does not exist, kBadInput for a file).
[[nodiscard]] MadeInputs MakeRunInputs(const CliOptions& options, Reporter& reporter);

}  // namespace kv318::cli
