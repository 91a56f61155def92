/*
 * Builds, checks and loads signed firmware packages, and handles the key files behind them.
 * MakePackage lays out header, notes, payload and signature, and CheckPackage reads them back at
 * the same offsets. Checking has two stages: CheckFrame settles lengths and signature, then
 * CheckPackage judges the remaining fields, and the first failure ends it through Refused. The key
 * id ties signing to checking: IdOf derives it from the public key, MakePackage stores it, and
 * CheckFrame looks it up among the keys LoadTrustedKeys gathered. LoadFirmwareOrPackage joins
 * these steps for the window.
 */
#include "updater/firmware_package.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "link/device_name.h"
#include "link/file_name.h"

namespace kv318::updater {

namespace {

namespace off = package_offset;

// sodium_init gives 0 on the first start, 1 when already started and -1 on failure, so both 0 and
// 1 count as ready. The static local runs it once, even with several threads calling.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The caller must know that at + 1 is inside the span; nothing is checked here or in the readers
// below.
std::uint16_t U16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t U32(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 as a plain int
  // would run into the sign bit. Bytes 00 E0 00 00 give 0xE000, which is 57344.
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}
std::int64_t I64(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t(b[at + i]) << (8 * i);
  return static_cast<std::int64_t>(value);
}
void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}
void Put64(std::vector<std::uint8_t>& b, std::size_t at, std::int64_t v) {
  for (std::size_t i = 0; i < 8; ++i) b[at + i] = std::uint8_t(std::uint64_t(v) >> (8 * i));
}

Sha256 DigestOf(std::span<const std::uint8_t> bytes) {
  Sha256 digest{};
  SodiumReady();
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return digest;
}

// The id is computed from the key bytes each time and is not stored in key files, so signer and
// reader arrive at the same id from the same 32 bytes.
KeyId IdOf(const std::array<std::uint8_t, kPublicKeySize>& key) {
  const Sha256 digest = DigestOf(key);
  KeyId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

// The check refused: taken by reference, so that a reason made of the header's fields is made
// before anything is moved.
PackageCheck Refused(PackageCheck& check, PackageError error, std::string reason) {
  check.error = error;
  check.reason = std::move(reason);
  check.payload.clear();
  // The move is needed because check is a reference: returning it by name would copy the whole
  // result.
  return std::move(check);
}

// The header's fields as they stand; the caller has made sure the fixed part is there.
PackageHeader FieldsOf(std::span<const std::uint8_t> b) {
  PackageHeader header;
  header.format_version = U16(b, off::kFormatVersion);
  header.header_length = U16(b, off::kHeaderLength);
  // The name ends at the first zero byte or after 8 bytes, whichever comes first: KV318 and three
  // zeros read as five characters, and a name that fills the field needs no terminator.
  const auto* product = reinterpret_cast<const char*>(b.data() + off::kProduct);
  header.product.assign(product, strnlen(product, kProductSize));
  // The byte is cast unjudged, so kind can hold a value with no enumerator until CheckPackage has
  // tested it. KindName has a text for such values.
  header.kind = static_cast<ImageKind>(b[off::kImageKind]);
  header.firmware_version = U16(b, off::kFirmwareVersion);
  header.min_bootloader = U16(b, off::kMinBootloader);
  header.payload_length = U32(b, off::kPayloadLength);
  std::copy_n(b.begin() + off::kPayloadSha256, header.payload_sha256.size(),
              header.payload_sha256.begin());
  header.build_time = I64(b, off::kBuildTime);
  std::copy_n(b.begin() + off::kKeyId, header.key_id.size(), header.key_id.begin());
  const std::size_t notes = U16(b, off::kNotesLength);
  // This runs before the signature is checked, so the notes length may be anything. Notes are
  // taken only when they end inside both the header and the buffer: with a header length of 100
  // and a notes length of 30, 80 + 30 passes 100 and notes stays empty.
  if (off::kNotes + notes <= header.header_length && off::kNotes + notes <= b.size()) {
    header.notes.assign(reinterpret_cast<const char*>(b.data() + off::kNotes), notes);
  }
  return header;
}

// The structure and the signature: what must hold before any other field is believed. Only the
// lengths (to find the signature) and the key id (to find the key) are read before it.
PackageCheck CheckFrame(std::span<const std::uint8_t> bytes,
                        const std::vector<PublicKey>& trusted) {
  PackageCheck check;
  if (!LooksLikePackage(bytes)) {
    return Refused(check, PackageError::kNotAPackage, "not a firmware package");
  }
  // At least 80 + 64 = 144 bytes must be there before FieldsOf may read at its fixed offsets.
  if (bytes.size() < kPackageFixedHeaderSize + kSignatureSize) {
    return Refused(check, PackageError::kTruncated,
                   "truncated: " + std::to_string(bytes.size()) + " bytes");
  }
  check.header = FieldsOf(bytes);
  // Both lengths are held in 64 bits, because the largest sum, 65535 + 4294967295 + 64, does not
  // fit in 32 and would wrap to a small number that could pass the size tests.
  const std::uint64_t header_length = U16(bytes, off::kHeaderLength);
  const std::uint64_t payload_length = U32(bytes, off::kPayloadLength);
  // A shorter header would put the start of the payload among the fixed fields.
  if (header_length < kPackageFixedHeaderSize) {
    return Refused(check, PackageError::kBadLengths,
                   "header length " + std::to_string(header_length) + " is below " +
                       std::to_string(kPackageFixedHeaderSize));
  }
  const std::uint64_t expected = header_length + payload_length + kSignatureSize;
  if (bytes.size() < expected) {
    return Refused(
        check, PackageError::kTruncated,
        "truncated: " + std::to_string(bytes.size()) + " bytes of " + std::to_string(expected));
  }
  // The size must match exactly. With a header of 80 and a payload of 1000 the file has 1144
  // bytes: 1143 is truncated, 1145 is overlong.
  if (bytes.size() > expected) {
    return Refused(check, PackageError::kOverlong,
                   std::to_string(bytes.size() - expected) +
                       " bytes after the signature: not the file that was signed");
  }
  KeyId id{};
  std::copy_n(bytes.begin() + off::kKeyId, id.size(), id.begin());
  // The first key with the id is the one used. LoadTrustedKeys puts listed files ahead of the
  // folder's, so for a key present in both, key_source names the listed file.
  const auto key = std::find_if(trusted.begin(), trusted.end(),
                                [&id](const PublicKey& k) { return k.id == id; });
  if (key == trusted.end()) {
    return Refused(check, PackageError::kUnknownKey,
                   trusted.empty() ? "signed by key " + HexOf(id) + ", and no key is trusted"
                                   : "signed by key " + HexOf(id) + ", which is not trusted");
  }
  check.key_source = key->source;
  // Set before the result is known, so that a caller can tell a signature that failed from one
  // that was never computed for want of a key.
  check.signature_checked = true;
  SodiumReady();
  // The cast loses nothing: the sum is 64 less than bytes.size(), as the two size tests above have
  // shown. The signature starts right at this offset.
  const std::size_t signed_length = std::size_t(header_length + payload_length);
  check.signature_ok = crypto_sign_verify_detached(bytes.data() + signed_length, bytes.data(),
                                                   signed_length, key->bytes.data()) == 0;
  if (!check.signature_ok) {
    return Refused(check, PackageError::kBadSignature,
                   "the signature does not hold: the file was changed after it was signed");
  }
  return check;
}

}  // namespace

// sodium_memzero is used because a plain memset on memory about to go away may be dropped by the
// compiler.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// The id is derived here as well, while source stays empty, since this key did not come from a
// public key file.
PublicKey SecretKey::Public() const {
  PublicKey key;
  std::copy_n(bytes_.begin() + 32, kPublicKeySize, key.bytes.begin());
  key.id = IdOf(key.bytes);
  return key;
}

bool LooksLikePackage(std::span<const std::uint8_t> bytes) {
  // The size test must come first, or std::equal would read past the end of a shorter input. An
  // empty span is simply no package.
  return bytes.size() >= kPackageMagic.size() &&
         std::equal(kPackageMagic.begin(), kPackageMagic.end(), bytes.begin());
}

PackageCheck CheckPackage(std::span<const std::uint8_t> bytes,
                          const std::vector<PublicKey>& trusted, std::size_t max_payload) {
  PackageCheck check = CheckFrame(bytes, trusted);
  // A refusal may have no header at all, so it must return before the header is dereferenced
  // below. Once CheckFrame accepts, the header is set.
  if (!check.ok()) return check;
  // From here on the header is the signer's own.
  const PackageHeader& header = *check.header;
  // Judged before the other fields, because their offsets and meaning hold for this version.
  if (header.format_version != kPackageFormatVersion) {
    return Refused(check, PackageError::kUnknownFormat,
                   "format version " + std::to_string(header.format_version) +
                       " is not known (this tool reads version " +
                       std::to_string(kPackageFormatVersion) + ")");
  }
  // Read from the bytes again and not taken from header.notes.size(), because FieldsOf leaves
  // notes empty when the stated length does not fit. Notes of 20 bytes need a header length of
  // exactly 100.
  const std::size_t notes = U16(bytes, off::kNotesLength);
  if (header.header_length != kPackageFixedHeaderSize + notes) {
    return Refused(check, PackageError::kBadHeader,
                   "header length " + std::to_string(header.header_length) +
                       " does not match its notes of " + std::to_string(notes) + " bytes");
  }
  if (bytes[off::kReserved] != 0 ||
      (header.kind != ImageKind::kPlain && header.kind != ImageKind::kConverted)) {
    return Refused(check, PackageError::kBadHeader,
                   "image kind " + std::to_string(bytes[off::kImageKind]) + "/" +
                       std::to_string(bytes[off::kReserved]) + " is not known");
  }
  if (header.product != kPackageProduct) {
    return Refused(check, PackageError::kWrongProduct,
                   "made for product \"" + header.product + "\", not " + kPackageProduct);
  }
  // In bounds without another test: CheckFrame has made sure that header, payload and signature
  // add up to the exact size.
  const auto payload = bytes.subspan(header.header_length, header.payload_length);
  if (DigestOf(payload) != header.payload_sha256) {
    return Refused(check, PackageError::kPayloadDigest,
                   "the payload's SHA-256 differs from the one in the header");
  }
  // This comes after the digest, so an empty payload is reported as empty only when the header
  // holds the digest of zero bytes; otherwise the digest error is given.
  if (payload.empty() || payload.size() > max_payload) {
    return Refused(check, PackageError::kPayloadDoesNotFit,
                   payload.empty() ? "the payload is empty"
                                   : "the payload of " + std::to_string(payload.size()) +
                                         " bytes does not fit the application area of " +
                                         std::to_string(max_payload));
  }
  // The payload is copied, so the result stays valid after the caller's buffer is gone.
  check.payload.assign(payload.begin(), payload.end());
  return check;
}

std::vector<std::uint8_t> MakePackage(PackageHeader header, std::span<const std::uint8_t> payload,
                                      const SecretKey& key) {
  const std::size_t header_length = kPackageFixedHeaderSize + header.notes.size();
  // The buffer starts as zeros, which leaves the reserved byte and the unused end of the product
  // field at 0, as the reader expects. Notes of 20 bytes and a payload of 1000 make 100 + 1000 +
  // 64 = 1164 bytes.
  std::vector<std::uint8_t> out(header_length + payload.size() + kSignatureSize, 0);
  std::copy(kPackageMagic.begin(), kPackageMagic.end(), out.begin());
  Put16(out, off::kFormatVersion, header.format_version);
  Put16(out, off::kHeaderLength, std::uint16_t(header_length));
  std::copy_n(header.product.begin(), std::min(header.product.size(), kProductSize),
              out.begin() + off::kProduct);
  out[off::kImageKind] = static_cast<std::uint8_t>(header.kind);
  Put16(out, off::kFirmwareVersion, header.firmware_version);
  Put16(out, off::kMinBootloader, header.min_bootloader);
  Put16(out, off::kNotesLength, std::uint16_t(header.notes.size()));
  Put32(out, off::kPayloadLength, std::uint32_t(payload.size()));
  const Sha256 digest = DigestOf(payload);
  std::copy(digest.begin(), digest.end(), out.begin() + off::kPayloadSha256);
  Put64(out, off::kBuildTime, header.build_time);
  // Taken from the signing key and not from header.key_id, so the package cannot name a key other
  // than the one that signs it.
  const KeyId id = key.Public().id;
  std::copy(id.begin(), id.end(), out.begin() + off::kKeyId);
  std::copy(header.notes.begin(), header.notes.end(), out.begin() + off::kNotes);
  std::copy(payload.begin(), payload.end(), out.begin() + std::ptrdiff_t(header_length));
  const std::size_t signed_length = header_length + payload.size();
  SodiumReady();
  // Signing must be the last step, since it covers every byte written before it; a field changed
  // afterwards would break the signature. The length output is not asked for because the signature
  // is always 64 bytes.
  crypto_sign_detached(out.data() + signed_length, nullptr, out.data(), signed_length,
                       key.bytes().data());
  return out;
}

std::string HexOf(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string KindName(ImageKind kind) {
  switch (kind) {
    case ImageKind::kPlain:
      return "plain";
    case ImageKind::kConverted:
      return "converted";
  }
  // Reached by a kind FieldsOf cast from an unknown byte, as in the header kept with a refused
  // package: 7 gives "unknown (7)".
  return "unknown (" + std::to_string(static_cast<int>(kind)) + ")";
}

namespace {

constexpr const char* kPublicTag = "kv318-ed25519-public ";
constexpr const char* kSecretTag = "kv318-ed25519-secret ";

bool ParseHex(std::string_view text, std::span<std::uint8_t> out) {
  // The digit count must be exact: 64 for a public key, 128 for a secret one. A key cut short or
  // with text after it is refused here.
  if (text.size() != out.size() * 2) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = nibble(text[2 * i]);
    const int low = nibble(text[2 * i + 1]);
    // A bad digit stops the parse with the bytes before it already stored, so out may be used only
    // after true.
    if (high < 0 || low < 0) return false;
    out[i] = std::uint8_t(high << 4 | low);
  }
  return true;
}

// The key's hex digits after `tag`, a line end allowed after them.
std::optional<std::string_view> KeyText(std::span<const std::uint8_t> file, const char* tag) {
  // The result is a view into the file's own bytes: they must neither be freed nor wiped until the
  // digits are parsed.
  std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  const std::string_view prefix(tag);
  // The tag includes its closing space. substr cuts its count to what is there, so a file shorter
  // than the tag compares unequal and does not throw.
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  text.remove_prefix(prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Only line ends were stripped; a trailing space stays in the text and makes ParseHex refuse it.
  return text;
}

// write may take part of the text or be interrupted by a signal, so the rest is offered again. A
// result of 0 counts as failure, or the loop could run forever.
bool WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd, text.data(), text.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    text.remove_prefix(std::size_t(wrote));
  }
  return true;
}

// A new file, never an existing one nor through a link: O_EXCL refuses both.
bool WriteNewFile(const std::string& path, std::string_view text, mode_t mode, std::string& error) {
  // The mode is given at creation too, so that the file is never wider open than asked, not even
  // before fchmod runs.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    error =
        path + (errno == EEXIST ? ": exists: not replaced" : ": " + std::string(strerror(errno)));
    return false;
  }
  // The mode asked for, whatever the umask made of it.
  const bool ok = ::fchmod(fd, mode) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
  // Closed whether or not the writing went well, and its result counts, since some file systems
  // report a failed write only at close.
  const bool closed = ::close(fd) == 0;
  // Removing the half-written file cannot harm an older one: O_EXCL means this call created it.
  if (!ok || !closed) {
    error = path + ": cannot be written";
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

}  // namespace

namespace {

// What ReadSmallFile does, on a file already open (closed here); `mode`, when given, gets the
// file's mode as this very file has it.
std::optional<std::vector<std::uint8_t>> ReadOpenFile(int fd, const std::string& path,
                                                      std::size_t limit, std::string& error,
                                                      mode_t* mode = nullptr) {
  struct stat status {};
  // Judged on the open descriptor, so the answer holds for the file that will be read even if the
  // path is changed meanwhile.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    error = path + ": not a regular file";
    return std::nullopt;
  }
  if (mode != nullptr) *mode = status.st_mode;
  if (std::uint64_t(status.st_size) > limit) {
    ::close(fd);
    error = path + ": " + std::to_string(status.st_size) + " bytes, more than any of its kind (" +
            std::to_string(limit) + ")";
    return std::nullopt;
  }
  // One byte more than the limit is asked for, so that a file grown since the stat is seen.
  std::vector<std::uint8_t> bytes(limit + 1);
  std::size_t total = 0;
  // read may return less than asked, so it is repeated until the end of the file or a full buffer.
  // With a limit of 512 the buffer is 513 bytes, and a total of 513 means too large.
  while (total < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + total, bytes.size() - total);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      error = path + ": cannot be read";
      return std::nullopt;
    }
    if (got == 0) break;
    total += std::size_t(got);
  }
  ::close(fd);
  if (total > limit) {
    error = path + ": more than " + std::to_string(limit) + " bytes";
    return std::nullopt;
  }
  // The spare space is cut off. An empty file gives an empty vector, which is a success and
  // differs from nullopt.
  bytes.resize(total);
  return bytes;
}

