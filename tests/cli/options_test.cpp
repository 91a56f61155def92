// kv318ctl's command line: what each form means, and what is refused before anything runs.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <functional>

namespace kv318::cli {
namespace {

ParseOutcome Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kv318ctl");
  return ParseCommandLine(args);
}

TEST(CliOptions, CommandsAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CliOptions&)> check;
  };
  const std::vector<Case> cases = {
      {{"list"}, [](const CliOptions& o) { EXPECT_EQ(o.command, Command::kList); }},
      {{"--json", "info", "-u", "0x10"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kInfo);
         EXPECT_TRUE(o.json);
         ASSERT_EQ(o.units.size(), 1u);
         EXPECT_EQ(o.units[0].unique, 0x10u);
       }},
      {{"update", "fw.cbin", "--all", "--retries", "0", "--no-start", "--replug-timeout", "2.5"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kUpdate);
         EXPECT_EQ(o.file, "fw.cbin");
         EXPECT_TRUE(o.all);
         EXPECT_EQ(o.retries, 0);
         EXPECT_FALSE(o.start);
         EXPECT_DOUBLE_EQ(o.replug_timeout_seconds, 2.5);
       }},
      {{"update", "fw.bin"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.retries, 2);
         EXPECT_TRUE(o.start);
         EXPECT_DOUBLE_EQ(o.replug_timeout_seconds, 10);
         EXPECT_DOUBLE_EQ(o.wait_seconds, 0);
       }},
      {{"verify", "fw.bin", "-u", "/dev/hidraw2,0x20", "-w", "3"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kVerify);
         ASSERT_EQ(o.units.size(), 2u);
         EXPECT_EQ(o.units[0].path, "/dev/hidraw2");
         EXPECT_DOUBLE_EQ(o.wait_seconds, 3);
       }},
      {{"settings", "save", "unit.ini"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSettingsSave);
         EXPECT_EQ(o.file, "unit.ini");
       }},
      {{"settings", "load", "unit.ini", "--all", "--no-verify"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSettingsLoad);
         EXPECT_FALSE(o.verify);
         EXPECT_TRUE(o.all);
       }},
      {{"get"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kGet);
         EXPECT_TRUE(o.keys.empty());
       }},
      {{"get", "led_t.state3", "SYS.TEMP_DELAY"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.keys, (std::vector<std::string>{"led_t.state3", "SYS.TEMP_DELAY"}));
       }},
      {{"set", "LED_T.STATE3=200", "LED_RGB.DEFAULT15=0x07", "SYS.TEMP_DELAY=010", "a.b=0"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSet);
         EXPECT_EQ(o.assignments,
                   (std::vector<std::pair<std::string, int>>{{"LED_T.STATE3", 200},
                                                             {"LED_RGB.DEFAULT15", 7},
                                                             {"SYS.TEMP_DELAY", 10},
                                                             {"a.b", 0}}));
       }},
      {{"restart", "--no-wait", "-q"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kRestart);
         EXPECT_FALSE(o.wait);
         EXPECT_TRUE(o.quiet);
       }},
      {{"start", "-v"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kStart);
         EXPECT_TRUE(o.wait);
         EXPECT_TRUE(o.verbose);
       }},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = Parse(c.args);
    ASSERT_TRUE(outcome.options.has_value()) << c.args[0] << ": " << outcome.output;
    c.check(*outcome.options);
  }
}

TEST(CliOptions, UsageErrorsAreExitTwoWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"flash"},
      {"update"},
      {"settings"},
      {"settings", "save"},
      {"set"},
      {"set", "LED_T.STATE3=256"},
      {"set", "LED_T.STATE3=-1"},
      {"set", "LED_T.STATE3="},
      {"set", "LED_T.STATE3=1x"},
      {"set", "LED_T.STATE3=0x"},
      {"set", "LED_T.STATE3=0x-1"},
      {"set", "LED_T.STATE3=0x100"},
      {"set", "LED_T.STATE3= 5"},
      {"set", "=5"},
      {"set", "LED_T.STATE3"},
      {"list", "-u", "hidraw0"},
      {"list", "--all"},
      {"settings", "save", "f.ini", "--all"},
      {"update", "fw.bin", "--all", "-u", "0x10"},
      {"update", "fw.bin", "--retries", "-1"},
      {"update", "fw.bin", "--replug-timeout", "0"},
      {"list", "--wait", "-1"},
      {"list", "-q", "-v"},
      {"list", "--bogus"},
  };
  for (const auto& args : cases) {
    const ParseOutcome outcome = Parse(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_FALSE(outcome.options.has_value()) << joined;
    EXPECT_EQ(outcome.exit_code, 2) << joined;
    EXPECT_FALSE(outcome.output.empty()) << joined;
  }
}

TEST(CliOptions, HelpAndVersionPrintAndSucceed) {
  const ParseOutcome help = Parse({"--help"});
  EXPECT_FALSE(help.options.has_value());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("update"), std::string::npos);
  EXPECT_NE(help.output.find("Exit status"), std::string::npos);
  const ParseOutcome version = Parse({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, std::string("kv318ctl ") + KV318_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace kv318::cli
