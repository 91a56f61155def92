// The simulator programs' command input: standard input replaced by a pipe the test writes.
#include "sim/stdin_lines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318::sim {
namespace {

class StdinLinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication("sim_stdin_tests");
    saved_ = ::dup(STDIN_FILENO);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ASSERT_EQ(::dup2(ends[0], STDIN_FILENO), STDIN_FILENO);
    ::close(ends[0]);
    writer_ = ends[1];
  }
  void TearDown() override {
    if (writer_ >= 0) ::close(writer_);
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(writer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void EndInput() {
    ::close(writer_);
    writer_ = -1;
  }

  int saved_ = -1;
  int writer_ = -1;
};

TEST_F(StdinLinesTest, LinesComeWholeAndTheEndIsTold) {
  QObject scope;
  std::vector<std::string> lines;
  int ends = 0;
  StdinLines input(
      &scope, [&](const std::string& line) { lines.push_back(line); }, [&] { ++ends; });
  ASSERT_TRUE(input.Open());

  Write("plug\r\nunpl");
  ASSERT_TRUE(testing::PumpUntil([&] { return lines.size() == 1; }));
  Write("ug\n\nstatus");  // a line in two reads; an empty line; one without its end yet
  ASSERT_TRUE(testing::PumpUntil([&] { return lines.size() == 3; }));
  EXPECT_EQ(lines, (std::vector<std::string>{"plug", "unplug", ""}));
  EXPECT_EQ(ends, 0);

  EndInput();
  ASSERT_TRUE(testing::PumpUntil([&] { return ends == 1; }));
  testing::PumpFor(50);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(lines.size(), 3u);  // an unfinished last line is no command
}

// A line longer than the limit goes whole, also the part of it that comes after the buffer was
// dropped: its tail must not run as a command of its own.
TEST_F(StdinLinesTest, AnOverlongLineIsDroppedWhole) {
  QObject scope;
  std::vector<std::string> lines;
  StdinLines input(&scope, [&](const std::string& line) { lines.push_back(line); }, {});
  Write(std::string(StdinLines::kLongestLine + 100, 'x'));
  testing::PumpFor(50);
  Write("quit\nstatus\n");
  ASSERT_TRUE(testing::PumpUntil([&] { return !lines.empty(); }));
  testing::PumpFor(50);
  EXPECT_EQ(lines, (std::vector<std::string>{"status"}));

  lines.clear();
  Write(std::string(StdinLines::kLongestLine + 1, 'y') + "\nplug\n");
  ASSERT_TRUE(testing::PumpUntil([&] { return !lines.empty(); }));
  EXPECT_EQ(lines, (std::vector<std::string>{"plug"}));
}

TEST(StdinLinesClosed, AClosedStandardInputIsNotOpen) {
  testing::EnsureApplication("sim_stdin_tests");
  const int saved = ::dup(STDIN_FILENO);
  ::close(STDIN_FILENO);
  QObject scope;
  StdinLines input(&scope, [](const std::string&) {}, {});
  EXPECT_FALSE(input.Open());
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace kv318::sim
