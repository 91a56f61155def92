// kv318ctl's commands from parsed command line to exit status, on in-process boards.
#include "cli/runner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractEventDispatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>
#include <QXmlStreamReader>
#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "cli/exit_status.h"
#include "cli/history.h"
#include "link/file_name.h"
#include "sim/controller_group.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_controller.h"
#include "tests/support/qt_app.h"
#include "tests/support/reports.h"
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
    termination_ = std::make_unique<TerminationSignals>();
    ASSERT_TRUE(termination_->installed());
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
        [this](std::string_view text) { err_ += text; }, [this] { return clock_.Elapsed(); });
    RunContext context;
    context.controller = &group;
    context.main_clock = &clock_;
    context.worker_clock = [] { return std::make_unique<testing::FakeClock>(); };
    context.expected_vendor = "www.kv318.example";
    context.reporter = &reporter;
    context.termination = termination_.get();
    context.history = history_;
    return RunCommand(*parsed.options, context);
  }

  // A history in the test's folder that the runs from now on record into.
  std::unique_ptr<History> OpenHistory(const std::string& station = "bench") {
    HistorySettings settings;
    settings.local_path = dir_.filePath("history.sqlite");
    settings.station = station;
    std::string error;
    auto history = History::Open(settings, error);
    EXPECT_NE(history, nullptr) << error;
    history_ = history.get();
    return history;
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
  // SIGINT raised in a test reaches the run through these, as it would the program.
  std::unique_ptr<TerminationSignals> termination_;
  History* history_ = nullptr;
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
    const char* err;                 // a part of what it says on standard error
    std::vector<std::string> ports;  // the boards' ports; none when empty
  };
  const std::vector<std::string> hub = {"1-2.1", "1-2.2"};
  const std::vector<Case> cases = {
      {{}, {"list"}, ExitStatus::kOk, "", {}},
      {{}, {"restart"}, ExitStatus::kNoUnit, "no KV318 unit found", {}},
      {CountedBoards(1, 0x10), {"restart", "--no-wait"}, ExitStatus::kOk, "", {}},
      {CountedBoards(3, 0x10),
       {"restart"},
       ExitStatus::kAmbiguous,
       "3 units found; choose with --unit, --port or --all",
       {}},
      {CountedBoards(3, 0x10),
       {"restart", "-u", "0x99"},
       ExitStatus::kNoUnit,
       "no unit 0x00000099",
       {}},
      {twins, {"start", "--all"}, ExitStatus::kAmbiguous, "unique number 0x00000010 is on 2", {}},
      // list lists them, and says they cannot be told apart.
      {twins, {"list"}, ExitStatus::kOk, "unique number 0x00000010 is on 2 units (", {}},
      // The way to choose names --all only where the command takes it; info and get read
      // every unit with it.
      {CountedBoards(2, 0x10),
       {"settings", "save", "unit.ini"},
       ExitStatus::kAmbiguous,
       "2 units found; choose one with --unit or --port: 0x00000010",
       {}},
      {CountedBoards(2, 0x10),
       {"get", "SYS.TEMP_DELAY"},
       ExitStatus::kAmbiguous,
       "2 units found; choose with --unit, --port or --all: 0x00000010",
       {}},
      {CountedBoards(2, 0x10), {"get", "--all", "SYS.TEMP_DELAY"}, ExitStatus::kOk, "", {}},
      {CountedBoards(2, 0x10), {"info", "--all"}, ExitStatus::kOk, "", {}},
      // Twins on two ports are two units: chosen by port, refused by their shared number.
      {twins, {"restart", "--no-wait", "-p", "1-2.2"}, ExitStatus::kOk, "", hub},
      {twins, {"restart", "--no-wait", "--port", "1-2.1,1-2.2"}, ExitStatus::kOk, "", hub},
      {twins, {"restart", "--no-wait", "--all"}, ExitStatus::kOk, "", hub},
      {twins,
       {"restart", "-u", "0x10"},
       ExitStatus::kAmbiguous,
       "unique number 0x00000010 is on 2 units: 0x00000010@1-2.1 (",
       hub},
      {twins, {"restart", "-p", "1-2.3"}, ExitStatus::kNoUnit, "no unit at port 1-2.3", hub},
      {twins, {"list"}, ExitStatus::kOk, "", hub},
      // On one port, or without ports, they cannot be told apart, whichever way they are chosen.
      {twins,
       {"restart", "--all"},
       ExitStatus::kAmbiguous,
       "unique number 0x00000010 is on 2 units that no port tells apart",
       {"x", "x"}},
      {twins, {"restart", "-p", "x"}, ExitStatus::kAmbiguous, "port x is on 2 units", {"x", "x"}},
  };
  for (const Case& c : cases) {
    // A controller tells the devices present at its start once: each run gets its own.
    ControllerGroup group(c.boards, nullptr, c.ports);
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

// Two units fresh from assembly with one number, on two places of a hub: list shows each with its
// port and name, and --port works on the one at that port alone.
TEST_F(RunnerTest, APortChoosesOneOfTwinsAndListShowsThePorts) {
  auto twins = CountedBoards(2, 0x10);
  twins[1].unique_number = 0x10;
  {
    ControllerGroup group(twins, nullptr, {"1-2.1", "1-2.2"});
    EXPECT_EQ(Run(group, {"list"}), 0);
    EXPECT_EQ(out_,
              "0x00000010@1-2.1  virtual:1  1-2.1  application  version 1  group 0  KV318\n"
              "0x00000010@1-2.2  virtual:1  1-2.2  application  version 1  group 0  KV318\n"
              "unique number 0x00000010 is on 2 units (virtual:1, port 1-2.1; "
              "virtual:1, port 1-2.2): told apart by their ports (choose one with --port)\n");
    EXPECT_EQ(err_, "");
  }
  {
    ControllerGroup group(twins, nullptr, {"1-2.1", "1-2.2"});
    EXPECT_EQ(Run(group, {"--json", "restart", "-p", "1-2.2"}), 0) << err_;
    EXPECT_EQ(group.board(0).firmware(), Firmware::kApplication);
    EXPECT_EQ(group.board(1).firmware(), Firmware::kBootloader);
    EXPECT_NE(out_.find(R"("unit":"0x00000010@1-2.2")"), std::string::npos) << out_;
  }
  {
    ControllerGroup group(twins, nullptr, {"1-2.1", "1-2.2"});
    EXPECT_EQ(Run(group, {"--json", "list"}), 0);
    EXPECT_NE(out_.find(R"("port":"1-2.1","product":"KV318","unit":"0x00000010@1-2.1")"),
              std::string::npos)
        << out_;
  }
}

// Twins with one number in two slots: the ports tell them apart, and each is worked on and
// recorded under its own slot. Where no port is known (the virtual device without ports), no unit
// is on a slot: none is so much as identified, and each is said once.
TEST_F(RunnerTest, TwinsInTwoSlotsAreEachWorkedOnUnderTheirSlotAndUnitsWithoutPortsNotAtAll) {
  auto twins = CountedBoards(2, 0x10);
  twins[1].unique_number = 0x10;
  const QString slots_file = dir_.filePath("line.slots");
  {
    QFile file(slots_file);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[slots]\nB2=1-2.2\nA1=1-2.1\n");
  }
  const std::string image = File("fw.bin", 256);
  const std::string report = dir_.filePath("r.csv").toStdString();
  {
    ControllerGroup group(twins, nullptr, {"1-2.1", "1-2.2"});
    EXPECT_EQ(Run(group, {"--json", "station", image, "--slots", slots_file.toStdString(),
                          "--count", "2", "--report", report}),
              0)
        << err_;
    EXPECT_NE(out_.find(R"("ok":true,"operation":"station","slot":"A1","unit":"0x00000010@1-2.1")"),
              std::string::npos)
        << out_;
    EXPECT_NE(out_.find(R"("ok":true,"operation":"station","slot":"B2","unit":"0x00000010@1-2.2")"),
              std::string::npos)
        << out_;
    std::ifstream in(report, std::ios::binary);
    const std::string rows{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(rows.find("0x00000010@1-2.1,station,true,"), std::string::npos) << rows;
    EXPECT_NE(rows.find(",A1\r\n"), std::string::npos) << rows;
    EXPECT_NE(rows.find(",B2\r\n"), std::string::npos) << rows;
  }
  {
    ControllerGroup group(twins);
    // The operator stops the station once it has looked at the units.
    QTimer::singleShot(300, [] { std::raise(SIGINT); });
    EXPECT_EQ(Run(group, {"station", image, "--slots", slots_file.toStdString()}),
              Code(ExitStatus::kInterrupted))
        << err_;
    EXPECT_TRUE(group.board(0).trace().empty());
    EXPECT_TRUE(group.board(1).trace().empty());
    // Each said once, by its path.
    const QStringList said = QString::fromStdString(err_).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(said.size(), 2) << err_;
    for (const QString& line : said) {
      EXPECT_TRUE(QRegularExpression("^kv318ctl: virtual:\\d+ is on no port that can be told, so "
                                     "on no slot of this station$")
                      .match(line)
                      .hasMatch())
          << line.toStdString();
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

TEST_F(RunnerTest, EveryUnitsOperationGoesIntoTheHistory) {
  const auto history = OpenHistory();
  ASSERT_NE(history, nullptr);
  std::string error;

  ControllerGroup group(CountedBoards(2, 0x10));
  group.board(1).faults().write_fails = {3};
  const std::string image = File("fw.bin", 4 * 256);
  EXPECT_EQ(Run(group, {"update", image, "--all", "--retries", "0"}), 1);
  std::vector<HistoryRecord> records = history->Read({}, error);
  ASSERT_EQ(records.size(), 2u) << error;
  std::sort(records.begin(), records.end(),
            [](const HistoryRecord& a, const HistoryRecord& b) { return a.unit < b.unit; });
  const std::string sha256 = DigestFile(QString::fromStdString(image))->sha256;
  for (const HistoryRecord& record : records) {
    EXPECT_EQ(record.state, HistoryState::kCompleted) << record.unit;
    EXPECT_EQ(record.operation, "update");
    EXPECT_EQ(record.station, "bench");
    EXPECT_EQ(record.image_sha256, sha256);
    EXPECT_EQ(record.settings_sha256, "");
    EXPECT_EQ(record.before, (HistoryFirmware{FirmwareKind::kApplication, 1})) << record.unit;
    ASSERT_TRUE(record.ended_ms.has_value());
    EXPECT_GE(*record.ended_ms, record.started_ms);
  }
  EXPECT_EQ(records[0].unit, "0x00000010");
  EXPECT_TRUE(records[0].ok);
  EXPECT_EQ(records[0].after.firmware, FirmwareKind::kApplication);
  EXPECT_EQ(records[1].unit, "0x00000011");
  EXPECT_FALSE(records[1].ok);
  EXPECT_EQ(records[1].error, "write of page 3 failed");
  EXPECT_EQ(records[1].after.firmware, FirmwareKind::kBootloader);

  // A store that stops taking records: the units' work goes on to its end, and the command
  // says so and fails.
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "spoiler");
    db.setDatabaseName(dir_.filePath("history.sqlite"));
    ASSERT_TRUE(db.open());
    ASSERT_TRUE(QSqlQuery(db).exec("DROP TABLE records"));
  }
  QSqlDatabase::removeDatabase("spoiler");
  ControllerGroup others(CountedBoards(2, 0x20));
  EXPECT_EQ(Run(others, {"set", "--all", "LED_T.STATE3=7"}), 1);
  EXPECT_NE(err_.find("kv318ctl: history: "), std::string::npos) << err_;
  EXPECT_NE(err_.find("no such table"), std::string::npos) << err_;
  history_ = nullptr;
  for (const char* unit : {"0x20", "0x21"}) {
    EXPECT_EQ(Run(others, {"--json", "get", "-u", unit, "LED_T.STATE3"}), 0) << err_;
    EXPECT_NE(out_.find(R"("value":7)"), std::string::npos) << out_;
  }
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
  std::raise(SIGINT);
  EXPECT_EQ(Run(group, {"update", File("fw.bin", 256)}), Code(ExitStatus::kInterrupted));
  // A station the operator stops with no unit failed means the same.
  ControllerGroup empty({});
  std::raise(SIGINT);
  EXPECT_EQ(Run(empty, {"station", File("fw.bin", 256)}), Code(ExitStatus::kInterrupted)) << err_;
}

// A settings file's value that is no number, or out of 0..255, is loaded as the configurator
// window loads it (not at all; modulo 256), and said, naming the setting, before any unit is
// touched; -1, the file's own "leave it", is not.
TEST_F(RunnerTest, UnusualValuesOfASettingsFileAreLoadedAsTheWindowDoesAndSaid) {
  const QString settings = dir_.filePath("line.ini");
  {
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[LED_T]\nSTATE3=abc\nSTATE4=7\n[SYS]\nTEMP_DELAY=300\nDELAY=-1\n");
  }
  const std::string path = settings.toStdString();
  const std::string no_number =
      "kv318ctl: " + path + ": LED_T.STATE3=abc: not a number: that setting is not loaded\n";
  const std::string wrapped =
      "kv318ctl: " + path + ": SYS.TEMP_DELAY=300: not 0..255: loaded as 44\n";
  for (const bool station : {false, true}) {
    ControllerGroup group(CountedBoards(1, 0x10));
    ASSERT_EQ(Run(group, {"set", "LED_T.STATE3=200"}), 0) << err_;
    const std::vector<std::string> args =
        station ? std::vector<std::string>{"station", File("fw.bin", 256), "--settings",
                                           path,      "--count",           "1"}
                : std::vector<std::string>{"settings", "load", path};
    EXPECT_EQ(Run(group, args), 0) << err_;
    EXPECT_NE(err_.find(no_number), std::string::npos) << err_;
    EXPECT_NE(err_.find(wrapped), std::string::npos) << err_;
    EXPECT_EQ(err_.find("DELAY=-1"), std::string::npos) << err_;
    EXPECT_EQ(group.board(0).temp_leds()[2], 200);
    EXPECT_EQ(group.board(0).temp_leds()[3], 7);
    EXPECT_EQ(Run(group, {"--json", "get", "SYS.TEMP_DELAY"}), 0) << err_;
    EXPECT_NE(out_.find(R"("value":44)"), std::string::npos) << out_;
  }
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

// A unit whose lock another program holds is not asked who it is: listed as busy, and refused
// by every other command with status 7, also when it is asked for by a number it could not say.
TEST_F(RunnerTest, AUnitAnotherProgramHoldsIsListedAsBusyAndRefused) {
  auto device = std::make_shared<testing::ScriptedDevice>();
  device->lockable = true;
  device->held_elsewhere = -1;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {{"--json", "list"}, 0, ""},
      {{"restart"}, Code(ExitStatus::kBusy), "scripted: busy: in use by another program"},
      {{"-u", "0x11", "get", "SYS.TEMP_DELAY"},
       Code(ExitStatus::kBusy),
       "no unit 0x00000011; busy, in use by another program: scripted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    testing::FakeController controller;
    QTimer::singleShot(0, [&] { controller.Plug(device); });
    EXPECT_EQ(Run(controller, c.args), c.status) << err_;
    EXPECT_NE(err_.find(c.said), std::string::npos) << err_;
  }
  EXPECT_TRUE(device->sent.empty()) << "nothing reached the unit past the other program's lock";
  EXPECT_EQ(device->locks_held, 0);
  testing::FakeController listed;
  QTimer::singleShot(0, [&] { listed.Plug(device); });
  ASSERT_EQ(Run(listed, {"--json", "list"}), 0);
  EXPECT_EQ(out_, R"({"event":"unit","path":"scripted","problem":"busy",)"
                  R"("product":"KV318","unit":"scripted"})"
                  "\n");
  testing::FakeController shown;
  QTimer::singleShot(0, [&] { shown.Plug(device); });
  ASSERT_EQ(Run(shown, {"info"}), Code(ExitStatus::kBusy));
  EXPECT_NE(out_.find("(busy)"), std::string::npos) << out_;

  // Free again: asked, and listed with its number.
  device->held_elsewhere = 0;
  device->replies = {testing::MakeReport({0x1D, '0', 1, 0, 0, 0, 0, 0x11})};
  testing::FakeController freed;
  QTimer::singleShot(0, [&] { freed.Plug(device); });
  ASSERT_EQ(Run(freed, {"list"}), 0);
  EXPECT_NE(out_.find("0x00000011"), std::string::npos) << out_;
  EXPECT_EQ(device->locks_held, 0);
}

// Where the run's logs, reports or metrics cannot go, that is said, as a usage problem, before any
// unit is touched: no unit is worked on whose record could not be kept.
TEST_F(RunnerTest, OutputsThatCannotBeWrittenAreRefusedBeforeAnyUnitIsTouched) {
  const std::string image = File("fw.bin", 256);
  const std::string in_the_way = File("in-the-way", 1);
  const std::string missing = dir_.filePath("missing/r.json").toStdString();
  const std::string folder = dir_.path().toStdString();
  // A link planted at a report's name, pointing at another user's file.
  const std::string planted = dir_.filePath("planted.csv").toStdString();
  EXPECT_TRUE(QFile::link(QString::fromStdString(in_the_way), QString::fromStdString(planted)));
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"update", image, "--log-dir", in_the_way + "/logs"},
       "--log-dir " + in_the_way + "/logs: cannot be made"},
      {{"update", image, "--log-dir", in_the_way}, "--log-dir " + in_the_way + ": cannot be made"},
      {{"station", image, "--count", "1", "--report", missing},
       "--report " + missing + ": its folder " + dir_.filePath("missing").toStdString() +
           " does not exist"},
      {{"set", "SYS.TEMP_DELAY=3", "--report", in_the_way + "/r.csv"},
       "--report " + in_the_way + "/r.csv: its folder " + in_the_way + " is not a folder"},
      {{"restart", "--metrics", folder}, "--metrics " + folder + ": is a folder"},
      {{"restart", "--report", planted},
       "--report " + planted + ": a symbolic link: not written through it"},
  };
  for (const auto& c : cases) {
    ControllerGroup group(CountedBoards(1, 0x10));
    EXPECT_EQ(Run(group, c.args), Code(ExitStatus::kUsage)) << c.args[0];
    EXPECT_NE(err_.find(c.says), std::string::npos) << err_;
    EXPECT_TRUE(group.board(0).trace().empty()) << c.args[0];  // not even identified
  }
}

// --report in each of its forms, --metrics and --log-dir, for an update of three units of which
// one fails; --jobs 1 works on them one after another with the same outcome.
TEST_F(RunnerTest, ReportsMetricsAndUnitLogsTellEveryUnit) {
  ControllerGroup group(CountedBoards(3, 0x10), nullptr, {"1-1", "1-2", "1-3"});
  group.board(2).faults().write_fails = {1};
  const std::string image = File("fw.bin", 3 * 256);
  const std::string logs = dir_.filePath("logs").toStdString();
  const std::string metrics = dir_.filePath("kv318.prom").toStdString();
  for (const char* report : {"r.json", "r.csv", "r.xml"}) {
    const std::string path = dir_.filePath(report).toStdString();
    EXPECT_EQ(
        Run(group, {"--station", "bench-2", "update", image, "--all", "--retries", "0", "--jobs",
                    "1", "--report", path, "--log-dir", logs, "--metrics", metrics}),
        1)
        << err_;
    QFile file(QString::fromStdString(path));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path;
    const QByteArray text = file.readAll();
    const std::string sha = "\"file_sha256\": \"";
    if (std::string(report) == "r.json") {
      const QJsonObject json = QJsonDocument::fromJson(text).object();
      EXPECT_EQ(json["operation"].toString(), "update");
      EXPECT_EQ(json["passed"].toInt(), 2);
      EXPECT_EQ(json["failed"].toInt(), 1);
      const QJsonArray units = json["units"].toArray();
      ASSERT_EQ(units.size(), 3);
      for (const QJsonValue& value : units) {
        const QJsonObject unit = value.toObject();
        EXPECT_EQ(unit["file_size"].toInt(), 768);
        EXPECT_EQ(unit["file_sha256"].toString().size(), 64);
        EXPECT_EQ(unit["before"].toObject()["firmware"].toString(), "application");
        const bool failing = unit["unit"].toString() == "0x00000012";
        EXPECT_EQ(unit["ok"].toBool(), !failing);
        EXPECT_EQ(unit["after"].toObject()["firmware"].toString(),
                  failing ? "bootloader" : "application");
        if (failing) {
          EXPECT_EQ(unit["error"].toString(), "write of page 1 failed");
        }
      }
    } else if (std::string(report) == "r.csv") {
      const QList<QByteArray> rows = text.split('\n');
      EXPECT_TRUE(rows[0].startsWith("unit,operation,ok,error,ms,file_sha256,file_size,"));
      EXPECT_EQ(text.count("\r\n"), 4);
      EXPECT_TRUE(text.contains(",update,false,write of page 1 failed,"));
      // The first run left the failing unit in its bootloader: this one found it there.
      // A raw image: no package's version, key, payload digest or downgrade; no slots file: each
      // unit's port stands for its slot.
      EXPECT_TRUE(text.contains(",768,bootloader,2,bootloader,2,,,,,,,1-3\r\n"))
          << text.toStdString();
      EXPECT_TRUE(text.contains(",768,application,1,application,1,,,,,,,1-1\r\n"))
          << text.toStdString();
    } else {
      QXmlStreamReader xml(text);
      int cases = 0;
      int failures = 0;
      while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == QLatin1String("testsuite")) {
          EXPECT_EQ(xml.attributes().value("tests"), QLatin1String("3"));
          EXPECT_EQ(xml.attributes().value("failures"), QLatin1String("1"));
        }
        if (xml.name() == QLatin1String("testcase")) ++cases;
        if (xml.name() == QLatin1String("failure")) {
          ++failures;
          EXPECT_EQ(xml.attributes().value("message"), QLatin1String("write of page 1 failed"));
        }
      }
      EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
      EXPECT_EQ(cases, 3);
      EXPECT_EQ(failures, 1);
    }
  }
  QFile prom(QString::fromStdString(metrics));
  ASSERT_TRUE(prom.open(QIODevice::ReadOnly));
  const QByteArray text = prom.readAll();
  // The last of the three runs, each unit in its own slot (its port); every unit on its first try.
  const std::string labels = R"(station="bench-2",operation="update")";
  for (const std::string& line :
       {"kv318ctl_units_total{" + labels + R"(,slot="1-1",outcome="passed"} 1)",
        "kv318ctl_units_total{" + labels + R"(,slot="1-3",outcome="passed"} 0)",
        "kv318ctl_units_total{" + labels + R"(,slot="1-3",outcome="failed"} 1)",
        "kv318ctl_slot_last_result{" + labels + R"(,slot="1-3"} 0)",
        "kv318ctl_first_try_units_total{" + labels + R"(,outcome="passed"} 2)",
        "kv318ctl_first_try_units_total{" + labels + R"(,outcome="failed"} 1)",
        "kv318ctl_units_at_work{" + labels + "} 0"}) {
    EXPECT_TRUE(text.contains(QByteArray::fromStdString(line + "\n"))) << line << "\n"
                                                                       << text.toStdString();
  }

  // Each unit's log: the window's lines with their times, three runs appended.
  QFile log(QString::fromStdString(logs + "/0x00000012.log"));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  const QString lines = QString::fromUtf8(log.readAll());
  EXPECT_EQ(lines.count("kv318ctl update 0x00000012"), 3);
  EXPECT_EQ(lines.count("kv318ctl: failed: write of page 1 failed"), 3);
  EXPECT_TRUE(lines.contains(" Cтирание - OK\n"));
  EXPECT_TRUE(
      lines.contains(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ",
                                        QRegularExpression::MultilineOption)));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(logs + "/0x00000010.log")));
}

