// kv318ctl as scripts run it: the real program against the real kv318-sim serving three boards on
// a real socket; exit statuses, standard output and the server's trace of every transfer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tests/e2e/process.h"
#include "tests/e2e/sim_fixture.h"
#include "tests/support/program_output.h"

namespace kv318::e2e {
namespace {

using namespace std::chrono_literals;
using testing::Count;

std::string Image(std::size_t size, int seed) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = char((i * 7 + i / 256 + seed) & 0xFF);
  return image;
}

class Kv318ctl : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    sim_options_ = {"--trace", QString::fromStdString(Path("trace.txt")), "--replug-delay-ms",
                    "100"};
  }

  struct Result {
    int status = -1;
    std::vector<std::string> out;
    std::string err;
  };

  // Runs kv318ctl to its end.
  Result Ctl(const QStringList& args) {
    auto ctl = Start(args);
    Result result;
    EXPECT_TRUE(ctl->WaitForExit(120s)) << ctl->Transcript();
    result.status = ctl->exit_code();
    result.out = ctl->lines();
    result.err = ReadAll(Path("ctl.err"));
    for (const std::string& line : result.out) {
      if (!line.empty() && line.front() == '{') json_ << line << "\n";
    }
    return result;
  }

  std::unique_ptr<Process> Start(const QStringList& args, const std::string& errors = "ctl.err",
                                 const std::string& database = "") {
    // The unit history in the test's folder, and on no server unless one is given.
    auto ctl = std::make_unique<Process>(
        KV318CTL_BIN, args,
        std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", Path("sim.sock")},
                                                         {"XDG_DATA_HOME", Path("data")},
                                                         {"KV318_DATABASE", database}},
        Path(errors));
    EXPECT_TRUE(ctl->started());
    return ctl;
  }

  // The request codes each board heard since the trace had `from` lines, by board number.
  std::map<int, std::vector<int>> Requests(std::size_t from) const {
    std::istringstream trace(ReadAll(Path("trace.txt")));
    std::map<int, std::vector<int>> codes;
    std::string line;
    for (std::size_t n = 0; std::getline(trace, line); ++n) {
      if (n < from) continue;
      std::istringstream words(line);
      std::string time, board, direction, hex;
      int number = 0;
      words >> time >> board >> number >> direction >> hex;
      if (board == "board" && direction == "set") {
        codes[number].push_back(std::stoi(hex.substr(2, 2), nullptr, 16));
      }
    }
    return codes;
  }

  std::size_t TraceLines() const {
    const std::string text = ReadAll(Path("trace.txt"));
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }

  static std::string Padded(const std::string& image) {
    return image + std::string(57344 - image.size(), '\xFF');
  }

  void CheckJsonAgainstTheSchema() {
    const std::string file = Path("events.jsonl");
    std::ofstream(file) << json_.str();
    QProcess check;
    check.setProcessChannelMode(QProcess::MergedChannels);
    check.start(KV318_CHECK_EVENTS, {KV318_SCHEMA, QString::fromStdString(file)});
    ASSERT_TRUE(check.waitForFinished(30000));
    EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
  }

  std::ostringstream json_;
};

