// kv318ctl's commands from parsed command line to exit status, on in-process boards.
#include "cli/runner.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include "cli/exit_status.h"
#include "sim/controller_group.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_controller.h"
#include "tests/support/qt_app.h"
#include "tests/support/scripted_device.h"

namespace kv318::cli {
namespace {

using sim::ControllerGroup;
using sim::CountedBoards;
using sim::Firmware;

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::EnsureApplication("cli_runner_tests");
    ASSERT_TRUE(dir_.isValid());
  }

  // Runs `kv318ctl ARGS` against the boards; what it printed is in out_ and err_.
  int Run(HidDeviceController& group, std::vector<std::string> args) {
    // Each run of the program meets the units as present at its start: boards a run before left
    // on the bus are unplugged and plugged in again for it.
    if (auto* boards = dynamic_cast<ControllerGroup*>(&group); boards != nullptr && ran_) {
      for (int i = 0; i < boards->size(); ++i) {
        if (boards->member(i).device() == nullptr) continue;
        boards->member(i).Unplug();
        boards->member(i).Plug();
      }
    }
    ran_ = true;
    args.insert(args.begin(), "kv318ctl");
    const ParseOutcome parsed = ParseCommandLine(args);
    EXPECT_TRUE(parsed.options.has_value()) << parsed.output;
    if (!parsed.options) return -1;
    out_.clear();
    err_.clear();
    Reporter reporter(
        parsed.options->json ? Reporter::Form::kJson : Reporter::Form::kPlain,
        parsed.options->quiet, [this](std::string_view text) { out_ += text; },
        [this](std::string_view text) { err_ += text; });
    RunContext context;
    context.controller = &group;
    context.main_clock = &clock_;
    context.worker_clock = [] { return std::make_unique<testing::FakeClock>(); };
    context.expected_vendor = "www.kv318.example";
    context.reporter = &reporter;
    context.interrupted = &interrupted_;
    return RunCommand(*parsed.options, context);
  }

  std::string File(const char* name, std::size_t size) {
    const QString path = dir_.filePath(name);
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(qsizetype(size), '\x5A'));
    return path.toStdString();
  }

  QTemporaryDir dir_;
  testing::FakeClock clock_;
  std::atomic<bool> interrupted_{false};
  bool ran_ = false;
  std::string out_;
  std::string err_;
};

TEST_F(RunnerTest, SelectionNeverGuessesAndSaysWhy) {
  auto twins = CountedBoards(2, 0x10);
  twins[1].unique_number = 0x10;
  struct Case {
    std::vector<sim::VirtualKv318::Settings> boards;
    std::vector<std::string> args;
    ExitStatus status;
    const char* err;  // a part of what it says on standard error
  };
  const std::vector<Case> cases = {
      {{}, {"list"}, ExitStatus::kOk, ""},
      {{}, {"restart"}, ExitStatus::kNoUnit, "no KV318 unit found"},
      {CountedBoards(1, 0x10), {"restart", "--no-wait"}, ExitStatus::kOk, ""},
      {CountedBoards(3, 0x10),
       {"restart"},
       ExitStatus::kAmbiguous,
       "3 units found; choose with --unit or --all"},
      {CountedBoards(3, 0x10),
       {"restart", "-u", "0x99"},
       ExitStatus::kNoUnit,
       "no unit 0x00000099"},
      {twins, {"start", "--all"}, ExitStatus::kAmbiguous, "unique number 0x00000010 is on 2"},
  };
  for (const Case& c : cases) {
    // A controller tells the devices present at its start once: each run gets its own.
    ControllerGroup group(c.boards);
    EXPECT_EQ(Run(group, c.args), Code(c.status)) << c.args[0] << " " << err_;
    EXPECT_NE(err_.find(c.err), std::string::npos) << err_;
    if (c.status != ExitStatus::kOk) {
      // Nothing was written to the units of a refused call: they heard their identify only.
      for (int i = 0; i < group.size(); ++i) {
        EXPECT_EQ(group.board(i).trace().size(), 2u) << c.args[0];
        EXPECT_EQ(group.board(i).firmware(), Firmware::kApplication);
      }
    }
  }
}

