// A station's work cut short in each of its phases, by the operator (Ctrl-C once, twice) or by a
// unit pulled out: the real kv318ctl against the real kv318-sim. Whatever the phase, every unit the
// station took ends with one result, one report row and one history record that has ended; a
// pulled unit fails, and nothing more is tried on it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>

#include "tests/e2e/process.h"
#include "tests/e2e/sim_fixture.h"

namespace kv318::e2e {
namespace {

using namespace std::chrono_literals;

// A station's phases for a unit, in their order.
constexpr const char* kPhases[] = {"restart", "erase", "blank-check", "program",
                                   "verify",  "start", "settings"};

enum class Cut { kStop, kStopTwice, kPull };

struct Case {
  const char* phase;  // as the progress events name it
  Cut cut;
};

std::string Name(Cut cut) {
  switch (cut) {
    case Cut::kStop:
      return "stop";
    case Cut::kStopTwice:
      return "stop_twice";
    case Cut::kPull:
      return "pull";
  }
  return {};
}

void PrintTo(const Case& c, std::ostream* out) { *out << Name(c.cut) << " in " << c.phase; }

// The JSON lines of `lines` whose "event" is `event`, as objects.
std::vector<QJsonObject> Events(const std::vector<std::string>& lines, const QString& event) {
  std::vector<QJsonObject> events;
  for (const std::string& line : lines) {
    if (line.empty() || line.front() != '{') continue;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    if (object.value("event").toString() == event) events.push_back(object);
  }
  return events;
}

class StationCut : public SimFixture, public ::testing::WithParamInterface<Case> {
 protected:
  std::unique_ptr<Process> Start(const QStringList& args) {
    auto ctl = std::make_unique<Process>(
        KV318CTL_BIN, args,
        std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", Path("sim.sock")},
                                                         {"XDG_DATA_HOME", Path("data")},
                                                         {"KV318_DATABASE", ""}},
        Path("ctl.err"));
    EXPECT_TRUE(ctl->started());
    return ctl;
  }

  // Waits for the first event at or after line `from` for which `wanted` holds.
  static int WaitFor(Process& process, const std::function<bool(const QJsonObject&)>& wanted,
                     std::chrono::milliseconds timeout, int from = 0) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      const int at = process.WaitForLine("{", 1s, from);
      if (at < 0) continue;
      const QByteArray line = QByteArray::fromStdString(process.lines()[std::size_t(at)]);
      if (wanted(QJsonDocument::fromJson(line).object())) return at;
      from = at + 1;
    }
    return -1;
  }

  // A progress, result or counts event, of `unit` unless it is empty.
  static std::function<bool(const QJsonObject&)> Event(const QString& event,
                                                       const QString& unit = {},
                                                       const QString& phase = {},
                                                       int percent = 0) {
    return [=](const QJsonObject& object) {
      return object.value("event").toString() == event &&
             (unit.isEmpty() || object.value("unit").toString() == unit) &&
             (phase.isEmpty() || object.value("phase").toString() == phase) &&
             object.value("percent").toInt() >= percent;
    };
  }
};

