#include "firmware_image.h"

#include <QFile>
#include <QFileInfo>

#include "device_name.h"

namespace kv318::updater {

void FirmwareImage::Clear() {
  bytes_.fill(kFill);
  loaded_length_ = 0;
}

void FirmwareImage::LoadFirmwareFile(const std::string& path, LogSink& log) {
  Clear();
  const QString name = QString::fromStdString(path);
  // The name as a log line may show it: a name cannot add lines of its own.
  const std::string shown = EscapedForLog(name).toStdString();
  // A folder or a name typed into the dialog that names nothing must not count as an empty
  // firmware file: the user would take "0 байт" for a file that is there.
  if (!QFileInfo(name).isFile()) {
    log.Append(kNoSuchFilePrefix + shown);
    return;
  }
  QFile file(name);
  if (!file.open(QIODevice::ReadOnly)) {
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
}

bool IsCbinFile(const QString& file_name) {
  // The text after the last dot; the whole name when it has none.
  return file_name.mid(file_name.lastIndexOf(u'.') + 1).toUpper() == QStringLiteral("CBIN");
}

}  // namespace kv318::updater