TEST_F(Kv318ctl, ThreeUnitsListedChosenUpdatedAndVerified) {
  StartSim({"--boards", "3", "--unique", "0x11,0x22,0x33"});
  const Result list = Ctl({"--json", "list"});
  EXPECT_EQ(list.status, 0);
  ASSERT_EQ(list.out.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string unit = "\"unit\":\"0x000000" + std::string(2, char('1' + i)) + "\"";
    EXPECT_NE(list.out[std::size_t(i)].find(unit), std::string::npos) << list.out[std::size_t(i)];
    EXPECT_NE(list.out[std::size_t(i)].find("\"firmware\":\"application\""), std::string::npos);
  }

  const std::string image = Image(9000, 1);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;

  // Three units and none named: refused, naming them, and nothing written.
  std::size_t mark = TraceLines();
  const Result ambiguous = Ctl({"update", QString::fromStdString(Path("fw.bin"))});
  EXPECT_EQ(ambiguous.status, 4);
  EXPECT_NE(ambiguous.err.find("3 units found"), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("0x00000033"), std::string::npos) << ambiguous.err;
  for (const auto& [board, codes] : Requests(mark)) {
    EXPECT_EQ(codes, std::vector<int>{0x1D}) << board;
  }

  // One unit by its number: the other two hear their identify request and nothing else.
  mark = TraceLines();
  const Result one =
      Ctl({"--json", "update", QString::fromStdString(Path("fw.bin")), "-u", "0x22"});
  EXPECT_EQ(one.status, 0) << one.err;
  const auto heard = Requests(mark);
  EXPECT_EQ(heard.at(1), std::vector<int>{0x1D});
  EXPECT_EQ(heard.at(3), std::vector<int>{0x1D});
  EXPECT_GT(heard.at(2).size(), 1000u);
  EXPECT_EQ(Flash(2), Padded(image));
  EXPECT_NE(Flash(1), Padded(image));

  // All of them, in parallel.
  const Result all = Ctl({"--json", "update", QString::fromStdString(Path("fw.bin")), "--all"});
  EXPECT_EQ(all.status, 0) << all.err;
  for (int board = 1; board <= 3; ++board) EXPECT_EQ(Flash(board), Padded(image)) << board;
  EXPECT_EQ(all.out.back(), R"({"event":"summary","failed":0,"operation":"update","passed":3})");

  // Unit 0x22 gets an image that differs in page 5; verify against the first names that page.
  std::string other = image;
  other[5 * 256 + 17] ^= 0x40;
  std::ofstream(Path("other.bin"), std::ios::binary) << other;
  ASSERT_EQ(Ctl({"-q", "update", QString::fromStdString(Path("other.bin")), "-u", "34"}).status, 0);
  mark = TraceLines();
  const Result verify = Ctl({"--json", "verify", QString::fromStdString(Path("fw.bin")), "--all"});
  EXPECT_EQ(verify.status, 1);
  bool named = false;
  for (const std::string& line : verify.out) {
    named =
        named || (line.find("\"error\":\"page 5 differs from the image\"") != std::string::npos &&
                  line.find("0x00000022") != std::string::npos);
  }
  EXPECT_TRUE(named) << verify.err;
  EXPECT_EQ(verify.out.back(), R"({"event":"summary","failed":1,"operation":"verify","passed":2})");
  // Verify only reads: the unit that differs runs its own application again, as it did before.
  EXPECT_NE(verify.err.find("0x00000022: started again: it runs the application it had"),
            std::string::npos)
      << verify.err;
  for (const auto& [board, codes] : Requests(mark)) {
    for (const int code : codes) {
      EXPECT_TRUE(code != 0xF0 && code != 0xF1 && code != 0xF4)
          << "board " << board << ": " << code;
    }
  }
  CheckJsonAgainstTheSchema();
}

// One exchange at a time per unit across processes: while one kv318ctl updates a unit, another
// lists the units over and over and asks the unit for a value. Neither slips a request between
// the update's request and its reply (the erase's long wait between them above all): the lists
// say the unit is busy, the read is refused with its own exit status, the other unit is served as
// usual, and the update goes through.
TEST_F(Kv318ctl, ListsAndReadsInALoopNeverBreakAnotherProcesssUpdate) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  const std::string image = Image(20000, 3);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;

  auto update =
      Start({"-u", "0x11", "update", QString::fromStdString(Path("fw.bin"))}, "update.err");
  int lists = 0;
  int busy = 0;
  int refused = 0;
  // Looked at between the lists, so that its end is seen (and its output taken in).
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!update->WaitForExit(10ms) && std::chrono::steady_clock::now() < deadline) {
    auto list = Start({"--json", "list"}, "list.err");
    ASSERT_TRUE(list->WaitForExit(30s)) << list->Transcript();
    EXPECT_EQ(list->exit_code(), 0) << ReadAll(Path("list.err"));
    ++lists;
    bool other = false;
    for (const std::string& line : list->lines()) {
      if (line.find(R"("problem":"busy")") != std::string::npos) ++busy;
      other = other || line.find(R"("unit":"0x00000022")") != std::string::npos;
    }
    EXPECT_TRUE(other) << "the unit nobody holds is listed as always\n" << list->Transcript();

    auto get = Start({"-u", "0x11", "get", "LED_T.STATE1"}, "get.err");
    ASSERT_TRUE(get->WaitForExit(30s)) << get->Transcript();
    const std::string get_errors = ReadAll(Path("get.err"));
    if (get->exit_code() == 7) {
      ++refused;
      EXPECT_NE(get_errors.find("busy, in use by another program"), std::string::npos)
          << get_errors;
    } else if (get->exit_code() == 1) {
      // Found in its bootloader in the moment between its return from the restart and the
      // update taking it again: refused before any read.
      EXPECT_NE(get_errors.find("runs its bootloader: settings need the application"),
                std::string::npos)
          << get_errors;
    } else {
      // Read before the update took the unit, or while the unit was off the bus between its
      // restarts (not present): never a read that failed halfway.
      EXPECT_TRUE(get->exit_code() == 0 || get->exit_code() == 3)
          << get->exit_code() << ": " << get_errors;
    }
  }
  ASSERT_TRUE(update->WaitForExit(120s)) << update->Transcript();
  EXPECT_EQ(update->exit_code(), 0) << update->Transcript() << ReadAll(Path("update.err"));
  EXPECT_EQ(Flash(1), Padded(image));
  EXPECT_GT(busy, 0) << lists << " lists";
  EXPECT_GT(refused, 0);
  // Free again: listed with its number, and read.
  const Result after = Ctl({"-u", "0x11", "get", "LED_T.STATE1"});
  EXPECT_EQ(after.status, 0) << after.err;
}