// The station: units present at its start and units plugged in later, in either firmware, each
// updated and configured once per plug; a unit plugged in again is a new unit; --count ends it.
TEST_F(RunnerTest, StationTakesEveryPlugOnceAndEndsAfterItsCount) {
  auto boards = CountedBoards(3, 0x10);
  boards[1].firmware = Firmware::kBootloader;
  ControllerGroup group(boards);
  const std::string image = File("fw.bin", 8 * 256);
  const QString settings = dir_.filePath("line.ini");
  {
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("[SYS]\nTEMP_DELAY=30\n[LED_T]\nSTATE3=200\n");
  }
  const std::string report = dir_.filePath("station.json").toStdString();
  const auto history = OpenHistory("line-3");
  ASSERT_NE(history, nullptr);
  std::string error;
  // Once three units are done, the first is pulled out and plugged in again.
  bool replugged = false;
  QTimer replug;
  QObject::connect(&replug, &QTimer::timeout, [&] {
    if (replugged || QByteArray::fromStdString(out_).count("\"event\":\"result\"") < 3) return;
    replugged = true;
    group.member(0).Unplug();
    group.member(0).Plug();
  });
  replug.start(5);
  EXPECT_EQ(Run(group, {"--json", "station", image, "--settings", settings.toStdString(), "--count",
                        "4", "--report", report}),
            0)
      << err_;
  EXPECT_TRUE(replugged);
  // Four results: every board once, the replugged one twice, the restarts within a unit's own
  // work never taken for a new plug.
  const QByteArray out = QByteArray::fromStdString(out_);
  EXPECT_EQ(out.count("\"event\":\"result\""), 4) << out_;
  EXPECT_EQ(out.count(R"("ok":true,"operation":"station","unit":"0x00000010")"), 2) << out_;
  for (const char* unit : {"0x00000011", "0x00000012"}) {
    EXPECT_EQ(out.count(QByteArray(R"("ok":true,"operation":"station","unit":")") + unit + "\""), 1)
        << unit;
  }
  EXPECT_TRUE(
      out.contains(R"({"event":"counts","failed":0,"operation":"station","passed":4,"running":0})"))
      << out_;
  EXPECT_TRUE(out.endsWith(R"({"event":"summary","failed":0,"operation":"station","passed":4})"
                           "\n"))
      << out_;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(group.board(i).flash()[2000], 0x5A) << i;
    EXPECT_EQ(group.board(i).firmware(), Firmware::kApplication) << i;
    EXPECT_EQ(group.board(i).temp_leds()[2], 200) << i;
  }
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonObject json = QJsonDocument::fromJson(file.readAll()).object();
  EXPECT_EQ(json["operation"].toString(), "station");
  EXPECT_EQ(json["passed"].toInt(), 4);
  const QJsonObject first = json["units"].toArray()[0].toObject();
  EXPECT_EQ(first["file_size"].toInt(), 8 * 256);
  EXPECT_EQ(first["settings_size"].toInt(), 39);
  EXPECT_EQ(first["settings_sha256"].toString().size(), 64);
  // Every unit done is one record with both files' hashes.
  const std::vector<HistoryRecord> records = history->Read({}, error);
  ASSERT_EQ(records.size(), 4u) << error;
  for (const HistoryRecord& record : records) {
    EXPECT_EQ(record.operation, "station");
    EXPECT_EQ(record.state, HistoryState::kCompleted);
    EXPECT_TRUE(record.ok);
    EXPECT_EQ(record.station, "line-3");
    EXPECT_EQ(record.image_sha256, first["file_sha256"].toString().toStdString());
    EXPECT_EQ(record.settings_sha256, first["settings_sha256"].toString().toStdString());
  }
  history_ = nullptr;
}