TEST_P(StationCut, EveryUnitTakenEndsWithOneResultOneRowAndOneEndedRecord) {
  const std::string phase = GetParam().phase;
  const Cut cut = GetParam().cut;
  // The first unit's board takes a millisecond a transfer from the phase before the one cut
  // (from the start when it is the first), which keeps the cut inside its phase; the other board
  // and the rest of the run go at full speed.
  const auto at = std::find_if(std::begin(kPhases), std::end(kPhases),
                               [&](const char* name) { return phase == name; });
  ASSERT_NE(at, std::end(kPhases));
  const bool slow_from_start = at == std::begin(kPhases);
  QStringList sim = {"--boards", "2", "--unique", "0x11,0x22", "--replug-delay-ms", "100"};
  if (slow_from_start) sim << "--fault" << "1:latency-ms=1";
  StartSim(sim);
  std::string image(20000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7 + i / 256) & 0xFF);
  std::ofstream(Path("fw.bin"), std::ios::binary) << image;
  std::ofstream(Path("line.ini")) << "[LED_T]\nSTATE3=200\n";

  auto station =
      Start({"--json", "station", QString::fromStdString(Path("fw.bin")), "--settings",
             QString::fromStdString(Path("line.ini")), "--report",
             QString::fromStdString(Path("station.csv")), "--log-dir",
             QString::fromStdString(Path("logs")), "--replug-timeout", "3"});
  // The board slows down near the end of the phase before: at the end of a restart or a start
  // (told at 100 %), in the last tenth of programming or verifying, as an erase or a blank check
  // begins (the whole area at once: no percents between).
  if (!slow_from_start) {
    const QString before = *(at - 1);
    const int near_end = before == "restart" || before == "start"   ? 100
                         : before == "program" || before == "verify" ? 90
                                                                     : 0;
    ASSERT_GE(WaitFor(*station, Event("progress", "0x00000011", before, near_end), 60s), 0)
        << station->Transcript() << ReadText(Path("ctl.err"));
    sim_->Write("fault 1 latency-ms 1");
  }
  ASSERT_GE(WaitFor(*station, Event("progress", "0x00000011", QString::fromStdString(phase)), 60s),
            0)
      << station->Transcript() << ReadText(Path("ctl.err"));

  switch (cut) {
    case Cut::kStop:
      station->Interrupt();
      sim_->Write("fault 1 clear");
      break;
    case Cut::kStopTwice: {
      const int from = int(station->lines().size());
      station->Interrupt();
      // The station counts again once it heard the first; signals sent back to back may merge.
      ASSERT_GE(WaitFor(*station, Event("counts"), 30s, from), 0) << station->Transcript();
      station->Interrupt();
      sim_->Write("fault 1 clear");
      break;
    }
    case Cut::kPull:
      sim_->Write("unplug 1");
      ASSERT_GE(WaitFor(*station, Event("result", "0x00000011"), 60s), 0)
          << station->Transcript() << ReadText(Path("ctl.err"));
      // The other unit ends as well before the operator stops the station.
      ASSERT_GE(WaitFor(*station, Event("result", "0x00000022"), 60s), 0)
          << station->Transcript() << ReadText(Path("ctl.err"));
      station->Interrupt();
      break;
  }
  ASSERT_TRUE(station->WaitForExit(60s)) << station->Transcript();
  const std::string errors = ReadText(Path("ctl.err"));

  // One result per unit taken, and the first unit among them.
  std::map<std::string, QJsonObject> results;
  for (const QJsonObject& result : Events(station->lines(), "result")) {
    const std::string unit = result.value("unit").toString().toStdString();
    EXPECT_EQ(results.count(unit), 0u) << "two results for " << unit << "\n"
                                       << station->Transcript();
    results[unit] = result;
  }
  ASSERT_EQ(results.count("0x00000011"), 1u) << station->Transcript() << errors;
  const QJsonObject& cut_unit = results["0x00000011"];
  switch (cut) {
    case Cut::kStop:  // the units at work finish
      EXPECT_TRUE(cut_unit.value("ok").toBool()) << station->Transcript() << errors;
      break;
    case Cut::kStopTwice:  // stopped between two exchanges, unless its last one was done
      if (!cut_unit.value("ok").toBool()) {
        EXPECT_EQ(cut_unit.value("error").toString(), "interrupted") << station->Transcript();
      }
      break;
    case Cut::kPull:
      EXPECT_FALSE(cut_unit.value("ok").toBool()) << station->Transcript();
      break;
  }
  const auto summaries = Events(station->lines(), "summary");
  ASSERT_EQ(summaries.size(), 1u) << station->Transcript();
  int failed = 0;
  for (const auto& [unit, result] : results) failed += result.value("ok").toBool() ? 0 : 1;
  EXPECT_EQ(summaries[0].value("failed").toInt(), failed);
  EXPECT_EQ(summaries[0].value("passed").toInt(), int(results.size()) - failed);
  EXPECT_EQ(station->exit_code(), failed > 0 ? 1 : 130) << errors;

  // A cut unit's log ends with why, not with a failure for every page it had left.
  if (cut != Cut::kStop) {
    const std::string log = ReadText(Path("logs/0x00000011.log"));
    std::size_t page_errors = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      page_errors += line.find("Ошибка") != std::string::npos &&
                     line.find("страниц") != std::string::npos;
    }
    EXPECT_LE(page_errors, 1u) << log;
  }

  // One report row per unit that has a result.
  const std::string report = ReadText(Path("station.csv"));
  for (const auto& [unit, result] : results) {
    std::size_t rows = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) rows += line.rfind(unit + ",", 0) == 0;
    EXPECT_EQ(rows, 1u) << unit << "\n" << report;
  }

  // One history record per unit that has a result, ended, with the same outcome.
  auto history = Start({"--json", "history"});
  ASSERT_TRUE(history->WaitForExit(30s)) << history->Transcript();
  EXPECT_EQ(history->exit_code(), 0) << ReadText(Path("ctl.err"));
  std::map<std::string, int> records;
  for (const std::string& line : history->lines()) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string unit = record.value("unit").toString().toStdString();
    ++records[unit];
    EXPECT_NE(record.value("state").toString(), "running") << line;
    ASSERT_EQ(results.count(unit), 1u) << line;
    EXPECT_EQ(record.value("ok").toBool(), results[unit].value("ok").toBool()) << line;
  }
  for (const auto& [unit, result] : results) EXPECT_EQ(records[unit], 1) << unit;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  for (const char* phase : kPhases) {
    for (Cut cut : {Cut::kStop, Cut::kStopTwice, Cut::kPull}) cases.push_back({phase, cut});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryPhase, StationCut, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string phase = param.param.phase;
                           std::replace(phase.begin(), phase.end(), '-', '_');
                           return Name(param.param.cut) + "_in_" + phase;
                         });

}  // namespace
}  // namespace kv318::e2e

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
