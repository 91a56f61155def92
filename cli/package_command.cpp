/*
 * Carries out the three package commands, which work on files alone: making a key pair, signing an
 * image into a package, and showing what a package holds. RunPackageCommand picks one by
 * options.command and hands back its exit code. Each step reports its own failure and returns at
 * once, with the usage status for keys and output files and the bad-input status for images, notes
 * and packages. Creating builds the whole package in memory before the output is touched, so a bad
 * input writes no package.
 */
#include "cli/package_command.h"

#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <cstdlib>

#include "cli/exit_status.h"
#include "cli/run_inputs.h"
#include "updater/firmware_image.h"
#include "updater/firmware_package.h"

namespace kv318::cli {

namespace {

using updater::FirmwareImage;
using updater::HexOf;
using updater::PackageCheck;

int Keygen(const CliOptions& options, Reporter& reporter) {
  std::string error;
  if (!updater::GenerateKeyPair(options.file, error)) {
    reporter.Error(error);
    return Code(ExitStatus::kUsage);
  }
  std::string pub_error;
  // Reads the public file back to show its key id. If that fails the id is shown as "?" and the
  // command still succeeds, since the pair has been generated.
  const std::optional<updater::PublicKey> key =
      updater::ReadPublicKey(options.file + ".pub", pub_error);
  reporter.Note("wrote " + options.file + ".secret (keep it to yourself) and " + options.file +
                ".pub, key id " + (key ? HexOf(key->id) : std::string("?")));
  return Code(ExitStatus::kOk);
}

// The build time: SOURCE_DATE_EPOCH when set (reproducible builds), else now.
std::int64_t BuildTime() {
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch != nullptr && *epoch != '\0') {
    char* end = nullptr;
    const long long value = std::strtoll(epoch, &end, 10);
    // Only a text that is a number to its end counts: 1740835800 is taken, while 12abc leaves end
    // at the a and falls through to the clock.
    if (end != nullptr && *end == '\0') return value;
  }
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int Create(const CliOptions& options, Reporter& reporter) {
  std::string error;
  updater::SecretKey key;
  if (!updater::ReadSecretKey(options.secret_key, key, error)) {
    reporter.Error("--key " + error);
    return Code(ExitStatus::kUsage);
  }
  // The image as the updater takes it: a regular file that fits the application area, not empty.
  const std::optional<std::vector<std::uint8_t>> image =
      updater::ReadSmallFile(options.file, FirmwareImage::kSize, error);
  if (!image) {
    reporter.Error(error);
    return Code(ExitStatus::kBadInput);
  }
  if (image->empty()) {
    reporter.Error(options.file + ": empty");
    return Code(ExitStatus::kBadInput);
  }
  // Without this check a package given as IMAGE would be wrapped and signed as if it were a raw
  // image.
  if (updater::LooksLikePackage(*image)) {
    reporter.Error(options.file + ": already a firmware package");
    return Code(ExitStatus::kBadInput);
  }
  updater::PackageHeader header;
  header.kind = updater::IsCbinFile(QString::fromStdString(options.file))
                    ? updater::ImageKind::kConverted
                    : updater::ImageKind::kPlain;
  // ParseCommandLine holds both numbers to 0..65535, so the casts to 16 bits lose nothing. The
  // default of package_version, -1, would turn into 65535, but --version is required for this
  // command.
  header.firmware_version = static_cast<std::uint16_t>(options.package_version);
  header.min_bootloader = static_cast<std::uint16_t>(options.min_bootloader);
  header.build_time = BuildTime();
  if (!options.notes_file.empty()) {
    const std::optional<std::vector<std::uint8_t>> notes =
        updater::ReadSmallFile(options.notes_file, updater::kMaxNotesSize, error);
    if (!notes) {
      reporter.Error("--notes " + error);
      return Code(ExitStatus::kBadInput);
    }
    header.notes.assign(notes->begin(), notes->end());
    // Decoding replaces malformed bytes, so notes that are not UTF-8 come back different when
    // encoded again. Inspect later decodes the notes as UTF-8 for its JSON.
    if (QString::fromUtf8(header.notes).toUtf8().toStdString() != header.notes) {
      reporter.Error("--notes " + options.notes_file + ": not UTF-8 text");
      return Code(ExitStatus::kBadInput);
    }
  }
  const std::vector<std::uint8_t> package = updater::MakePackage(header, *image, key);
  const std::string text(package.begin(), package.end());
  if (!OutputFileUsable("-o", options.output, reporter)) return Code(ExitStatus::kUsage);
  if (!SaveOutputFile(QString::fromStdString(options.output), text, error)) {
    reporter.Error("-o " + options.output + ": " + error);
    return Code(ExitStatus::kUsage);
  }
  reporter.Note("wrote " + options.output + ": version " + std::to_string(options.package_version) +
                ", " + updater::KindName(header.kind) + " image of " +
                std::to_string(image->size()) + " bytes, key " + HexOf(key.Public().id));
  return Code(ExitStatus::kOk);
}

// 1740835800 gives 2025-03-01T13:30:00Z. For a time whose year does not fit std::tm, gmtime_r
// returns null and the "?" set beforehand is what comes back.
std::string Utc(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  char text[40] = "?";
  if (::gmtime_r(&time, &parts) != nullptr) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  }
  return text;
}

int Inspect(const CliOptions& options, Reporter& reporter, const Reporter::Writer& out) {
  std::string error;
  const std::optional<updater::TrustedKeys> trusted =
      updater::LoadTrustedKeys(options.trusted_keys, updater::TrustedKeysFolder(), error);
  if (!trusted) {
    reporter.Error("--trusted-key " + error);
    return Code(ExitStatus::kUsage);
  }
  // A skipped key is reported but does not stop the inspection, and it does not change the exit
  // code: that follows from the package check alone.
  for (const std::string& skipped : trusted->skipped) reporter.Error("skipped " + skipped);
  const std::optional<std::vector<std::uint8_t>> bytes =
      updater::ReadSmallFile(options.file, updater::kMaxPackageFileSize, error);
  if (!bytes) {
    reporter.Error(error);
    return Code(ExitStatus::kBadInput);
  }
  const PackageCheck check = updater::CheckPackage(*bytes, trusted->keys, FirmwareImage::kSize);
  // Three states, as a signature that could not be checked is not the same as one that was checked
  // and failed; signature_ok counts only when signature_checked is set.
  const char* signature = !check.signature_checked ? "not checked"
                          : check.signature_ok     ? "holds"
                                                   : "does not hold";
  if (options.json) {
    QJsonObject object;
    object.insert("file", QString::fromStdString(options.file));
    // QJsonValue has no constructor for an unsigned 64-bit size, so the call would be ambiguous
    // without the cast to qint64.
    object.insert("file_size", qint64(bytes->size()));
    // The fields depend on a header having been read, not on the verdict: a refused package can
    // still show them. A reader of the JSON must go by "ok" and must expect these keys to be
    // missing.
    if (check.header) {
      const updater::PackageHeader& h = *check.header;
      object.insert("format_version", h.format_version);
      object.insert("header_length", h.header_length);
      object.insert("product", QString::fromStdString(h.product));
      object.insert("image_kind", QString::fromStdString(updater::KindName(h.kind)));
      object.insert("firmware_version", h.firmware_version);
      object.insert("min_bootloader", h.min_bootloader);
      object.insert("payload_length", qint64(h.payload_length));
      object.insert("payload_sha256", QString::fromStdString(HexOf(h.payload_sha256)));
      object.insert("build_time", qint64(h.build_time));
      object.insert("notes", QString::fromUtf8(h.notes));
      object.insert("key_id", QString::fromStdString(HexOf(h.key_id)));
    }
    object.insert("signature", signature);
    // Present only when the check names a source for the key; the text form likewise leaves out
    // the brackets after the key id.
    if (!check.key_source.empty())
      object.insert("key_file", QString::fromStdString(check.key_source));
    object.insert("ok", check.ok());
    if (!check.ok()) object.insert("error", QString::fromStdString(check.reason));
    out(QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString() + "\n");
  } else {
    std::string text = "file: " + options.file + " (" + std::to_string(bytes->size()) + " bytes)\n";
    if (check.header) {
      const updater::PackageHeader& h = *check.header;
      text += "format version: " + std::to_string(h.format_version) + "\n";
      text += "header length: " + std::to_string(h.header_length) + "\n";
      text += "product: " + h.product + "\n";
      text += "image kind: " + updater::KindName(h.kind) + "\n";
      text += "firmware version: " + std::to_string(h.firmware_version) + "\n";
      text += "min bootloader: " + std::to_string(h.min_bootloader) + "\n";
      text += "payload: " + std::to_string(h.payload_length) + " bytes, sha256 " +
              HexOf(h.payload_sha256) + "\n";
      text += "build time: " + Utc(h.build_time) + "\n";
      text += "key id: " + HexOf(h.key_id) +
              (check.key_source.empty() ? "" : " (" + check.key_source + ")") + "\n";
      text += "notes: " + h.notes + "\n";
    }
    text += std::string("signature: ") + signature + "\n";
    text += check.ok() ? "package: ok\n" : "package: refused: " + check.reason + "\n";
    out(text);
  }
  // A refused package is still printed in full, with its reason, and then ends with the bad-input
  // status, so a script can go by the exit code alone.
  return check.ok() ? Code(ExitStatus::kOk) : Code(ExitStatus::kBadInput);
}

}  // namespace

int RunPackageCommand(const CliOptions& options, Reporter& reporter, const Reporter::Writer& out) {
  switch (options.command) {
    case Command::kPackageKeygen:
      return Keygen(options, reporter);
    case Command::kPackageCreate:
      return Create(options, reporter);
    case Command::kPackageInspect:
      return Inspect(options, reporter, out);
    // The parser requires a subcommand of package, so this answers only a caller that passes some
    // other command.
    default:
      return Code(ExitStatus::kUsage);
  }
}

}  // namespace kv318::cli