// A failing unit is counted and does not stop the others; with --skip-current a unit whose
// flash already holds the image is not erased or written.
// A failing unit is counted and does not stop the others; a unit pulled out in the middle is said
// to be lost, and its record is interrupted; with --skip-current a unit whose flash already holds
// the image is not erased or written.
TEST_F(RunnerTest, StationCountsFailuresAndLeavesACurrentFlashAlone) {
  ControllerGroup group(CountedBoards(4, 0x10));
  const std::string image = File("fw.bin", 4 * 256);
  EXPECT_EQ(Run(group, {"update", image, "-u", "0x11"}), 0) << err_;
  group.board(0).faults().write_fails = {2};
  for (int i = 0; i < 4; ++i) group.board(i).trace().clear();
  group.board(3).faults().unplug_after = 2 + 40;  // its identify, then into its erase
  const auto history = OpenHistory();
  ASSERT_NE(history, nullptr);
  std::string error;
  const std::string report = dir_.filePath("station.csv").toStdString();
  EXPECT_EQ(Run(group, {"station", image, "--skip-current", "--retries", "0", "--count", "4",
                        "--report", report}),
            1);
  history_ = nullptr;
  EXPECT_NE(err_.find("0x00000010: station failed: write of page 2 failed"), std::string::npos)
      << err_;
  EXPECT_NE(err_.find("0x00000013: station failed: the unit stopped answering during "),
            std::string::npos)
      << err_;
  EXPECT_NE(err_.find("0x00000013: its application area is incomplete"), std::string::npos) << err_;
  EXPECT_NE(out_.find("station: 2 passed, 2 failed, 0 in progress"), std::string::npos) << out_;
  // The current unit heard the check of its flash, not an update: far fewer transfers.
  EXPECT_LT(group.board(1).trace().size() * 2, group.board(2).trace().size());
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray csv = file.readAll();
  EXPECT_TRUE(csv.contains("0x00000010,station,false,write of page 2 failed,")) << csv.data();
  EXPECT_EQ(csv.count(",station,true,"), 2);
  std::map<std::string, HistoryState> states;
  for (const HistoryRecord& record : history->Read({}, error)) states[record.unit] = record.state;
  EXPECT_EQ(states, (std::map<std::string, HistoryState>{
                        {"0x00000010", HistoryState::kCompleted},
                        {"0x00000011", HistoryState::kCompleted},
                        {"0x00000012", HistoryState::kCompleted},
                        {"0x00000013", HistoryState::kInterrupted},
                    }));
}

