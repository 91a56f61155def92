#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/log_sink.h"
#include "updater/firmware_image.h"

namespace kv318::updater {

// A signed firmware package (.kvfw), byte by byte in docs/firmware-package.md: a header that says
// what the image is, the image itself (the payload: the bytes of a .bin or .cbin file), and an
// Ed25519 signature over header and payload. Every number is little-endian.
inline constexpr std::array<std::uint8_t, 8> kPackageMagic = {'K', 'V', '3', '1',
                                                              '8', 'F', 'W', 0x1A};
inline constexpr std::uint16_t kPackageFormatVersion = 1;
inline constexpr std::size_t kPackageFixedHeaderSize = 80;  // the header of version 1 before notes
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSecretKeySize = 64;
inline constexpr std::size_t kKeyIdSize = 8;
inline constexpr std::size_t kProductSize = 8;
inline constexpr const char* kPackageProduct = "KV318";
inline constexpr std::size_t kMaxNotesSize = 4096;

// Field offsets of the header, version 1.
namespace package_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kFormatVersion = 8;
inline constexpr std::size_t kHeaderLength = 10;
inline constexpr std::size_t kProduct = 12;
inline constexpr std::size_t kImageKind = 20;
inline constexpr std::size_t kReserved = 21;
inline constexpr std::size_t kFirmwareVersion = 22;
inline constexpr std::size_t kMinBootloader = 24;
inline constexpr std::size_t kNotesLength = 26;
inline constexpr std::size_t kPayloadLength = 28;
inline constexpr std::size_t kPayloadSha256 = 32;
inline constexpr std::size_t kBuildTime = 64;
inline constexpr std::size_t kKeyId = 72;
inline constexpr std::size_t kNotes = 80;
}  // namespace package_offset

enum class ImageKind : std::uint8_t {
  kPlain = 0,      // a .bin: pages go to the device as they stand
  kConverted = 1,  // a .cbin: the bootloader converts every page before it writes or compares it
};

using KeyId = std::array<std::uint8_t, kKeyIdSize>;
using Sha256 = std::array<std::uint8_t, 32>;

// The fields of a package's header.
struct PackageHeader {
  std::uint16_t format_version = kPackageFormatVersion;
  std::uint16_t header_length = 0;
  std::string product = kPackageProduct;
  ImageKind kind = ImageKind::kPlain;
  std::uint16_t firmware_version = 0;  // as the application reports it in its identify reply
  std::uint16_t min_bootloader = 0;    // the lowest bootloader version the image needs
  std::uint32_t payload_length = 0;
  Sha256 payload_sha256{};
  std::int64_t build_time = 0;  // seconds since 1970, UTC
  std::string notes;            // free text, UTF-8
  KeyId key_id{};
};

// An Ed25519 public key, and the id packages name it by: the first 8 bytes of its SHA-256.
struct PublicKey {
  std::array<std::uint8_t, kPublicKeySize> bytes{};
  KeyId id{};
  std::string source;  // the file it came from, for messages
};

// A secret key in memory; wiped when it goes.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  std::array<std::uint8_t, kSecretKeySize>& bytes() { return bytes_; }
  const std::array<std::uint8_t, kSecretKeySize>& bytes() const { return bytes_; }
  // The public half, as libsodium keeps it in the secret key's last 32 bytes.
  PublicKey Public() const;

 private:
  std::array<std::uint8_t, kSecretKeySize> bytes_{};
};

// Why a package is refused.
enum class PackageError {
  kNone,
  kNotAPackage,        // no magic at its start
  kTruncated,          // shorter than its lengths say
  kOverlong,           // longer than its lengths say
  kBadLengths,         // a header length that cannot be
  kUnknownKey,         // signed by a key that is not trusted (or no key is)
  kBadSignature,       // the signature does not hold
  kUnknownFormat,      // a format version this reader does not know
  kBadHeader,          // a field out of its range (kind, notes length, reserved byte)
  kWrongProduct,       // made for another product
  kPayloadDigest,      // the payload's SHA-256 differs from the header's
  kPayloadDoesNotFit,  // empty, or larger than the application area
};

