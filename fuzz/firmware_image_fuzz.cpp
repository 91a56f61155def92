// The firmware loader on a file of arbitrary bytes: the image holds exactly the file's first
// 57,344 bytes and erased bytes after them, and says how many it took. The same bytes as a file
// name go through the .cbin test without harm.
#include <QFile>
#include <QString>
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "link/log_sink.h"
#include "updater/firmware_image.h"

namespace {

class CountingSink final : public kv318::LogSink {
 public:
  CountingSink() : kv318::LogSink(false) {}
  std::string last;

 protected:
  void DoAppend(const std::string& line) override { last = line; }
  void DoDeleteLast() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using kv318::updater::FirmwareImage;
  kv318::testing::EnsureApplication("kv318_fuzz");
  const QString path = kv318::fuzz::ScratchDir().filePath("image.bin");
  {
    QFile file(path);
    KV318_FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    KV318_FUZZ_CHECK(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
  }

  FirmwareImage image;
  CountingSink log;
  image.LoadFirmwareFile(path, log);
  const std::size_t taken = std::min<std::size_t>(size, FirmwareImage::kSize);
  KV318_FUZZ_CHECK(image.LoadedLength() == static_cast<std::int32_t>(taken));
  KV318_FUZZ_CHECK(log.last == "Загружено " + std::to_string(taken) + " байт");
  KV318_FUZZ_CHECK(std::equal(data, data + taken, image.bytes().begin()));
  KV318_FUZZ_CHECK(std::all_of(image.bytes().begin() + static_cast<std::ptrdiff_t>(taken),
                               image.bytes().end(), [](std::uint8_t b) { return b == 0xFF; }));
  if (taken > 0) {
    KV318_FUZZ_CHECK(image.LastPage() == static_cast<int>((taken - 1) / 256));
  }

  const QString name = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
  const bool cbin = kv318::updater::IsCbinFile(name);
  const qsizetype dot = name.lastIndexOf(u'.');
  KV318_FUZZ_CHECK(cbin == (name.mid(dot + 1).toUpper() == QStringLiteral("CBIN")));
  return 0;
}
