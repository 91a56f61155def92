#include "updater/firmware_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>

#include "link/device_name.h"
#include "link/file_name.h"

namespace kv318::updater {

void FirmwareImage::Clear() {
  bytes_.fill(kFill);
  loaded_length_ = 0;
  cbin_ = false;
}

void FirmwareImage::LoadFirmwareFile(const QString& path, const QString& name, LogSink& log) {
  Clear();
  // The name as a log line may show it: a name cannot add lines of its own.
  const std::string shown = EscapedForLog(FileNameAsText(path)).toStdString();
  // A folder or a name typed into the dialog that names nothing must not count as an empty
  // firmware file: the user would take "0 байт" for a file that is there. Looked at before the
  // opening, which would wait for a writer on a FIFO.
  if (!IsRegularFile(path)) {
    log.Append(kNoSuchFilePrefix + shown);
    return;
  }
  // Opened by the name's own bytes: Qt's names are text, and bytes that are no UTF-8 would be
  // lost on the way.
  QFile file;
  const int handle = ::open(FileNameBytes(path).constData(), O_RDONLY | O_CLOEXEC);
  if (handle < 0 || !file.open(handle, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    if (handle >= 0) ::close(handle);
    log.Append(kUnreadableFilePrefix + shown);
    return;
  }
  qint64 total = 0;
  while (total < kSize) {
    const qint64 got = file.read(reinterpret_cast<char*>(bytes_.data()) + total, kSize - total);
    if (got < 0) {
      Clear();  // half an image must never be programmed
      log.Append(kUnreadableFilePrefix + shown);
      return;
    }
    if (got == 0) break;
    total += got;
  }
  log.Append(kLoadedPrefix + std::to_string(total) + kLoadedSuffix);
  loaded_length_ = static_cast<std::int32_t>(total);
  cbin_ = IsCbinFile(name);
}

void FirmwareImage::LoadBytes(std::span<const std::uint8_t> bytes, bool cbin, LogSink& log) {
  Clear();
  const std::size_t taken = std::min<std::size_t>(bytes.size(), kSize);
  std::copy_n(bytes.begin(), taken, bytes_.begin());
  log.Append(kLoadedPrefix + std::to_string(taken) + kLoadedSuffix);
  loaded_length_ = static_cast<std::int32_t>(taken);
  cbin_ = cbin;
}

bool IsRegularFile(const QString& path) {
  struct stat status {};
  return ::stat(FileNameBytes(path).constData(), &status) == 0 && S_ISREG(status.st_mode);
}

bool IsCbinFile(const QString& file_name) {
  // The text after the last dot; the whole name when it has none.
  return file_name.mid(file_name.lastIndexOf(u'.') + 1).toUpper() == QStringLiteral("CBIN");
}

}  // namespace kv318::updater