int OpenForReading(const std::string& path, std::string& error) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; ReadOpenFile then refuses it
  // as not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) error = path + (errno == ENOENT ? ": no such file" : ": cannot be read");
  return fd;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ReadSmallFile(const std::string& path, std::size_t limit,
                                                       std::string& error) {
  const int fd = OpenForReading(path, error);
  if (fd < 0) return std::nullopt;
  // The descriptor passes to ReadOpenFile, which closes it on every path; closing it here too
  // could hit a descriptor opened since.
  return ReadOpenFile(fd, path, limit, error);
}

bool GenerateKeyPair(const std::string& name, std::string& error) {
  // Key generation draws on libsodium's random source, so a failed start ends the call before any
  // file is made.
  if (!SodiumReady()) {
    error = "libsodium cannot be started";
    return false;
  }
  std::array<std::uint8_t, kPublicKeySize> public_key{};
  SecretKey secret;
  crypto_sign_keypair(public_key.data(), secret.bytes().data());
  std::string secret_text = kSecretTag + HexOf(secret.bytes()) + "\n";
  const bool written = WriteNewFile(name + ".secret", secret_text, 0600, error);
  // The text is wiped before the result is looked at, so the failure path is covered too. The
  // binary key is wiped by its destructor.
  sodium_memzero(secret_text.data(), secret_text.size());
  if (!written) return false;
  const std::string public_text = kPublicTag + HexOf(public_key) + "\n";
  if (!WriteNewFile(name + ".pub", public_text, 0644, error)) {
    ::unlink((name + ".secret").c_str());
    return false;
  }
  return true;
}