// A first signal lets the unit at work finish and takes no new one; a second stops the unit at
// work between two exchanges.
TEST_F(RunnerTest, StationFinishesOnASignalAndStopsOnTheSecond) {
  const std::string image = File("fw.bin", 57344);
  const auto history = OpenHistory();
  ASSERT_NE(history, nullptr);
  std::string error;
  for (const bool twice : {false, true}) {
    ControllerGroup group(CountedBoards(2, 0x10));
    // The first unit's worker is held in the middle of its programming until the signals were
    // heard: the station's answer to them does not depend on how fast the unit is.
    std::atomic<int> transfers{0};
    std::atomic<bool> held{true};
    group.board(0).faults().latency = std::chrono::microseconds(1);
    group.board(0).latency_wait = [&](std::chrono::microseconds) {
      if (++transfers != 3000) return;
      while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    QTimer signaller;
    int sent = 0;
    const int base = termination_->received();
    std::vector<std::string> running_while_at_work;
    QObject::connect(&signaller, &QTimer::timeout, [&] {
      if (termination_->received() < base + sent) return;  // not heard yet
      if (sent == 0 && out_.find(": station: program") != std::string::npos) {
        // While the unit is at work, its record is in the history as running.
        std::string read_error;
        for (const HistoryRecord& record : history->Read({}, read_error)) {
          if (record.state == HistoryState::kRunning) running_while_at_work.push_back(record.unit);
        }
        std::raise(SIGINT);
        ++sent;
      } else if (twice && sent == 1 && out_.find("stopping:") != std::string::npos) {
        std::raise(SIGINT);
        ++sent;
      } else if (sent == (twice ? 2 : 1)) {
        held = false;
      }
    });
    signaller.start(1);
    const std::string report = dir_.filePath("station.csv").toStdString();
    const int status = Run(group, {"station", image, "--jobs", "1", "--report", report});
    EXPECT_EQ(running_while_at_work, std::vector<std::string>{"0x00000010"});
    EXPECT_EQ(sent, twice ? 2 : 1);
    EXPECT_NE(out_.find("stopping: the units at work finish"), std::string::npos) << out_;
    // One unit was taken; the other waited, and is never touched: it ends, failed, as not
    // started, with its result and its report row.
    EXPECT_EQ(group.board(1).trace().size(), 2u) << twice;
    EXPECT_NE(err_.find("0x00000011: station failed: not started: the station was stopped"),
              std::string::npos)
        << err_;
    QFile rows(QString::fromStdString(report));
    ASSERT_TRUE(rows.open(QIODevice::ReadOnly));
    const QByteArray csv = rows.readAll();
    EXPECT_TRUE(csv.contains("0x00000011") && csv.contains("not started: the station was stopped"))
        << csv.toStdString();
    // A unit failed: that, not the stop, is the exit status.
    EXPECT_EQ(status, 1) << err_;
    if (!twice) {
      EXPECT_NE(out_.find("station: 1 passed, 1 failed"), std::string::npos) << out_;
      EXPECT_EQ(group.board(0).firmware(), Firmware::kApplication);
    } else {
      EXPECT_NE(out_.find("station: 0 passed, 2 failed"), std::string::npos) << out_;
      EXPECT_NE(err_.find("0x00000010: station failed: interrupted"), std::string::npos) << err_;
      EXPECT_NE(err_.find("left in its bootloader with its application area incomplete"),
                std::string::npos)
          << err_;
    }
  }
  // The unit that finished is completed in the history; the one stopped, and those that never
  // started, interrupted.
  const std::vector<HistoryRecord> records = history->Read({}, error);
  ASSERT_EQ(records.size(), 4u) << error;
  std::vector<std::pair<std::string, HistoryState>> states;
  for (const HistoryRecord& record : records) states.emplace_back(record.unit, record.state);
  const std::vector<std::pair<std::string, HistoryState>> expected = {
      {"0x00000010", HistoryState::kCompleted},
      {"0x00000011", HistoryState::kInterrupted},
      {"0x00000010", HistoryState::kInterrupted},
      {"0x00000011", HistoryState::kInterrupted}};
  EXPECT_EQ(states, expected);
  history_ = nullptr;
}

// The settings file is read once, when the run begins: a file edited while the units are at
// work changes nothing of what they get, and the records name the bytes they got.
TEST_F(RunnerTest, ASettingsFileEditedDuringTheRunChangesNothingForItsUnits) {
  ControllerGroup group(CountedBoards(2, 0x10));
  const std::string image = File("fw.bin", 4 * 256);
  const QString settings = dir_.filePath("line.ini");
  const QByteArray first = "[LED_T]\nSTATE3=200\n[SYS]\nTEMP_DELAY=30\n";
  const auto write = [&settings](const QByteArray& text) {
    QFile file(settings);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(text), text.size());
  };
  write(first);
  const std::string sha256 = DigestFile(settings)->sha256;
  // The file is rewritten from the first unit's worker, in the middle of its update: before
  // either unit's load.
  std::atomic<int> transfers{0};
  group.board(0).faults().latency = std::chrono::microseconds(1);
  group.board(0).latency_wait = [&](std::chrono::microseconds) {
    if (++transfers == 20) write("[LED_T]\nSTATE3=100\n[SYS]\nTEMP_DELAY=7\nDELAY=1\n");
  };
  const auto history = OpenHistory();
  ASSERT_NE(history, nullptr);
  const std::string report = dir_.filePath("station.json").toStdString();
  EXPECT_EQ(Run(group, {"station", image, "--settings", settings.toStdString(), "--count", "2",
                        "--jobs", "1", "--report", report}),
            0)
      << err_;
  history_ = nullptr;
  EXPECT_GE(transfers, 20);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(group.board(i).temp_leds()[2], 200) << i;
  }
  std::string error;
  const std::vector<HistoryRecord> records = history->Read({}, error);
  ASSERT_EQ(records.size(), 2u) << error;
  for (const HistoryRecord& record : records) EXPECT_EQ(record.settings_sha256, sha256);
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  for (const QJsonValue& unit : QJsonDocument::fromJson(file.readAll())["units"].toArray()) {
    EXPECT_EQ(unit["settings_sha256"].toString().toStdString(), sha256);
    EXPECT_EQ(unit["settings_size"].toInt(), first.size());
  }
}

