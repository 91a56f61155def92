#include "link/program_directory.h"

#include <gtest/gtest.h>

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
  EXPECT_NE(dir.back(), '/');
}

TEST(ProgramDirectory, RelativeNamesJoinAbsoluteNamesStand) {
  EXPECT_EQ(PathInProgramDirectory("fw.cbin"), ProgramDirectory() + "/fw.cbin");
  EXPECT_EQ(PathInProgramDirectory("sub/fw.bin"), ProgramDirectory() + "/sub/fw.bin");
  EXPECT_EQ(PathInProgramDirectory("/tmp/fw.bin"), "/tmp/fw.bin");
}

}  // namespace
}  // namespace kv318