bool ReadSecretKey(const std::string& path, SecretKey& key, std::string& error) {
  // The mode is judged on the file that is read, not on whatever the name names a moment later.
  const int fd = OpenForReading(path, error);
  if (fd < 0) return false;
  mode_t mode = 0;
  // 512 is ample for a key file: tag, 128 digits and a line end make 21 + 128 + 1 = 150 bytes.
  std::optional<std::vector<std::uint8_t>> file = ReadOpenFile(fd, path, 512, error, &mode);
  if (!file) return false;
  // 077 covers every permission bit of group and others. Mode 0640 leaves 040 and is refused, and
  // the three shifts in the message print it as 640.
  if ((mode & 077) != 0) {
    sodium_memzero(file->data(), file->size());
    error = path + ": the secret key is open to other users (mode " +
            std::to_string((mode >> 6) & 7) + std::to_string((mode >> 3) & 7) +
            std::to_string(mode & 7) + "): chmod 600 it, and think of it as known";
    return false;
  }
  const std::optional<std::string_view> text = KeyText(*file, kSecretTag);
  const bool parsed = text && ParseHex(*text, key.bytes());
  // Must follow ParseHex, since text points into these bytes; it comes before the test so that a
  // file that failed to parse is wiped as well.
  sodium_memzero(file->data(), file->size());
  if (!parsed) {
    error = path + ": not a KV318 secret key";
    return false;
  }
  // The public half must be the secret's own.
  std::array<std::uint8_t, kPublicKeySize> derived{};
  // This yields the public half as stored in the file, while the seed below is used to compute it
  // anew. Public() and the key id rely on the stored half, so a mismatch would produce packages
  // that do not verify.
  crypto_sign_ed25519_sk_to_pk(derived.data(), key.bytes().data());
  std::array<std::uint8_t, 32> seed{};
  crypto_sign_ed25519_sk_to_seed(seed.data(), key.bytes().data());
  std::array<std::uint8_t, kPublicKeySize> from_seed{};
  SecretKey again;
  crypto_sign_seed_keypair(from_seed.data(), again.bytes().data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  if (from_seed != derived) {
    error = path + ": not a KV318 secret key (its halves do not belong together)";
    return false;
  }
  return true;
}

std::optional<PublicKey> ReadPublicKey(const std::string& path, std::string& error) {
  std::optional<std::vector<std::uint8_t>> file = ReadSmallFile(path, 512, error);
  if (!file) return std::nullopt;
  const std::optional<std::string_view> text = KeyText(*file, kPublicTag);
  PublicKey key;
  if (!text || !ParseHex(*text, key.bytes)) {
    error = path + ": not a KV318 public key";
    return std::nullopt;
  }
  // The id is worked out from the parsed bytes and so cannot disagree with the key; the file
  // itself holds none.
  key.id = IdOf(key.bytes);
  key.source = path;
  return key;
}

std::string TrustedKeysFolder() {
  const char* folder = std::getenv("KV318_TRUSTED_KEYS");
  return folder != nullptr && *folder != '\0' ? folder : kDefaultTrustedKeysFolder;
}

std::optional<TrustedKeys> LoadTrustedKeys(const std::vector<std::string>& files,
                                           const std::string& folder, std::string& error) {
  TrustedKeys trusted;
  for (const std::string& file : files) {
    std::optional<PublicKey> key = ReadPublicKey(file, error);
    // A listed file that fails ends the whole load, with error set by ReadPublicKey. Folder files
    // are treated more mildly below.
    if (!key) return std::nullopt;
    trusted.keys.push_back(std::move(*key));
  }
  if (folder.empty()) return trusted;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return trusted;  // no folder: no keys from it
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The name needs at least one character before .pub, and names starting with a dot are passed
    // over.
    if (name.size() > 4 && name.ends_with(".pub") && name[0] != '.') names.push_back(name);
  }
  ::closedir(dir);
  // readdir promises no order. Sorting makes the key list the same on every run, which matters
  // because CheckFrame takes the first match.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // A separate string, so that a skipped folder file does not leave text in the caller's error
    // when the load succeeds.
    std::string why;
    std::optional<PublicKey> key = ReadPublicKey(folder + "/" + name, why);
    if (key) {
      trusted.keys.push_back(std::move(*key));
    } else {
      trusted.skipped.push_back(why);
    }
  }
  return trusted;
}

}  // namespace kv318::updater

