/*
 * Checks how the directory part of a path is cut off, that the running program's own directory
 * comes back absolute, and how file names are resolved against it.
 */
#include "link/program_directory.h"

#include <gtest/gtest.h>

#include "link/file_name.h"

namespace kv318 {
namespace {

TEST(ProgramDirectory, DirectoryOfCutsAtTheLastSlash) {
  EXPECT_EQ(DirectoryOf("/opt/tools/KV318_BOOT"), "/opt/tools");
  EXPECT_EQ(DirectoryOf("/opt/fw.old/KV318_BOOT"), "/opt/fw.old");
  EXPECT_EQ(DirectoryOf("KV318_BOOT"), "");
  EXPECT_EQ(DirectoryOf("/KV318_BOOT"), "");  // no slash after the first character
  EXPECT_EQ(DirectoryOf(""), "");
}

TEST(ProgramDirectory, IsTheDirectoryOfThisTestProgram) {
  const std::string dir = ProgramDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  // The joined paths expected in the next test put their own "/" after the directory, so one at
  // its end would be doubled.
  EXPECT_NE(dir.back(), '/');
}

TEST(ProgramDirectory, RelativeNamesJoinAbsoluteNamesStand) {
  const auto path = [](const char* name) {
    return FileNameBytes(PathInProgramDirectory(QString::fromUtf8(name))).toStdString();
  };
  EXPECT_EQ(path("fw.cbin"), ProgramDirectory() + "/fw.cbin");
  EXPECT_EQ(path("sub/fw.bin"), ProgramDirectory() + "/sub/fw.bin");
  EXPECT_EQ(path("/tmp/fw.bin"), "/tmp/fw.bin");
}

}  // namespace
}  // namespace kv318
