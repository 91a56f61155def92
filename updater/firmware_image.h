#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "link/log_sink.h"

namespace kv318::updater {

// The device's application area as the updater holds it: 224 pages of 256 bytes. Image position
// p belongs to page p / 256 at offset p % 256. Bytes the last load did not reach are 0xFF, the
// content of an erased page, so a short file programs the rest of its last page as erased.
class FirmwareImage {
 public:
  static constexpr int kPageSize = 256;
  static constexpr int kPageCount = 224;
  static constexpr int kSize = kPageSize * kPageCount;  // 57,344 bytes
  static constexpr std::uint8_t kFill = 0xFF;

  FirmwareImage() { Clear(); }

  // All bytes 0xFF and nothing loaded.
  void Clear();

  // Fills the image from the file at `path` (a name in the form of link/file_name.h, so that a
  // name that is no UTF-8 opens too): at most kSize bytes from its start, raw. Logs
  // "Загружено N байт" with the count read. A path that names no regular file or a file that
  // cannot be read logs one line saying so and leaves the image empty (all 0xFF, length 0, not a
  // .cbin). The image is a .cbin when `name`, the file's name as the user gave it (the
  // command-line argument as typed, the dialog's full path), says so (IsCbinFile).
  void LoadFirmwareFile(const QString& path, const QString& name, LogSink& log);
  // The same, judging the kind by the path itself.
  void LoadFirmwareFile(const QString& path, LogSink& log) { LoadFirmwareFile(path, path, log); }

  // Fills the image from bytes already read and checked (a package's payload): at most kSize of
  // them, logged as a file load is; `cbin` says whether the bootloader converts the pages.
  void LoadBytes(std::span<const std::uint8_t> bytes, bool cbin, LogSink& log);

  // Number of bytes the last load placed in the image; 0 means no image.
  std::int32_t LoadedLength() const { return loaded_length_; }
  // The last page a programming or verification pass covers; meaningful when LoadedLength > 0.
  int LastPage() const { return (loaded_length_ - 1) / kPageSize; }

  // The byte at an image position; positions outside the image read as the fill value.
  std::uint8_t ByteAt(std::int64_t position) const {
    if (position < 0 || position >= kSize) return kFill;
    return bytes_[static_cast<std::size_t>(position)];
  }
  const std::array<std::uint8_t, kSize>& bytes() const { return bytes_; }
  // The 256 bytes of page 0..kPageCount-1.
  std::span<const std::uint8_t, kPageSize> Page(int page) const {
    return std::span<const std::uint8_t, kPageSize>(
        bytes_.data() + static_cast<std::size_t>(page) * kPageSize, kPageSize);
  }
  // The loaded file was a .cbin, whose pages the bootloader converts itself before it writes or
  // compares them.
  bool IsCbin() const { return cbin_; }

 private:
  std::array<std::uint8_t, kSize> bytes_{};
  std::int32_t loaded_length_ = 0;
  bool cbin_ = false;
};

// Whether a firmware file name names a .cbin file, whose pages the bootloader converts itself:
// the text after the last '.', upper-cased, equals "CBIN". A dot in a folder name counts when
// the file name has none ("/fw.old/image" leaves "OLD/IMAGE"); a name without a dot is taken
// whole, so a bare "cbin" matches.
bool IsCbinFile(const QString& file_name);

// Whether the file of this name (as in LoadFirmwareFile) is a regular file.
bool IsRegularFile(const QString& path);

// Log texts of the image.
inline constexpr const char* kLoadedPrefix = "Загружено ";
inline constexpr const char* kLoadedSuffix = " байт";
inline constexpr const char* kNoSuchFilePrefix = "Файл не найден ";
inline constexpr const char* kUnreadableFilePrefix = "Ошибка чтения файла ";

}  // namespace kv318::updater