TEST_F(RunnerTest, ListTellsEveryUnitAsJson) {
  auto boards = CountedBoards(2, 0x10);
  boards[1].firmware = Firmware::kBootloader;
  ControllerGroup group(boards);
  EXPECT_EQ(Run(group, {"--json", "list"}), 0);
  EXPECT_EQ(out_, R"({"event":"unit","firmware":"application","group":48,"path":"virtual:1",)"
                  R"("product":"KV318","unit":"0x00000010","version":1})"
                  "\n"
                  R"({"event":"unit","firmware":"bootloader","group":50,"path":"virtual:1",)"
                  R"("product":"KV318 Bootloader","unit":"0x00000011","version":2})"
                  "\n");
}

TEST_F(RunnerTest, UpdateAllRunsEveryUnitAndSumsUp) {
  ControllerGroup group(CountedBoards(3, 0x10));
  group.board(1).faults().write_fails = {3};
  const std::string image = File("fw.bin", 4 * 256);
  EXPECT_EQ(Run(group, {"--json", "update", image, "--all", "--retries", "0"}), 1);
  // The two good units are updated and running again; the third failed alone.
  for (const int i : {0, 2}) {
    EXPECT_EQ(group.board(i).flash()[1000], 0x5A) << i;
    EXPECT_EQ(group.board(i).firmware(), Firmware::kApplication) << i;
  }
  EXPECT_EQ(group.board(1).firmware(), Firmware::kBootloader);
  EXPECT_NE(out_.find(R"("error":"write of page 3 failed")"), std::string::npos) << out_;
  EXPECT_NE(err_.find("0x00000011: left in its bootloader with its application area incomplete"),
            std::string::npos)
      << err_;
  const std::string last = out_.substr(out_.rfind('{'));
  EXPECT_EQ(last, R"({"event":"summary","failed":1,"operation":"update","passed":2})"
                  "\n");
}

TEST_F(RunnerTest, ImagesThatCannotBeUsedAreRefusedBeforeAnyUnitIsTouched) {
  ControllerGroup group(CountedBoards(1, 0x10));
  const struct {
    std::string file;
    const char* says;
  } cases[] = {
      {File("empty.bin", 0), "empty"},
      {File("big.bin", 57345), "57345 bytes do not fit the application area of 57344"},
      {dir_.filePath("missing.bin").toStdString(), "no such file"},
      {dir_.path().toStdString(), "not a regular file"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(group, {"update", c.file}), Code(ExitStatus::kBadInput)) << c.file;
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    EXPECT_TRUE(group.board(0).trace().empty()) << c.file;  // not even identified
  }
  EXPECT_EQ(Run(group, {"verify", File("full.bin", 57344), "--no-start"}), 1);  // fits; differs
}

TEST_F(RunnerTest, AnInterruptedRunEndsWith130) {
  ControllerGroup group(CountedBoards(1, 0x10, Firmware::kBootloader));
  interrupted_ = true;
  EXPECT_EQ(Run(group, {"update", File("fw.bin", 256)}), Code(ExitStatus::kInterrupted));
}