TEST_F(Kv318ctl, SettingsGoFromOneUnitToAllAndAreReadBack) {
  StartSim({"--boards", "3", "--unique", "0x11,0x22,0x33"});
  EXPECT_EQ(
      Ctl({"set", "-u", "0x11", "LED_T.STATE3=200", "led_rgb.default15=7", "SYS.TEMP_DELAY=30"})
          .status,
      0);
  const QString file = QString::fromStdString(Path("unit.ini"));
  EXPECT_EQ(Ctl({"settings", "save", file, "-u", "0x11"}).status, 0);
  EXPECT_NE(ReadAll(Path("unit.ini")).find("STATE3=200"), std::string::npos);
  const Result load = Ctl({"--json", "settings", "load", file, "--all"});
  EXPECT_EQ(load.status, 0) << load.err;
  EXPECT_EQ(load.out.back(),
            R"({"event":"summary","failed":0,"operation":"settings-load","passed":3})");
  const Result get =
      Ctl({"--json", "get", "-u", "0x33", "LED_T.STATE3", "LED_RGB.DEFAULT15", "SYS.TEMP_DELAY"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out,
            (std::vector<std::string>{
                R"({"event":"value","key":"LED_T.STATE3","unit":"0x00000033","value":200})",
                R"({"event":"value","key":"LED_RGB.DEFAULT15","unit":"0x00000033","value":7})",
                R"({"event":"value","key":"SYS.TEMP_DELAY","unit":"0x00000033","value":30})"}));
  const Result wrong = Ctl({"set", "-u", "0x22", "LED_T.STATE3=256"});
  EXPECT_EQ(wrong.status, 2);
  CheckJsonAgainstTheSchema();
}

// A production rig with faults on chosen boards: board 2 fails the write of page 1, board 3 its
// verification of page 0, board 4 leaves the bus in the middle of programming and stays away.
// Each unit fails alone, with its own reason; unit 0x11 is updated.
TEST_F(Kv318ctl, FaultsOnChosenBoardsFailThoseUnitsAlone) {
  StartSim({"--boards", "4", "--unique", "0x11,0x22,0x33,0x44", "--fault", "2:fail-write-page=1",
            "--fault", "3:fail-verify-page=0", "--fault", "4:unplug-after=200"});
  const std::string image = Image(9000, 4);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;
  const Result all =
      Ctl({"--json", "update", QString::fromStdString(Path("fw.bin")), "--all", "--retries", "0"});
  EXPECT_EQ(all.status, 1) << all.err;
  std::map<std::string, std::string> errors;
  for (const std::string& line : all.out) {
    if (line.find("\"event\":\"result\"") == std::string::npos) continue;
    const std::size_t unit = line.find("\"unit\":\"") + 8;
    const std::size_t error = line.find("\"error\":\"");
    errors[line.substr(unit, 10)] =
        error == std::string::npos ? ""
                                   : line.substr(error + 9, line.find('"', error + 9) - error - 9);
  }
  // Board 4 left during its programming: said so, not as every page after it failing.
  EXPECT_EQ(errors, (std::map<std::string, std::string>{
                        {"0x00000011", ""},
                        {"0x00000044",
                         "the unit stopped answering during program (it left the "
                         "bus, or hangs)"},
                        {"0x00000022", "write of page 1 failed"},
                        {"0x00000033", "page 0 differs from the image"},
                    }))
      << all.err;
  EXPECT_EQ(all.out.back(), R"({"event":"summary","failed":3,"operation":"update","passed":1})");
  EXPECT_NE(all.err.find("0x00000044: its application area is incomplete: once it is back on the "
                         "bus, run update again"),
            std::string::npos)
      << all.err;
  EXPECT_EQ(Flash(1), Padded(image));
  const int from = int(sim_->lines().size());
  sim_->Write("status 4");
  EXPECT_GE(sim_->WaitForLine("device=none plugged=no", 10s, from), 0) << sim_->Transcript();
}

TEST_F(Kv318ctl, WaitsForAUnitAskedForAndFailsWithoutIt) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22", "--start-unplugged"});
  EXPECT_EQ(Ctl({"restart", "-u", "0x22"}).status, 3);
  auto waiting = Start({"--json", "restart", "-u", "0x22", "--wait", "20"});
  waiting->Drain(300ms);
  sim_->Write("plug 2");
  ASSERT_TRUE(waiting->WaitForExit(60s)) << waiting->Transcript();
  EXPECT_EQ(waiting->exit_code(), 0) << ReadAll(Path("ctl.err"));
  const int from = int(sim_->lines().size());
  sim_->Write("status 2");
  EXPECT_GE(sim_->WaitForLine("mode=bootloader", 10s, from), 0) << sim_->Transcript();
}