// A run that waits for its units sleeps in its event loop: nothing wakes it but an arrival, the
// end of its wait or a signal, and a signal ends the wait as it comes.
TEST_F(RunnerTest, ASignalEndsAWaitAtOnceAndNothingElseWakesIt) {
  ControllerGroup group({});
  int wakes = 0;
  bool counting = false;
  // The connection ends with the test: a later test's event loop must not count into this frame.
  QObject context;
  QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake, &context,
                   [&] { wakes += counting ? 1 : 0; });
  QTimer::singleShot(100, [&] { counting = true; });
  QTimer::singleShot(400, [&] {
    counting = false;
    std::raise(SIGINT);
  });
  QElapsedTimer ran;
  ran.start();
  EXPECT_EQ(Run(group, {"list", "--wait", "3600"}), Code(ExitStatus::kInterrupted));
  EXPECT_LT(ran.elapsed(), 3600 * 1000);
  // 300 ms asleep: the test's own timer woke it, at most with a stray wake of Qt's own.
  EXPECT_LE(wakes, 3);
}

// A stop that came before the jobs starts none: the units heard their identify and nothing else,
// and the command ends as interrupted.
TEST_F(RunnerTest, AStopBeforeTheJobsStartsNone) {
  const std::string image = File("fw.bin", 3000);
  for (const char* command : {"update", "restart"}) {
    ControllerGroup group(CountedBoards(2, 0x10));
    std::raise(SIGINT);
    std::vector<std::string> args{command, "--all"};
    if (std::string(command) == "update") args.insert(args.begin() + 1, image);
    EXPECT_EQ(Run(group, args), Code(ExitStatus::kInterrupted)) << command << " " << err_;
    for (int i = 0; i < group.size(); ++i) {
      EXPECT_EQ(group.board(i).trace().size(), 2u) << command << " " << i;
      EXPECT_EQ(group.board(i).firmware(), Firmware::kApplication) << command << " " << i;
    }
  }
}