// A package read and checked.
struct PackageCheck {
  PackageError error = PackageError::kNone;
  std::string reason;                   // English, one phrase, when refused
  std::optional<PackageHeader> header;  // the header's fields, when they could be read at all
  bool signature_checked = false;       // a trusted key was found and the signature was computed
  bool signature_ok = false;
  std::string key_source;             // the trusted key's file, when found
  std::vector<std::uint8_t> payload;  // only when the whole check passed

  bool ok() const { return error == PackageError::kNone; }
};

// Whether these bytes begin like a package (the magic).
[[nodiscard]] bool LooksLikePackage(std::span<const std::uint8_t> bytes);

// The full check of a package: lengths against the size first, then the signature against the
// trusted keys; only a package whose signature holds has its other fields judged (format version,
// product, kind, payload digest, payload that fits the application area of `max_payload` bytes).
// A refused package still has `header` when its fixed part is there, for inspection: those fields
// are shown for what they are worth, and used for nothing.
[[nodiscard]] PackageCheck CheckPackage(std::span<const std::uint8_t> bytes,
                                        const std::vector<PublicKey>& trusted,
                                        std::size_t max_payload);

// A package of `payload` signed with `key`; the header's lengths, digest and key id are filled in
// here, the other fields taken from `header`.
[[nodiscard]] std::vector<std::uint8_t> MakePackage(PackageHeader header,
                                                    std::span<const std::uint8_t> payload,
                                                    const SecretKey& key);

// The key id as 16 lower-case hex digits; a digest as 64.
[[nodiscard]] std::string HexOf(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string KindName(ImageKind kind);  // "plain" or "converted"

// Key files (docs/firmware-package.md): one line each, "kv318-ed25519-public HEX64" and
// "kv318-ed25519-secret HEX128".
// Writes NAME.secret (created, never opened through a link or over an existing file, mode 0600)
// and NAME.pub. False with `error` set; a secret file it made is removed again when the public one
// cannot be written.
[[nodiscard]] bool GenerateKeyPair(const std::string& name, std::string& error);
// Reads a secret key; refused when the file is readable or writable by others than its owner.
[[nodiscard]] bool ReadSecretKey(const std::string& path, SecretKey& key, std::string& error);
[[nodiscard]] std::optional<PublicKey> ReadPublicKey(const std::string& path, std::string& error);

// The folder of trusted keys: KV318_TRUSTED_KEYS when set (and not empty), else
// /etc/kv318/trusted-keys.
[[nodiscard]] std::string TrustedKeysFolder();
inline constexpr const char* kDefaultTrustedKeysFolder = "/etc/kv318/trusted-keys";

// The trusted keys: every `files` key (each must read, else `error` and none) and every *.pub of
// `folder` (a missing folder has none; a file there that is no key is told in `skipped`).
struct TrustedKeys {
  std::vector<PublicKey> keys;
  std::vector<std::string> skipped;  // "FILE: why", folder files only
};
[[nodiscard]] std::optional<TrustedKeys> LoadTrustedKeys(const std::vector<std::string>& files,
                                                         const std::string& folder,
                                                         std::string& error);

// Reads a whole regular file of at most `limit` bytes; none with `error` set.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path,
                                                                     std::size_t limit,
                                                                     std::string& error);

// The window's file load: a file that begins like a package is read whole and checked against
// the keys of TrustedKeysFolder(); its payload is loaded with its kind ("Загружено N байт", after a
// line naming the package's version and key). A package that fails loads nothing and logs one line,
// kPackageRefusedPrefix, the reason in brackets, and the name. Any other file loads as
// LoadFirmwareFile loads it.
void LoadFirmwareOrPackage(FirmwareImage& image, const QString& path, const QString& name,
                           LogSink& log);
// The same with the trusted keys given (for tests).
void LoadFirmwareOrPackage(FirmwareImage& image, const QString& path, const QString& name,
                           const std::vector<PublicKey>& trusted, LogSink& log);

// The reason of a refusal in the window's words.
[[nodiscard]] std::string RussianReason(const PackageCheck& check);

inline constexpr const char* kPackageRefusedPrefix = "Пакет прошивки не принят (";
inline constexpr const char* kPackageLoadedPrefix = "Пакет прошивки: версия ";

// The largest package file any reader takes: the application area, the longest notes, the header
// and the signature.
inline constexpr std::size_t kMaxPackageFileSize = 57344 + 65535 + kSignatureSize;

}  // namespace kv318::updater