TEST_F(Kv318ctl, CtrlCStopsBetweenExchangesAndSaysWhereTheUnitsAre) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  std::ofstream(Path("fw.bin"), std::ios::binary) << Image(57344, 3);
  auto ctl = Start({"update", QString::fromStdString(Path("fw.bin")), "--all"});
  ASSERT_GE(ctl->WaitForLine("program", 60s), 0) << ctl->Transcript();
  ctl->Interrupt();
  ASSERT_TRUE(ctl->WaitForExit(60s)) << ctl->Transcript();
  EXPECT_EQ(ctl->exit_code(), 130);
  const std::string err = ReadAll(Path("ctl.err"));
  EXPECT_NE(err.find("0x00000011: update failed: interrupted"), std::string::npos) << err;
  EXPECT_NE(err.find("left in its bootloader with its application area incomplete"),
            std::string::npos)
      << err;
  // Both operations are in the history as interrupted, with their end.
  const Result history = Ctl({"--json", "history"});
  EXPECT_EQ(history.status, 0) << history.err;
  ASSERT_EQ(history.out.size(), 2u);
  for (const std::string& line : history.out) {
    EXPECT_NE(line.find(R"("state":"interrupted")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("ended":")"), std::string::npos) << line;
  }
  CheckJsonAgainstTheSchema();
}

// Units still waiting for a job slot when the command is stopped were taken by it: each ends with
// its result, its report row and its history record, as not started.
TEST_F(Kv318ctl, CtrlCEndsTheUnitsWaitingForASlotAsNotStarted) {
  StartSim({"--boards", "3", "--unique", "0x11,0x22,0x33"});
  std::ofstream(Path("fw.bin"), std::ios::binary) << Image(57344, 6);
  const QString report = QString::fromStdString(Path("r.csv"));
  auto ctl = Start({"update", QString::fromStdString(Path("fw.bin")), "--all", "--jobs", "1",
                    "--report", report});
  ASSERT_GE(ctl->WaitForLine("program", 60s), 0) << ctl->Transcript();
  ctl->Interrupt();
  ASSERT_TRUE(ctl->WaitForExit(60s)) << ctl->Transcript();
  EXPECT_EQ(ctl->exit_code(), 130);
  const std::string err = ReadAll(Path("ctl.err"));
  const std::string said = "update failed: not started: the command was stopped";
  EXPECT_EQ(Count(err, said), 2u) << err;
  EXPECT_NE(err.find("update failed: interrupted"), std::string::npos) << err;
  // Three rows in the report: the unit at work and the two that waited.
  const std::string csv = ReadAll(Path("r.csv"));
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << csv;
  // And three records in the history, each interrupted.
  const Result history = Ctl({"--json", "history"});
  EXPECT_EQ(history.status, 0) << history.err;
  ASSERT_EQ(history.out.size(), 3u) << history.err;
  for (const std::string& line : history.out) {
    EXPECT_NE(line.find(R"("state":"interrupted")"), std::string::npos) << line;
  }
}

// A settings file larger than any settings file may be is refused before a single exchange: the
// server hears nothing, for a load and for a station's --settings alike.
TEST_F(Kv318ctl, AnOversizedSettingsFileReachesNoUnit) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  const std::string big = Path("big.ini");
  {
    std::ofstream out(big, std::ios::binary);
    out << "[LED_T]\r\nSTATE1=5\r\n";
    out.seekp(17 * 1024 * 1024);
    out << "\r\n";
  }
  std::ofstream(Path("fw.bin"), std::ios::binary) << Image(3000, 7);
  const std::size_t from = TraceLines();
  for (const QStringList& args :
       {QStringList{"settings", "load", QString::fromStdString(big), "--all"},
        QStringList{"station", QString::fromStdString(Path("fw.bin")), "--settings",
                    QString::fromStdString(big), "--count", "1"}}) {
    const Result result = Ctl(args);
    EXPECT_EQ(result.status, 5) << args.join(' ').toStdString() << result.err;
    EXPECT_NE(result.err.find("larger than a settings file may be (16777216 bytes)"),
              std::string::npos)
        << result.err;
  }
  EXPECT_TRUE(Requests(from).empty());
}