// A unit pulled out while it waits for a job slot is never worked on: it ends at once, saying
// so, in the report and the history, while the unit at work goes on.
TEST_F(RunnerTest, StationDropsAUnitThatLeftWhileItWaitedItsTurn) {
  ControllerGroup group(CountedBoards(2, 0x10));
  const std::string image = File("fw.bin", 57344);
  const auto history = OpenHistory();
  ASSERT_NE(history, nullptr);
  // The first unit's worker is held in the middle of its programming until the second unit's
  // end was told (or, failing that, a while).
  std::atomic<int> transfers{0};
  std::atomic<bool> held{true};
  group.board(0).faults().latency = std::chrono::microseconds(1);
  group.board(0).latency_wait = [&](std::chrono::microseconds) {
    if (++transfers != 3000) return;
    while (held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  bool unplugged = false;
  bool told_while_held = false;
  QElapsedTimer since;
  QTimer watcher;
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    if (!unplugged && out_.find(": station: program") != std::string::npos) {
      group.member(1).Unplug();
      unplugged = true;
      since.start();
    } else if (unplugged && held) {
      told_while_held = err_.find("0x00000011: station failed") != std::string::npos;
      if (told_while_held || since.elapsed() > 5000) held = false;
    }
  });
  watcher.start(1);
  const std::string report = dir_.filePath("station.csv").toStdString();
  EXPECT_EQ(Run(group, {"station", image, "--jobs", "1", "--count", "2", "--report", report}), 1);
  history_ = nullptr;
  EXPECT_TRUE(told_while_held) << err_;
  // While the first unit was at work, the second waited for its slot: not in progress.
  EXPECT_NE(out_.find("station: 0 passed, 0 failed, 1 in progress, 1 waiting\n"), std::string::npos)
      << out_;
  EXPECT_NE(err_.find("0x00000011: station failed: left the bus before it was worked on"),
            std::string::npos)
      << err_;
  EXPECT_NE(out_.find("0x00000010: station ok"), std::string::npos) << out_;
  EXPECT_EQ(group.board(1).trace().size(), 2u);  // its identify, nothing more
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_TRUE(
      file.readAll().contains("0x00000011,station,false,left the bus before it was worked on,0,"));
  std::string error;
  std::map<std::string, std::string> errors;
  for (const HistoryRecord& record : history->Read({}, error)) errors[record.unit] = record.error;
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"0x00000010", ""},
                        {"0x00000011", "left the bus before it was worked on"},
                    }));
}

