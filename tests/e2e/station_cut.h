// A station's work cut short in each of its phases, by the operator (Ctrl-C once, twice) or by a
// unit pulled out, with the real kv318ctl: whatever the phase, every unit the station took ends
// with one result, one report row and one history record that has ended; a stopped unit stops
// between two exchanges, a pulled one fails, and nothing more is tried on either. The same check
// runs on kv318-sim and on emulated hidraw nodes; a rig says how each starts kv318ctl, slows a
// board down and pulls it out.
#pragma once
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/support/program_output.h"

namespace kv318::e2e {

using testing::Events;
using testing::ReadAll;

// A station's phases for a unit, in their order.
constexpr const char* kStationPhases[] = {"restart", "erase", "blank-check", "program",
                                          "verify",  "start", "settings"};

enum class Cut { kStop, kStopTwice, kPull };

struct CutCase {
  const char* phase;  // as the progress events name it
  Cut cut;
};

inline std::string Name(Cut cut) {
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

inline void PrintTo(const CutCase& c, std::ostream* out) {
  *out << Name(c.cut) << " in " << c.phase;
}

// Every phase with every cut, and their names as test names.
inline std::vector<CutCase> EveryCut() {
  std::vector<CutCase> cases;
  for (const char* phase : kStationPhases) {
    for (Cut cut : {Cut::kStop, Cut::kStopTwice, Cut::kPull}) cases.push_back({phase, cut});
  }
  return cases;
}

inline std::string CutName(const ::testing::TestParamInfo<CutCase>& param) {
  std::string phase = param.param.phase;
  std::replace(phase.begin(), phase.end(), '-', '_');
  return Name(param.param.cut) + "_in_" + phase;
}

// Two units, 0x00000011 (the one cut) and 0x00000022, on the bus when the station starts.
class CutRig {
 public:
  virtual ~CutRig() = default;
  virtual std::string Path(const std::string& name) const = 0;
  // kv318ctl with `args`, its standard error in Path("ctl.err"), its history in the rig's folder.
  virtual std::unique_ptr<Process> Kv318ctl(const QStringList& args) = 0;
  // The first unit's board takes five milliseconds a transfer, or none.
  virtual void SlowFirstBoard(bool slow) = 0;
  virtual void PullFirstBoard() = 0;
  // The station's log of `unit` in Path("logs"): named after its slot or port and the unit
  // ("1-1-0x00000011.log"), or the unit alone where no port is known; empty when there is none.
  std::string UnitLog(const std::string& unit) const {
    const QDir logs(QString::fromStdString(Path("logs")));
    const QString alone = QString::fromStdString(unit + ".log");
    for (const QString& name : logs.entryList(QDir::Files)) {
      if (name == alone || name.endsWith("-" + alone)) return logs.filePath(name).toStdString();
    }
    return {};
  }
};

// Waits for the first event at or after line `from` for which `wanted` holds.
inline int WaitFor(Process& process, const std::function<bool(const QJsonObject&)>& wanted,
                   std::chrono::milliseconds timeout, int from = 0) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    const int at = process.WaitForLine("{", std::chrono::seconds(1), from);
    if (at < 0) continue;
    const QByteArray line = QByteArray::fromStdString(process.lines()[std::size_t(at)]);
    if (wanted(QJsonDocument::fromJson(line).object())) return at;
    from = at + 1;
  }
  return -1;
}

// A progress, result or counts event, of `unit` unless it is empty.
inline std::function<bool(const QJsonObject&)> Event(const QString& event, const QString& unit = {},
                                                     const QString& phase = {}, int percent = 0) {
  return [=](const QJsonObject& object) {
    return object.value("event").toString() == event &&
           (unit.isEmpty() || object.value("unit").toString() == unit) &&
           (phase.isEmpty() || object.value("phase").toString() == phase) &&
           object.value("percent").toInt() >= percent;
  };
}