namespace kv318::updater {

std::string RussianReason(const PackageCheck& check) {
  switch (check.error) {
    case PackageError::kNone:
      return {};
    case PackageError::kNotAPackage:
      return "не пакет прошивки";
    case PackageError::kTruncated:
      return "файл обрезан";
    case PackageError::kOverlong:
      return "лишние байты после подписи";
    case PackageError::kBadLengths:
      return "неверная длина заголовка";
    case PackageError::kUnknownKey:
      // The header is optional, so it is tested before use, although CheckFrame has always set it
      // by the time it reports this error.
      return "неизвестный ключ " + (check.header ? HexOf(check.header->key_id) : std::string());
    case PackageError::kBadSignature:
      return "подпись неверна";
    case PackageError::kUnknownFormat:
      return "неизвестная версия формата " +
             std::to_string(check.header ? check.header->format_version : 0);
    case PackageError::kBadHeader:
      return "неверный заголовок";
    case PackageError::kWrongProduct:
      return "пакет для другого изделия";
    case PackageError::kPayloadDigest:
      return "контрольная сумма образа не совпадает";
    case PackageError::kPayloadDoesNotFit:
      return "образ не помещается в память";
  }
  // Every enumerator returns above; this line serves a value outside the enum.
  return "ошибка";
}

void LoadFirmwareOrPackage(FirmwareImage& image, const QString& path, const QString& name,
                           LogSink& log) {
  std::string error;
  const std::optional<TrustedKeys> trusted = LoadTrustedKeys({}, TrustedKeysFolder(), error);
  // With no keys the list is empty, and a well-formed package is then refused for its unknown key,
  // not loaded unchecked.
  LoadFirmwareOrPackage(image, path, name, trusted ? trusted->keys : std::vector<PublicKey>{}, log);
}

void LoadFirmwareOrPackage(FirmwareImage& image, const QString& path, const QString& name,
                           const std::vector<PublicKey>& trusted, LogSink& log) {
  const std::string file = FileNameBytes(path).toStdString();
  // Only a regular file that begins with the magic is a package; anything else (a folder, a file
  // that cannot be read, a raw image) gets the plain load and its lines, as it always did.
  bool package = false;
  if (IsRegularFile(path)) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      // Sized to the magic, so a file of fewer than 8 bytes gives a short read and goes to the
      // plain load.
      std::array<std::uint8_t, kPackageMagic.size()> head{};
      package =
          ::read(fd, head.data(), head.size()) == ssize_t(head.size()) && LooksLikePackage(head);
      ::close(fd);
    }
  }
  if (!package) return image.LoadFirmwareFile(path, name, log);

  // Cleared before the package is judged, so that the refusals below return with a cleared image
  // and not with the firmware loaded earlier.
  image.Clear();
  const std::string shown = EscapedForLog(FileNameAsText(path)).toStdString();
  std::string error;
  // The file is opened anew, and the probe's answer is not carried over: CheckPackage tests the
  // magic again on the bytes read here, so a file swapped in between is judged for what it now is.
  const std::optional<std::vector<std::uint8_t>> bytes =
      ReadSmallFile(file, kMaxPackageFileSize, error);
  if (!bytes) {
    log.Append(kPackageRefusedPrefix + std::string("файл слишком велик или не читается) ") + shown);
    return;
  }
  const PackageCheck check = CheckPackage(*bytes, trusted, FirmwareImage::kSize);
  if (!check.ok()) {
    log.Append(kPackageRefusedPrefix + RussianReason(check) + ") " + shown);
    return;
  }
  log.Append(kPackageLoadedPrefix + std::to_string(check.header->firmware_version) + ", ключ " +
             HexOf(check.header->key_id));
  // The kind is passed on as a flag, true for a converted image. Only the payload goes in; header,
  // notes and signature stay behind.
  image.LoadBytes(check.payload, check.header->kind == ImageKind::kConverted, log);
}

}  // namespace kv318::updater