// A node this user may not open counts as a failed unit, with the reason, once it has stayed on
// the bus a moment (a unit in the middle of a restart may not be opened for an instant).
TEST_F(RunnerTest, StationCountsANodeItMayNotOpenAsFailed) {
  testing::FakeController controller;
  auto device = std::make_shared<testing::ScriptedDevice>();
  device->open_result = false;
  device->access_denied = true;
  QTimer::singleShot(0, [&] { controller.Plug(device); });
  EXPECT_EQ(Run(controller, {"station", File("fw.bin", 256), "--count", "1"}), 1);
  EXPECT_NE(err_.find("scripted: station failed: permission denied"), std::string::npos) << err_;
  EXPECT_NE(err_.find("no access to scripted: install the udev rule"), std::string::npos) << err_;
  EXPECT_TRUE(device->sent.empty());
}

TEST_F(RunnerTest, StationTakesNoUnitFromTheCommandLine) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"kv318ctl", "station", "fw.bin", "--all"},
        {"kv318ctl", "-u", "0x10", "station", "fw.bin"},
        {"kv318ctl", "station", "fw.bin", "--wait", "3"},
        {"kv318ctl", "station", "fw.bin", "--count", "0"}}) {
    const ParseOutcome parsed = ParseCommandLine(args);
    EXPECT_FALSE(parsed.options.has_value()) << args[2];
    EXPECT_EQ(parsed.exit_code, 2) << args[3];
  }
}

TEST_F(RunnerTest, AReportWithoutAKnownFormIsAUsageError) {
  const ParseOutcome parsed = ParseCommandLine({"kv318ctl", "list", "--report", "r.txt"});
  EXPECT_FALSE(parsed.options.has_value());
  EXPECT_EQ(parsed.exit_code, 2);
}

// Firmware packages (docs/firmware-package.md), with the fixed test vectors of tests/data/package.
class PackageRunnerTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // No key of the host's: the test key comes by --trusted-key only.
    ::setenv("KV318_TRUSTED_KEYS", dir_.filePath("no-keys").toUtf8().constData(), 1);
  }
  void TearDown() override { ::unsetenv("KV318_TRUSTED_KEYS"); }

  static std::string Data(const std::string& name) {
    return std::string(KV318_PACKAGE_DATA) + "/" + name;
  }
  static std::string Key() { return Data("test-key.pub"); }
  static QByteArray Image() {
    QFile file(QString::fromStdString(Data("fw.bin")));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
  }
  static bool FlashHolds(sim::VirtualKv318& board, const QByteArray& image) {
    return std::equal(image.begin(), image.end(), board.flash().begin(),
                      [](char a, std::uint8_t b) { return std::uint8_t(a) == b; });
  }
};

// Every spoiled package, and a raw image under --require-signed, is refused with exit status 5
// and its reason by every command that flashes, before a single report goes to any unit.
TEST_F(PackageRunnerTest, ASpoiledPackageIsRefusedBeforeAnyReport) {
  ControllerGroup group(CountedBoards(1, 0x10));
  const struct {
    const char* file;
    const char* says;
  } cases[] = {
      {"header-bit.kvfw", "the signature does not hold"},
      {"payload-bit.kvfw", "the signature does not hold"},
      {"signature-bit.kvfw", "the signature does not hold"},
      {"other-key.kvfw", "signed by key 781801d503a1e58f, which is not trusted"},
      {"truncated.kvfw", "truncated: 973 bytes of 974"},
      {"longer.kvfw", "1 bytes after the signature"},
      {"format2.kvfw", "format version 2 is not known"},
  };
  for (const char* command : {"update", "verify", "station"}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Run(group, {command, Data(c.file), "--trusted-key", Key()}),
                Code(ExitStatus::kBadInput))
          << command << " " << c.file;
      EXPECT_NE(err_.find(Data(c.file) + ": " + c.says), std::string::npos) << err_;
      EXPECT_TRUE(group.board(0).trace().empty()) << command << " " << c.file;
    }
    EXPECT_EQ(Run(group, {command, Data("good.kvfw")}), Code(ExitStatus::kBadInput)) << command;
    EXPECT_NE(err_.find("and no key is trusted"), std::string::npos) << err_;
    EXPECT_EQ(Run(group, {command, Data("fw.bin"), "--require-signed"}),
              Code(ExitStatus::kBadInput));
    EXPECT_NE(err_.find("a raw image; --require-signed"), std::string::npos) << err_;
    EXPECT_TRUE(group.board(0).trace().empty()) << command;
  }
  // The folder of KV318_TRUSTED_KEYS is trusted too.
  ASSERT_TRUE(QDir().mkpath(dir_.filePath("no-keys")));
  ASSERT_TRUE(QFile::copy(QString::fromStdString(Key()), dir_.filePath("no-keys/line.pub")));
  group.board(0).settings().application_version = 4;
  EXPECT_EQ(Run(group, {"update", Data("good.kvfw"), "--require-signed"}), 0) << err_;
  EXPECT_TRUE(FlashHolds(group.board(0), Image()));
}

