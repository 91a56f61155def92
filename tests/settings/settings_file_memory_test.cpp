// A settings file of millions of keys the device has no use for: the load reads the ones it has
// and takes memory for the file's bytes, not for each key. A program of its own, since it reads
// the process's peak memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "configurator/command_set.h"
#include "configurator/settings_file.h"
#include "tests/support/board_rig.h"

namespace kv318::configurator {
namespace {

long PeakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

TEST(SettingsFileMemory, AFileOfMillionsOfUnknownKeysCostsItsSizeNotAnEntryAKey) {
  // Just under the largest file read: two million keys in the sections the load reads and in one
  // it does not, with the real entries at the end.
  std::string text = "[LED_T]\n";
  const std::string tail = "[SYS]\nTEMP_DELAY=9\n[LED_T]\nSTATE1=11\n";
  for (int i = 0; text.size() + tail.size() + 16 < static_cast<std::size_t>(kMaxSettingsFileSize);
       ++i) {
    if (i == 1'000'000) text += "[X]\n";
    text += "K" + std::to_string(i) + "=1\n";
  }
  text += tail;
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("huge.ini");
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text.data(), static_cast<qint64>(text.size())),
              static_cast<qint64>(text.size()));
  }
  const std::size_t file_size = text.size();
  std::string().swap(text);

  testing::BoardRig rig;
  ConfiguratorCommands commands(rig.link);

  const long before = PeakKilobytes();
  EXPECT_TRUE(LoadSettingsFile(commands, true, path));
  const long grown_kb = PeakKilobytes() - before;
  RecordProperty("file_bytes", static_cast<int>(file_size));
  RecordProperty("peak_growth_kb", static_cast<int>(grown_kb));

  EXPECT_EQ(rig.board().eeprom()[27], 9);
  EXPECT_EQ(rig.board().temp_leds()[0], 11);
  // The file's bytes are held once while it is read (and once more as they come in); an entry a
  // key would be a few hundred megabytes.
  EXPECT_LT(grown_kb, 4 * static_cast<long>(file_size) / 1024) << grown_kb << " KiB";
}

}  // namespace
}  // namespace kv318::configurator