TEST_F(Kv318ctl, EveryUpdateIsInTheHistory) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  const std::string image = Image(3000, 5);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;
  const std::string sha256 =
      QCryptographicHash::hash(QByteArray::fromStdString(image), QCryptographicHash::Sha256)
          .toHex()
          .toStdString();
  // A server that cannot be reached (nothing listens on port 1) fails no command: the records
  // wait in the local store, and one line says so, without the password.
  const Result update =
      Ctl({"--station", "bench-7", "--database", "postgresql://kv318:Secr3t@127.0.0.1:1/history",
           "update", QString::fromStdString(Path("fw.bin")), "--all"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(std::count(update.err.begin(), update.err.end(), '\n'), 1) << update.err;
  EXPECT_NE(update.err.find("kv318ctl: history: postgresql://kv318@127.0.0.1:1/history: cannot "
                            "connect: "),
            std::string::npos)
      << update.err;
  EXPECT_NE(update.err.find("; 2 record(s) wait in " + Path("data") + "/kv318/history.sqlite"),
            std::string::npos)
      << update.err;
  EXPECT_EQ(update.err.find("Secr3t"), std::string::npos) << update.err;

  const Result history = Ctl({"--json", "history"});
  EXPECT_EQ(history.status, 0) << history.err;
  ASSERT_EQ(history.out.size(), 2u);
  std::set<std::string> units;
  for (const std::string& line : history.out) {
    for (const std::string& member : std::vector<std::string>{
             R"("event":"history")", R"("state":"completed")", R"("ok":true)",
             R"("operation":"update")", R"("station":"bench-7")", R"("settings_sha256":"")",
             R"("before":{"firmware":"application",)", R"("after":{"firmware":"application",)",
             "\"image_sha256\":\"" + sha256 + "\"",
             std::string(R"("tool_version":")") + KV318_PROJECT_VERSION + "\""}) {
      EXPECT_NE(line.find(member), std::string::npos) << member << " in " << line;
    }
    units.insert(line.substr(line.find(R"("unit":")") + 8, 10));
  }
  EXPECT_EQ(units, (std::set<std::string>{"0x00000011", "0x00000022"}));
  // Where each unit was: its port, which is its slot where no slot is named; --slot takes the
  // records of a slot.
  std::map<std::string, std::string> slot_of;
  for (const std::string& line : history.out) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string slot = record.value("slot").toString().toStdString();
    EXPECT_FALSE(slot.empty()) << line;
    EXPECT_EQ(record.value("port").toString().toStdString(), slot) << line;
    slot_of[record.value("unit").toString().toStdString()] = slot;
  }
  ASSERT_EQ(slot_of.size(), 2u);
  ASSERT_NE(slot_of["0x00000011"], slot_of["0x00000022"]);
  const Result in_slot = Ctl({"history", "--slot", QString::fromStdString(slot_of["0x00000022"])});
  EXPECT_EQ(in_slot.status, 0) << in_slot.err;
  ASSERT_EQ(in_slot.out.size(), 1u);
  EXPECT_NE(in_slot.out[0].find(" 0x00000022 update ok in "), std::string::npos) << in_slot.out[0];
  EXPECT_NE(in_slot.out[0].find(" on bench-7 slot " + slot_of["0x00000022"] + ";"),
            std::string::npos)
      << in_slot.out[0];

  const Result one = Ctl({"history", "-u", "0x22"});
  EXPECT_EQ(one.status, 0) << one.err;
  ASSERT_EQ(one.out.size(), 1u);
  EXPECT_NE(one.out[0].find(" 0x00000022 update ok in "), std::string::npos) << one.out[0];
  EXPECT_NE(one.out[0].find(" on bench-7 slot "), std::string::npos) << one.out[0];
  EXPECT_NE(one.out[0].find("; application "), std::string::npos) << one.out[0];
  EXPECT_TRUE(Ctl({"history", "--since", "2999-01-01"}).out.empty());
  // Without the history a command leaves no record.
  EXPECT_EQ(Ctl({"--no-history", "restart", "-u", "0x11"}).status, 0);
  EXPECT_EQ(Ctl({"history"}).out.size(), 2u);
  CheckJsonAgainstTheSchema();
}

// A unit that never answers is named by its device path in every event, and the events still
// validate: here a board whose every reply carries a wrong echo.
TEST_F(Kv318ctl, AUnitThatNeverAnswersIsNamedByItsPathInValidEvents) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22", "--fault", "2:wrong-echo=1000000"});
  const Result list = Ctl({"--json", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(list.out.size(), 2u);
  EXPECT_NE(list.out[1].find(R"("unit":"virtual:)"), std::string::npos) << list.out[1];
  const std::string logs = Path("logs");
  const Result restart =
      Ctl({"--json", "restart", "--all", "--no-wait", "--log-dir", QString::fromStdString(logs)});
  EXPECT_EQ(restart.status, 1) << restart.err;
  // Its log is named after its path, without the colon.
  const QStringList files = QDir(QString::fromStdString(logs)).entryList(QDir::Files);
  EXPECT_EQ(files.size(), 2) << files.join(' ').toStdString();
  EXPECT_TRUE(files.contains("0x00000011.log")) << files.join(' ').toStdString();
  for (const QString& file : files) {
    EXPECT_FALSE(file.contains(':')) << file.toStdString();
    if (file != "0x00000011.log") {
      EXPECT_TRUE(file.startsWith("virtual-")) << file.toStdString();
    }
  }
  bool named_by_path = false;
  for (const std::string& line : restart.out) {
    if (line.find(R"("event":"result")") != std::string::npos &&
        line.find(R"("unit":"virtual:)") != std::string::npos) {
      named_by_path = line.find(R"("ok":false)") != std::string::npos;
    }
  }
  EXPECT_TRUE(named_by_path) << restart.err;
  CheckJsonAgainstTheSchema();
}

// Units fresh from assembly carry one number. On two ports (each board of kv318-sim is on a port
// of its own) they are two units: the station works on both, each named by its port.
TEST_F(Kv318ctl, TwinsOnTwoPortsAreBothWorkedOn) {
  StartSim({"--boards", "2", "--unique", "0x11,0x11"});
  const std::string image = Image(3000, 7);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;
  const Result list = Ctl({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  ASSERT_EQ(list.out.size(), 3u) << list.err;
  EXPECT_EQ(list.out[0].rfind("0x00000011@virtual-1  virtual:1  virtual-1  application", 0), 0u)
      << list.out[0];
  EXPECT_EQ(list.out[1].rfind("0x00000011@virtual-2  virtual:2  virtual-2  application", 0), 0u)
      << list.out[1];

  const Result station =
      Ctl({"--json", "station", QString::fromStdString(Path("fw.bin")), "--count", "2"});
  EXPECT_EQ(station.status, 0) << station.err;
  EXPECT_TRUE(Flash(1) == Padded(image));
  EXPECT_TRUE(Flash(2) == Padded(image));
  // Each result carries the port the unit is on, where the station's slot would be.
  for (const char* port : {"virtual-1", "virtual-2"}) {
    const std::string name = std::string("0x00000011@") + port;
    const std::string result =
        std::string(R"("ok":true,"operation":"station","slot":")") + port + R"(","unit":")" + name;
    EXPECT_TRUE(std::any_of(station.out.begin(), station.out.end(), [&](const std::string& line) {
      return line.find(result) != std::string::npos;
    })) << name;
  }

  // One of them by its port, the other untouched.
  const std::size_t mark = TraceLines();
  const Result restart = Ctl({"restart", "-p", "virtual-2"});
  EXPECT_EQ(restart.status, 0) << restart.err;
  const auto heard = Requests(mark);
  EXPECT_EQ(heard.at(1), std::vector<int>{0x1D});
  EXPECT_GT(heard.at(2).size(), 1u);
  CheckJsonAgainstTheSchema();
}

// Where no port tells the twins apart (the same port twice, or a server that names none) they are
// refused: the station works on neither and says why, update refuses them, nothing is written.
TEST_F(Kv318ctl, TwinsThatNoPortTellsApartAreRefused) {
  for (const char* ports : {"x,x", ","}) {
    SCOPED_TRACE(ports);
    StartSim({"--boards", "2", "--unique", "0x11,0x11", "--ports", ports});
    std::ofstream(Path("fw.bin"), std::ios::binary) << Image(3000, 8);
    const std::string before = Flash(1);
    const std::size_t mark = TraceLines();

    const Result update = Ctl({"update", QString::fromStdString(Path("fw.bin")), "--all"});
    EXPECT_EQ(update.status, 4);
    EXPECT_NE(update.err.find("unique number 0x00000011 is on 2 units that no port tells apart"),
              std::string::npos)
        << update.err;

    auto station = Start({"station", QString::fromStdString(Path("fw.bin"))});
    ASSERT_GE(station->WaitForLine("station: waiting for units", 60s), 0) << station->Transcript();
    station->Drain(1500ms);
    station->Interrupt();
    ASSERT_TRUE(station->WaitForExit(60s)) << station->Transcript();
    EXPECT_EQ(station->exit_code(), 130);
    const std::string err = ReadAll(Path("ctl.err"));
    const std::string where = std::string(ports) == "x,x"
                                  ? "virtual:1, port x; virtual:2, port x"
                                  : "virtual:1, no port; virtual:2, no port";
    EXPECT_NE(err.find("unique number 0x00000011 is on 2 units that no port tells apart (" + where +
                       "): none of them is worked on while they are plugged in together"),
              std::string::npos)
        << err;
    // The station's message is told once.
    EXPECT_EQ(err.find("no port tells apart", err.find("no port tells apart") + 1),
              std::string::npos)
        << err;
    for (const auto& [board, codes] : Requests(mark)) {
      for (const int code : codes) EXPECT_EQ(code, 0x1D) << "board " << board;
    }
    EXPECT_TRUE(Flash(1) == before);
    EXPECT_TRUE(Flash(2) == before);
    sim_->Write("quit");
    ASSERT_TRUE(sim_->WaitForExit(30s));
  }
}

// The unit at work restarts into its bootloader; meanwhile a second unit of its number is plugged
// in, and comes before it. On its own port it is another unit, even in the bootloader the first is
// awaited in: the first is the one programmed. On the same port it cannot be told from the first:
// coming in its application, it shows that it is another unit, and the first fails with "another
// unit with the same number appeared"; neither is programmed.
TEST_F(Kv318ctl, AUnitPluggedWhileTheFirstRestartsIsNotTakenForIt) {
  struct Case {
    const char* ports;
    bool second_in_bootloader;
    int status;
  };
  for (const Case& c : {Case{"a,b", true, 0}, Case{"a,a", false, 1}}) {
    SCOPED_TRACE(c.ports);
    QFile::remove(QString::fromStdString(state_));
    QFile::remove(QString::fromStdString(state_ + ".2"));
    if (c.second_in_bootloader) {
      // Board 2's state file, as a server of one board in its bootloader leaves it.
      StartSim({"--mode", "bootloader"});
      sim_->Write("quit");
      ASSERT_TRUE(sim_->WaitForExit(30s));
      ASSERT_TRUE(
          QFile::rename(QString::fromStdString(state_), QString::fromStdString(state_ + ".2")));
    }
    // Board 1 comes back from its restart slowly.
    StartSim({"--boards", "2", "--unique", "0x11,0x11", "--ports", c.ports, "--start-unplugged",
              "--replug-delay-ms", "1500"});
    const std::string image = Image(5000, 9);
    std::ofstream(Path("fw.bin"), std::ios::binary) << image;
    const std::string before = Flash(1);
    sim_->Write("plug 1");
    auto station = Start({"station", QString::fromStdString(Path("fw.bin")), "--count", "1"});
    ASSERT_GE(sim_->WaitForLine("board 1: removal", 60s), 0) << sim_->Transcript();
    sim_->Write("plug 2");
    ASSERT_TRUE(station->WaitForExit(60s)) << station->Transcript();
    EXPECT_EQ(station->exit_code(), c.status) << ReadAll(Path("ctl.err"));
    EXPECT_TRUE(Flash(1) == (c.status == 0 ? Padded(image) : before));
    EXPECT_TRUE(Flash(2) == before);
    const int from = int(sim_->lines().size());
    sim_->Write("status 2");
    EXPECT_GE(sim_->WaitForLine(c.second_in_bootloader ? "mode=bootloader" : "mode=application",
                                10s, from),
              0)
        << sim_->Transcript();
    if (c.status != 0) {
      const std::string err = ReadAll(Path("ctl.err"));
      EXPECT_NE(err.find("station failed: another unit with the same number appeared (virtual:"),
                std::string::npos)
          << err;
    }
    sim_->Write("quit");
    ASSERT_TRUE(sim_->WaitForExit(30s));
  }
}

// Without a virtual device server, a command that looks at the units once says so and ends; only
// one that waits for units says the server is tried again.
TEST_F(Kv318ctl, WithoutAServerOnlyACommandThatWaitsSaysItTriesAgain) {
  const Result list = Ctl({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.err, "kv318ctl: no virtual device server answers on " + Path("sim.sock") +
                          " (KV318_VIRTUAL_DEVICE)\n");
  const Result waiting = Ctl({"list", "--wait", "1"});
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_NE(waiting.err.find("(KV318_VIRTUAL_DEVICE); trying again every 1 s until one does"),
            std::string::npos)
      << waiting.err;
}

// A history store or a log folder in a place another user controls, or a store of another shape,
// stops the command before any unit is touched: exit 2, naming it; the unit heard nothing.
TEST_F(Kv318ctl, AHistoryOrLogFolderOthersControlOrAForeignStoreTouchesNoUnit) {
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  const std::string folder = Path("data/kv318");
  const std::string store = folder + "/history.sqlite";
  struct Case {
    const char* what;
    std::function<void()> plant;
    QStringList args;
    std::string named;
  };
  const std::vector<Case> cases = {
      {"a link at the store's name",
       [&] { ASSERT_EQ(::symlink(Path("elsewhere").c_str(), store.c_str()), 0); },
       {"restart", "-u", "0x11"},
       store},
      {"a link at the store's write-ahead log",
       [&] { ASSERT_EQ(::symlink(Path("elsewhere").c_str(), (store + "-wal").c_str()), 0); },
       {"restart", "-u", "0x11"},
       store + "-wal"},
      {"its folder writable by everyone",
       [&] { ASSERT_EQ(::chmod(folder.c_str(), 0777), 0); },
       {"restart", "-u", "0x11"},
       folder},
      {"a store of this layout's number with a foreign table",
       [&] {
         QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "foreign");
         db.setDatabaseName(QString::fromStdString(store));
         ASSERT_TRUE(db.open());
         ASSERT_TRUE(QSqlQuery(db).exec("CREATE TABLE records (what TEXT)"));
         ASSERT_TRUE(QSqlQuery(db).exec("PRAGMA user_version=1"));
         db.close();
       },
       {"restart", "-u", "0x11"},
       store},
      {"a log folder writable by everyone",
       [&] {
         ASSERT_TRUE(QDir().mkpath(QString::fromStdString(Path("logs"))));
         ASSERT_EQ(::chmod(Path("logs").c_str(), 0777), 0);
       },
       {"--log-dir", QString::fromStdString(Path("logs")), "restart", "-u", "0x11"},
       "--log-dir " + Path("logs")},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    QDir(QString::fromStdString(Path("data"))).removeRecursively();
    QFile::remove(QString::fromStdString(Path("elsewhere")));
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    one.plant();
    QSqlDatabase::removeDatabase("foreign");
    const std::size_t from = TraceLines();
    const Result restart = Ctl(one.args);
    EXPECT_EQ(restart.status, 2) << restart.err;
    EXPECT_NE(restart.err.find(one.named + ": "), std::string::npos) << restart.err;
    EXPECT_TRUE(Requests(from).empty());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(Path("elsewhere"))));
  }
  // The same command on a store of its own reaches the unit.
  QDir(QString::fromStdString(Path("data"))).removeRecursively();
  const std::size_t from = TraceLines();
  EXPECT_EQ(Ctl({"restart", "-u", "0x11"}).status, 0);
  EXPECT_FALSE(Requests(from).empty());
}

// A server that takes the connection and never answers holds no stop: Ctrl-C ends a command that
// records, history sync and a station within a fraction of a second (bounds here are coarse),
// with every record ended in the local store.
TEST_F(Kv318ctl, CtrlCIsHonouredAtOnceWhateverTheDatabaseDoes) {
  QTcpServer silent;  // the kernel takes the connections; no one ever answers
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // A long connect_timeout: a stop that waited for the server would take 10 s and more.
  const std::string database =
      "postgresql://kv318:pw@127.0.0.1:" + std::to_string(silent.serverPort()) +
      "/history?connect_timeout=10&sslmode=disable";
  StartSim({"--boards", "2", "--unique", "0x11,0x22"});
  std::ofstream(Path("fw.bin"), std::ios::binary) << Image(57344, 3);
  QElapsedTimer timer;

  // A command on units: the start does not wait for the server, and neither does the stop.
  timer.start();
  auto update =
      Start({"update", QString::fromStdString(Path("fw.bin")), "--all"}, "ctl.err", database);
  ASSERT_GE(update->WaitForLine("program", 60s), 0) << update->Transcript();
  EXPECT_LT(timer.elapsed(), 10000) << "the start waited for the server";
  update->Interrupt();
  timer.restart();
  ASSERT_TRUE(update->WaitForExit(60s)) << update->Transcript();
  EXPECT_LT(timer.elapsed(), 3000);
  EXPECT_EQ(update->exit_code(), 130) << ReadAll(Path("ctl.err"));
  const Result history = Ctl({"--json", "history"});
  ASSERT_EQ(history.out.size(), 2u) << history.err;
  for (const std::string& line : history.out) {
    EXPECT_NE(line.find(R"("state":"interrupted")"), std::string::npos) << line;
    EXPECT_NE(line.find(R"("ended":")"), std::string::npos) << line;
  }

  // history sync, stopped while it waits for the server.
  auto sync = Start({"history", "sync"}, "ctl.err", database);
  sync->Drain(500ms);
  sync->Interrupt();
  timer.restart();
  ASSERT_TRUE(sync->WaitForExit(60s)) << sync->Transcript();
  EXPECT_LT(timer.elapsed(), 3000);
  EXPECT_EQ(sync->exit_code(), 130) << ReadAll(Path("ctl.err"));

  // A station: its units pass whatever the server does, and a stop ends it at once.
  auto station =
      Start({"--json", "station", QString::fromStdString(Path("fw.bin"))}, "ctl.err", database);
  ASSERT_GE(station->WaitForLine(R"("passed":2,"running":0)", 120s), 0)
      << station->Transcript() << ReadAll(Path("ctl.err"));
  station->Interrupt();
  timer.restart();
  ASSERT_TRUE(station->WaitForExit(60s)) << station->Transcript();
  EXPECT_LT(timer.elapsed(), 3000);
  EXPECT_EQ(station->exit_code(), 130) << ReadAll(Path("ctl.err"));
  EXPECT_EQ(station->lines().back(),
            R"({"event":"summary","failed":0,"operation":"station","passed":2})");
  const Result after = Ctl({"--json", "history"});
  ASSERT_EQ(after.out.size(), 4u) << after.err;
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_NE(after.out[i].find(R"("state":"completed")"), std::string::npos) << after.out[i];
    EXPECT_NE(after.out[i].find(R"("ok":true)"), std::string::npos) << after.out[i];
  }
}

}  // namespace
}  // namespace kv318::e2e