TEST_F(RunnerTest, SettingsAreSetSavedLoadedAndReadBack) {
  ControllerGroup group(CountedBoards(2, 0x10));
  EXPECT_EQ(Run(group, {"set", "-u", "0x10", "led_t.state3=200", "SYS.TEMP_DELAY=30",
                        "LED_RGB.DEFAULT15=0x07", "LED_D.STATE23=9"}),
            0)
      << err_;
  EXPECT_EQ(group.board(0).temp_leds()[2], 200);
  EXPECT_EQ(group.board(0).digits()[1][2], 9);
  EXPECT_EQ(Run(group, {"--json", "get", "-u", "16", "SYS.TEMP_DELAY", "LED_RGB.DEFAULT15"}), 0);
  EXPECT_EQ(out_, R"({"event":"value","key":"LED_RGB.DEFAULT15","unit":"0x00000010","value":7})"
                  "\n"
                  R"({"event":"value","key":"SYS.TEMP_DELAY","unit":"0x00000010","value":30})"
                  "\n");

  const std::string file = dir_.filePath("unit.ini").toStdString();
  EXPECT_EQ(Run(group, {"settings", "save", file, "-u", "0x10"}), 0) << err_;
  EXPECT_EQ(Run(group, {"settings", "load", file, "-u", "0x11"}), 0) << err_;
  EXPECT_EQ(group.board(1).temp_leds(), group.board(0).temp_leds());
  EXPECT_EQ(group.board(1).digits(), group.board(0).digits());
  EXPECT_EQ(group.board(1).rgb_leds(), group.board(0).rgb_leds());
  EXPECT_EQ(group.board(1).eeprom(), group.board(0).eeprom());

  // Without the read-back the unit hears only the load's own requests.
  const std::size_t before = group.board(1).trace().size();
  EXPECT_EQ(Run(group, {"settings", "load", file, "-u", "0x11", "--no-verify"}), 0);
  const std::size_t without = group.board(1).trace().size() - before;
  EXPECT_EQ(Run(group, {"settings", "load", file, "-u", "0x11"}), 0);
  const std::size_t with = group.board(1).trace().size() - before - without;
  EXPECT_GT(with, without);
}

TEST_F(RunnerTest, SettingsThatCannotBeUsedStopBeforeAnyUnitIsTouched) {
  ControllerGroup group(CountedBoards(1, 0x10));
  EXPECT_EQ(Run(group, {"settings", "load", dir_.filePath("none.ini").toStdString()}),
            Code(ExitStatus::kBadInput));
  EXPECT_EQ(Run(group, {"set", "LED_T.STATE9=1"}), Code(ExitStatus::kUsage));
  EXPECT_NE(err_.find("no setting LED_T.STATE9"), std::string::npos) << err_;
  EXPECT_EQ(Run(group, {"get", "SYS"}), Code(ExitStatus::kUsage));
  EXPECT_TRUE(group.board(0).trace().empty());
}

TEST_F(RunnerTest, SettingsNeedTheApplication) {
  ControllerGroup group(CountedBoards(1, 0x10, Firmware::kBootloader));
  EXPECT_EQ(Run(group, {"set", "SYS.TEMP_DELAY=3"}), Code(ExitStatus::kFailed));
  EXPECT_NE(err_.find("runs its bootloader: settings need the application"), std::string::npos)
      << err_;
  EXPECT_EQ(Run(group, {"get"}), Code(ExitStatus::kFailed));
}

TEST_F(RunnerTest, AUnitThisUserMayNotOpenIsListedAndRefusedWithTheHint) {
  testing::FakeController controller;
  auto device = std::make_shared<testing::ScriptedDevice>();
  device->open_result = false;
  device->access_denied = true;
  QTimer::singleShot(0, [&] { controller.Plug(device); });
  EXPECT_EQ(Run(controller, {"--json", "list"}), 0);
  EXPECT_EQ(out_, R"({"event":"unit","path":"scripted","problem":"permission denied",)"
                  R"("product":"KV318","unit":"scripted"})"
                  "\n");
  EXPECT_NE(err_.find("no access to scripted: install the udev rule 70-kv318.rules"),
            std::string::npos)
      << err_;
  // Chosen for an operation: refused with status 6, nothing sent.
  testing::FakeController again;
  QTimer::singleShot(0, [&] { again.Plug(device); });
  EXPECT_EQ(Run(again, {"restart"}), Code(ExitStatus::kAccessDenied));
  EXPECT_NE(err_.find("scripted: permission denied"), std::string::npos) << err_;
  EXPECT_TRUE(device->sent.empty());
}

}  // namespace
}  // namespace kv318::cli