inline void CheckStationCut(const CutCase& cut_case, CutRig& rig) {
  using namespace std::chrono_literals;
  const std::string phase = cut_case.phase;
  const Cut cut = cut_case.cut;
  // The first unit's board takes five milliseconds a transfer from near the end of the phase before
  // the one cut (from the start when it is the first), which keeps the cut inside its phase; the
  // other board and the rest of the run go at full speed.
  const auto at = std::find_if(std::begin(kStationPhases), std::end(kStationPhases),
                               [&](const char* name) { return phase == name; });
  ASSERT_NE(at, std::end(kStationPhases));
  const bool slow_from_start = at == std::begin(kStationPhases);
  if (slow_from_start) rig.SlowFirstBoard(true);
  std::string image(20000, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = char((i * 7 + i / 256) & 0xFF);
  std::ofstream(rig.Path("fw.bin"), std::ios::binary) << image;
  std::ofstream(rig.Path("line.ini")) << "[LED_T]\nSTATE3=200\n";

  auto station =
      rig.Kv318ctl({"--json", "station", QString::fromStdString(rig.Path("fw.bin")), "--settings",
                    QString::fromStdString(rig.Path("line.ini")), "--report",
                    QString::fromStdString(rig.Path("station.csv")), "--log-dir",
                    QString::fromStdString(rig.Path("logs")), "--replug-timeout", "3"});
  // The board slows down at the end of a restart or a start (told at 100 %), in the last tenth of
  // programming or verifying, as an erase or a blank check begins (the whole area at once: no
  // percents between).
  if (!slow_from_start) {
    const QString before = *(at - 1);
    const int near_end = before == "restart" || before == "start"    ? 100
                         : before == "program" || before == "verify" ? 90
                                                                     : 0;
    ASSERT_GE(WaitFor(*station, Event("progress", "0x00000011", before, near_end), 60s), 0)
        << station->Transcript() << ReadAll(rig.Path("ctl.err"));
    rig.SlowFirstBoard(true);
  }
  ASSERT_GE(WaitFor(*station, Event("progress", "0x00000011", QString::fromStdString(phase)), 60s),
            0)
      << station->Transcript() << ReadAll(rig.Path("ctl.err"));

  switch (cut) {
    case Cut::kStop:
      station->Interrupt();
      rig.SlowFirstBoard(false);
      break;
    case Cut::kStopTwice: {
      const int from = int(station->lines().size());
      station->Interrupt();
      // The station counts again once it heard the first; signals sent back to back may merge.
      ASSERT_GE(WaitFor(*station, Event("counts"), 30s, from), 0) << station->Transcript();
      station->Interrupt();
      rig.SlowFirstBoard(false);
      break;
    }
    case Cut::kPull:
      rig.PullFirstBoard();
      ASSERT_GE(WaitFor(*station, Event("result", "0x00000011"), 60s), 0)
          << station->Transcript() << ReadAll(rig.Path("ctl.err"));
      // The other unit ends as well before the operator stops the station.
      ASSERT_GE(WaitFor(*station, Event("result", "0x00000022"), 60s), 0)
          << station->Transcript() << ReadAll(rig.Path("ctl.err"));
      station->Interrupt();
      break;
  }
  ASSERT_TRUE(station->WaitForExit(60s)) << station->Transcript();
  const std::string errors = ReadAll(rig.Path("ctl.err"));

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
    const std::string log = ReadAll(rig.UnitLog("0x00000011"));
    std::size_t page_errors = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      page_errors +=
          line.find("Ошибка") != std::string::npos && line.find("страниц") != std::string::npos;
    }
    EXPECT_LE(page_errors, 1u) << log;
  }

  // One report row per unit that has a result.
  const std::string report = ReadAll(rig.Path("station.csv"));
  for (const auto& [unit, result] : results) {
    std::size_t rows = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) rows += line.rfind(unit + ",", 0) == 0;
    EXPECT_EQ(rows, 1u) << unit << "\n" << report;
  }

  // One history record per unit that has a result, ended, with the same outcome.
  auto history = rig.Kv318ctl({"--json", "history"});
  ASSERT_TRUE(history->WaitForExit(30s)) << history->Transcript();
  EXPECT_EQ(history->exit_code(), 0) << ReadAll(rig.Path("ctl.err"));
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

}  // namespace kv318::e2e