// After the update the unit must report the package's version; a bootloader older than the
// package needs is refused before anything is erased.
TEST_F(PackageRunnerTest, TheUnitMustComeBackWithThePackagesVersion) {
  ControllerGroup group(CountedBoards(3, 0x10));
  group.board(0).settings().application_version = 3;      // did not take the update
  group.board(1).settings().application_version_at = 16;  // reports what its flash carries: 1
  group.board(1).flash()[16] = 1;
  group.board(1).flash()[17] = 0;
  group.board(2).settings().application_version = 4;
  const std::string report = dir_.filePath("update.json").toStdString();
  EXPECT_EQ(Run(group,
                {"update", Data("good.kvfw"), "--all", "--trusted-key", Key(), "--report", report}),
            1);
  EXPECT_NE(err_.find("0x00000010: update failed: reports version 3, the package carries 4"),
            std::string::npos)
      << err_;
  EXPECT_EQ(err_.find("0x00000011: update failed"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("0x00000012: update failed"), std::string::npos) << err_;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(FlashHolds(group.board(i), Image())) << i;

  // The report names the package beside the file.
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QJsonArray units = QJsonDocument::fromJson(file.readAll())["units"].toArray();
  ASSERT_EQ(units.size(), 3);
  for (const QJsonValue unit : units) {
    EXPECT_EQ(unit["package_version"].toInt(), 4);
    EXPECT_EQ(unit["package_key_id"].toString(), "ff043b8051f6a61c");
    EXPECT_EQ(unit["payload_sha256"].toString(),
              "c512d1bebafef5287df50d7bade43fafdb4defca0cb07efebbf56b1b6629ce9d");
    EXPECT_EQ(unit["file_sha256"].toString().toStdString(),
              DigestFile(QString::fromStdString(Data("good.kvfw")))->sha256);
  }

  // Bootloader 2, a package that needs 3: found in its bootloader, nothing erased.
  ControllerGroup old(CountedBoards(1, 0x20));
  EXPECT_EQ(Run(old, {"update", Data("needs-boot3.kvfw"), "--all", "--trusted-key", Key()}), 1);
  EXPECT_NE(err_.find("bootloader version 2 is older than the package needs (3)"),
            std::string::npos)
      << err_;
  EXPECT_TRUE(std::all_of(old.board(0).flash().begin(), old.board(0).flash().end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  for (const sim::TraceEntry& entry : old.board(0).trace()) {
    EXPECT_NE(entry.report[1], 0xF0) << "erased";
    EXPECT_NE(entry.report[1], 0xF1) << "erased";
  }
}

// No silent downgrade: a unit whose application is newer is left alone, and flashed only with
// --allow-downgrade, which its record says.
TEST_F(PackageRunnerTest, ADowngradeIsRefusedThenAllowedAndRecorded) {
  ControllerGroup group(CountedBoards(1, 0x10));
  group.board(0).settings().application_version_at = 16;
  group.board(0).flash()[16] = 5;
  group.board(0).flash()[17] = 0;
  EXPECT_EQ(Run(group, {"update", Data("good.kvfw"), "--all", "--trusted-key", Key()}), 1);
  EXPECT_NE(err_.find("runs version 5, newer than the package's 4: not flashed without "
                      "--allow-downgrade"),
            std::string::npos)
      << err_;
  EXPECT_EQ(group.board(0).flash()[16], 5);
  EXPECT_EQ(group.board(0).firmware(), Firmware::kApplication);  // not even restarted

  const std::string report = dir_.filePath("down.csv").toStdString();
  EXPECT_EQ(Run(group, {"update", Data("good.kvfw"), "--all", "--trusted-key", Key(),
                        "--allow-downgrade", "--report", report}),
            0)
      << err_;
  EXPECT_TRUE(FlashHolds(group.board(0), Image()));
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QList<QByteArray> rows = file.readAll().split('\n');
  ASSERT_GE(rows.size(), 2);
  EXPECT_TRUE(rows[0].trimmed().endsWith(
      "package_version,package_key_id,payload_sha256,downgraded_from,slot"))
      << rows[0].data();
  EXPECT_TRUE(rows[1].trimmed().endsWith(
      ",4,ff043b8051f6a61c,c512d1bebafef5287df50d7bade43fafdb4defca0cb07efebbf56b1b6629ce9d,5,"))
      << rows[1].data();
}

// station --skip-current with a package: a unit is left alone only when it reports the package's
// version and its flash verifies.
TEST_F(PackageRunnerTest, StationSkipsOnlyAUnitThatReportsTheVersionAndVerifies) {
  ControllerGroup group(CountedBoards(3, 0x10));
  const QByteArray image = Image();
  for (int i = 0; i < 3; ++i) {
    std::copy(image.begin(), image.end(), group.board(i).flash().begin());
    group.board(i).settings().application_version_at = 16;
  }
  group.board(1).flash()[700] ^= 0x01;  // reports 4, but a page differs
  group.board(2).settings().application_version_at.reset();
  group.board(2).settings().application_version = 3;  // holds the image, reports 3
  for (int i = 0; i < 3; ++i) group.board(i).trace().clear();
  const std::string report = dir_.filePath("station.json").toStdString();
  EXPECT_EQ(Run(group, {"station", Data("good.kvfw"), "--trusted-key", Key(), "--skip-current",
                        "--count", "3", "--report", report}),
            1);
  QFile file(QString::fromStdString(report));
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  std::map<std::string, QJsonObject> by_unit;
  for (const QJsonValue unit : QJsonDocument::fromJson(file.readAll())["units"].toArray()) {
    by_unit[unit["unit"].toString().toStdString()] = unit.toObject();
  }
  ASSERT_EQ(by_unit.size(), 3u);
  EXPECT_TRUE(by_unit["0x00000010"]["update_skipped"].toBool());
  EXPECT_TRUE(by_unit["0x00000010"]["ok"].toBool());
  EXPECT_FALSE(by_unit["0x00000011"]["update_skipped"].toBool());
  EXPECT_TRUE(by_unit["0x00000011"]["ok"].toBool());
  EXPECT_TRUE(FlashHolds(group.board(1), image));
  // Not skipped on its word alone: updated, and then its version fails it.
  EXPECT_FALSE(by_unit["0x00000012"]["update_skipped"].toBool());
  EXPECT_EQ(by_unit["0x00000012"]["error"].toString(), "reports version 3, the package carries 4");
}

// Output names are the system's bytes: a name that is no UTF-8 is written under its own bytes,
// and two such names that would read the same once their stray bytes were replaced stay two
// files.
TEST_F(RunnerTest, OutputNamesThatAreNoUtf8KeepTheirBytes) {
  ControllerGroup group(CountedBoards(1, 0x10));
  const std::string folder = dir_.path().toStdString();
  const std::string first = folder + "/r\xff.csv";
  const std::string second = folder + "/r\xfe.csv";
  const std::string metrics = folder + "/m\xff.prom";
  const std::string logs = folder + "/logs\xff";
  EXPECT_EQ(Run(group, {"set", "SYS.TEMP_DELAY=3", "--report", first, "--report", second,
                        "--metrics", metrics, "--log-dir", logs}),
            0)
      << err_;
  std::set<std::string> names;
  for (const QString& name :
       QDir(dir_.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
    names.insert(FileNameBytes(name).toStdString());
  }
  for (const std::string& path : {first, second, metrics}) {
    struct stat there {};
    ASSERT_EQ(::stat(path.c_str(), &there), 0) << path;
    EXPECT_TRUE(S_ISREG(there.st_mode)) << path;
  }
  struct stat log {};
  EXPECT_EQ(::stat((logs + "/0x00000010.log").c_str(), &log), 0) << err_;
  // Nothing under the replaced name U+FFFD.
  for (const std::string& name : names) {
    EXPECT_EQ(name.find("\xef\xbf\xbd"), std::string::npos) << name;
  }
  std::ifstream csv(second, std::ios::binary);
  std::string header;
  std::getline(csv, header);
  EXPECT_EQ(header.rfind("unit,operation,ok", 0), 0u) << header;
}

}  // namespace
}  // namespace kv318::cli
