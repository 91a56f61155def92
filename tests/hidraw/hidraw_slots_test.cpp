// A station's slots on hidraw nodes emulated by umockdev: units in the places of a hub, named by
// the places' names in every line, report, event and log; a unit in a place that is no slot left
// untouched; and slots learn writing the file from the units plugged in.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/process.h"
#include "tests/hidraw/hidraw_fixture.h"
#include "tests/support/program_output.h"

namespace kv318 {
namespace {

using namespace std::chrono_literals;
using e2e::Process;
using sim::Firmware;
using sim::HidrawTestbed;
using testing::Count;
using testing::Events;
using testing::ReadAll;

class SlotsOnHidraw : public testing::HidrawFixture {
 protected:
  int Board(std::uint32_t unique, const std::string& port, bool plugged = true) {
    HidrawTestbed::BoardOptions options;
    options.settings.firmware = Firmware::kApplication;
    options.settings.unique_number = unique;
    options.replug_delay = 100ms;
    options.port = port;
    options.plugged = plugged;
    return testbed_->AddBoard(options);
  }

  std::string Errors() const { return Path("ctl.err"); }

  // Six places of the hub on root port 2, A1 to A6; its seventh place is no slot.
  void WriteSlots() {
    std::ofstream out(Path("line.slots"));
    out << "# the line's hub\n[slots]\n";
    for (int place = 1; place <= 6; ++place) {
      out << "A" << place << "=1-2." << place << "\n";
    }
  }

  // Waits until kv318ctl's standard error holds `text` (at least `times` times).
  bool WaitForError(const std::string& text, std::chrono::milliseconds timeout,
                    std::size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Count(ReadAll(Errors()), text) < times) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  std::size_t Exchanges(int board) {
    std::size_t count = 0;
    testbed_->WithBoard(board, [&](sim::VirtualKv318& model) { count = model.trace().size(); });
    return count;
  }
};

// Six places of a hub, five units: two fail their write, two share a unique number (the port
// tells them apart), one is moved to the free place after its update; a sixth unit sits in a
// seventh place that no slot names. Every result, event, report row and log is named by the
// place, and the unit in no slot never gets a feature report.
TEST_F(SlotsOnHidraw, EveryOutputNamesTheSlotAndAUnitInNoSlotIsLeftAlone) {
  WriteSlots();
  const std::vector<std::uint8_t> image(20000, 0x5A);
  {
    std::ofstream out(Path("fw.bin"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
  }
  const int a1 = Board(0x11, "2.1");
  const int a2 = Board(0x12, "2.2");
  const int a3 = Board(0x13, "2.3");
  const int a4 = Board(0x14, "2.4");
  const int a5 = Board(0x11, "2.5");  // a twin of A1's, fresh from assembly
  const int loose = Board(0x77, "2.7");
  for (const int failing : {a2, a3}) {
    testbed_->WithBoard(failing,
                        [](sim::VirtualKv318& model) { model.faults().write_fails.insert(5); });
  }
  (void)a1;
  (void)a5;

  auto station = Kv318ctl({"--json", "station", QString::fromStdString(Path("fw.bin")), "--slots",
                           QString::fromStdString(Path("line.slots")), "--retries", "0", "--report",
                           QString::fromStdString(Path("r.csv")), "--report",
                           QString::fromStdString(Path("r.xml")), "--report",
                           QString::fromStdString(Path("r.json")), "--log-dir",
                           QString::fromStdString(Path("logs")), "--metrics",
                           QString::fromStdString(Path("line.prom"))});
  const auto counts = [](int passed, int failed) {
    return R"({"event":"counts","failed":)" + std::to_string(failed) +
           R"(,"operation":"station","passed":)" + std::to_string(passed) + R"(,"running":0})";
  };
  ASSERT_GE(station->WaitForLine(counts(3, 2), 180s), 0)
      << station->Transcript() << ReadAll(Errors());
  // The unit of A4 is moved to A6: a new plug, in its new slot.
  testbed_->Unplug(a4);
  Board(0x14, "2.6");
  ASSERT_GE(station->WaitForLine(counts(4, 2), 120s), 0)
      << station->Transcript() << ReadAll(Errors());
  station->Interrupt();
  ASSERT_TRUE(station->WaitForExit(30s)) << station->Transcript();
  EXPECT_EQ(station->exit_code(), 1) << ReadAll(Errors());

  // Which unit each slot had, and how it ended.
  const std::map<std::string, std::pair<std::string, bool>> expected = {
      {"A1", {"0x00000011@1-2.1", true}}, {"A2", {"0x00000012", false}},
      {"A3", {"0x00000013", false}},      {"A4", {"0x00000014", true}},
      {"A5", {"0x00000011@1-2.5", true}}, {"A6", {"0x00000014", true}}};
  std::map<std::string, std::pair<std::string, bool>> results;
  for (const QJsonObject& result : Events(station->lines(), "result")) {
    const std::string slot = result.value("slot").toString().toStdString();
    EXPECT_TRUE(results
                    .emplace(slot, std::make_pair(result.value("unit").toString().toStdString(),
                                                  result.value("ok").toBool()))
                    .second)
        << slot;
  }
  EXPECT_EQ(results, expected) << station->Transcript();
  const auto progress = Events(station->lines(), "progress");
  EXPECT_FALSE(progress.empty());
  for (const QJsonObject& event : progress) {
    const auto it = expected.find(event.value("slot").toString().toStdString());
    ASSERT_NE(it, expected.end()) << QJsonDocument(event).toJson().toStdString();
    EXPECT_EQ(event.value("unit").toString().toStdString(), it->second.first);
  }

  // The unit in no slot: said once, never asked anything.
  const std::string errors = ReadAll(Errors());
  EXPECT_EQ(Count(errors, "plugged into 1-2.7, which is no slot of this station"), 1u) << errors;
  EXPECT_EQ(Exchanges(loose), 0u);
  EXPECT_EQ(Count(station->Transcript(), "0x00000077"), 0u);

  // The CSV: slot last, beside its unit.
  std::istringstream csv(ReadAll(Path("r.csv")));
  std::string row;
  ASSERT_TRUE(std::getline(csv, row));
  EXPECT_EQ(row.substr(row.rfind(',')), ",slot\r");
  std::map<std::string, std::pair<std::string, bool>> rows;
  while (std::getline(csv, row)) {
    if (!row.empty() && row.back() == '\r') row.pop_back();
    const std::string slot = row.substr(row.rfind(',') + 1);
    rows[slot] = {row.substr(0, row.find(',')), row.find(",station,true,") != std::string::npos};
  }
  EXPECT_EQ(rows, expected);

  // JUnit: each case is slot/unit; the two failures under their slots.
  const std::string junit = ReadAll(Path("r.xml"));
  for (const auto& [slot, outcome] : expected) {
    const std::string name = "name=\"" + slot + "/" + outcome.first + "\"";
    EXPECT_EQ(Count(junit, name), 1u) << name << "\n" << junit;
  }
  EXPECT_EQ(Count(junit, "<failure"), 2u);

  // The JSON report: every unit with its slot.
  const QJsonObject report =
      QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(Path("r.json")))).object();
  std::map<std::string, std::pair<std::string, bool>> entries;
  for (const QJsonValue& unit : report.value("units").toArray()) {
    entries[unit.toObject().value("slot").toString().toStdString()] = {
        unit.toObject().value("unit").toString().toStdString(),
        unit.toObject().value("ok").toBool()};
  }
  EXPECT_EQ(entries, expected);

  // One log per slot's unit, named slot first.
  std::set<std::string> logs;
  for (const QString& name : QDir(QString::fromStdString(Path("logs"))).entryList(QDir::Files)) {
    logs.insert(name.toStdString());
  }
  std::set<std::string> expected_logs;
  for (const auto& [slot, outcome] : expected)
    expected_logs.insert(slot + "-" + outcome.first + ".log");
  EXPECT_EQ(logs, expected_logs);
  EXPECT_NE(ReadAll(Path("logs/A2-0x00000012.log")).find("kv318ctl: failed:"), std::string::npos);

  // The metrics: each slot's units by outcome, and its last result.
  const std::string metrics = ReadAll(Path("line.prom"));
  for (const auto& [slot, outcome] : expected) {
    const std::string labels = "slot=\"" + slot + "\"";
    const bool ok = outcome.second;
    EXPECT_EQ(Count(metrics, labels + ",outcome=\"passed\"} " + (ok ? "1" : "0") + "\n"), 1u)
        << slot << "\n"
        << metrics;
    EXPECT_EQ(Count(metrics, labels + ",outcome=\"failed\"} " + (ok ? "0" : "1") + "\n"), 1u)
        << slot << "\n"
        << metrics;
    EXPECT_EQ(Count(metrics, labels + "} " + (ok ? "1" : "0") + "\n"), 1u) << slot << "\n"
                                                                           << metrics;
  }
  // The unit in no slot (port 1-2.7) is in no series: not even a timestamp can spell its port.
  EXPECT_EQ(Count(metrics, "1-2.7"), 0u) << metrics;

  // The history: one record per slot's unit, under its slot and port.
  auto history = Kv318ctl({"--json", "history"});
  ASSERT_TRUE(history->WaitForExit(30s)) << history->Transcript();
  ASSERT_EQ(history->exit_code(), 0) << ReadAll(Errors());
  std::map<std::string, std::pair<std::string, bool>> records;
  for (const std::string& line : history->lines()) {
    const QJsonObject record = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
    const std::string slot = record.value("slot").toString().toStdString();
    EXPECT_EQ(record.value("port").toString().toStdString(), "1-2." + slot.substr(1)) << line;
    EXPECT_TRUE(records
                    .emplace(slot, std::make_pair(record.value("unit").toString().toStdString(),
                                                  record.value("ok").toBool()))
                    .second)
        << line;
  }
  EXPECT_EQ(records, expected);
}

// Without ports, twins cannot be told apart, and with slots no unit is on a slot: a station on a
// machine whose units have no port takes none of them. Here: a slots file that is wrong is
// refused before any unit is touched.
TEST_F(SlotsOnHidraw, AWrongSlotsFileIsRefusedBeforeAnyUnitIsAsked) {
  const int board = Board(0x11, "2.1");
  {
    std::ofstream out(Path("line.slots"));
    out << "[slots]\nA1=1-2.1\nA2=1-2.1\n";
  }
  std::ofstream(Path("fw.bin"), std::ios::binary) << std::string(1000, '\x5A');
  auto station = Kv318ctl({"station", QString::fromStdString(Path("fw.bin")), "--slots",
                           QString::fromStdString(Path("line.slots"))});
  ASSERT_TRUE(station->WaitForExit(30s)) << station->Transcript();
  EXPECT_EQ(station->exit_code(), 2);
  EXPECT_EQ(ReadAll(Errors()),
            "kv318ctl: " + Path("line.slots") + ":3: port 1-2.1 is given twice (slot A2)\n");
  EXPECT_EQ(Exchanges(board), 0u);
}

// slots learn, as an operator at the bench does it: the unit already plugged in does not count;
// a unit plugged into a place learnt already is said and passed over; each slot is in the file
// as soon as it is learnt, so that Ctrl-C keeps them.
TEST_F(SlotsOnHidraw, LearnWritesEachPlaceAsItIsPluggedAndKeepsThemAtCtrlC) {
  const int early = Board(0x11, "2.1");  // plugged in before learning starts
  const int second = Board(0x22, "2.3", /*plugged=*/false);
  const std::string file = Path("line.slots");
  auto learn = Kv318ctl({"slots", "learn", QString::fromStdString(file)});

  ASSERT_TRUE(WaitForError("slot name [A1] (Ctrl-D ends): ", 30s)) << ReadAll(Errors());
  learn->Write("");
  ASSERT_TRUE(WaitForError("plug a unit into A1…\n", 30s)) << ReadAll(Errors());
  testbed_->Plug(second);
  ASSERT_TRUE(WaitForError("A1 is port 1-2.3\n", 30s)) << ReadAll(Errors());
  EXPECT_EQ(ReadAll(file),
            "# kv318ctl slots: NAME=PORT, in the order the station shows them\n"
            "[slots]\nA1=1-2.3\n");

  ASSERT_TRUE(WaitForError("slot name [A2] (Ctrl-D ends): ", 30s)) << ReadAll(Errors());
  learn->Write("B7");
  ASSERT_TRUE(WaitForError("plug a unit into B7…\n", 30s)) << ReadAll(Errors());
  // The same place again: said, and the wait goes on.
  testbed_->Unplug(second);
  testbed_->Plug(second);
  ASSERT_TRUE(WaitForError("port 1-2.3 is slot A1 already: plug a unit into B7…\n", 30s))
      << ReadAll(Errors());
  // The unit that was there from the start, plugged in again: now it counts.
  testbed_->Unplug(early);
  testbed_->Plug(early);
  ASSERT_TRUE(WaitForError("B7 is port 1-2.1\n", 30s)) << ReadAll(Errors());

  ASSERT_TRUE(WaitForError("slot name [B8] (Ctrl-D ends): ", 30s)) << ReadAll(Errors());
  learn->Write("");
  ASSERT_TRUE(WaitForError("plug a unit into B8…\n", 30s)) << ReadAll(Errors());
  learn->Interrupt();
  ASSERT_TRUE(learn->WaitForExit(30s));
  EXPECT_EQ(learn->exit_code(), 130) << ReadAll(Errors());
  const std::string learnt =
      "# kv318ctl slots: NAME=PORT, in the order the station shows them\n"
      "[slots]\nA1=1-2.3\nB7=1-2.1\n";
  EXPECT_EQ(ReadAll(file), learnt);
  // Nothing was asked of the units.
  EXPECT_EQ(Exchanges(early), 0u);
  EXPECT_EQ(Exchanges(second), 0u);

  // The file is not replaced without --force.
  auto again = Kv318ctl({"slots", "learn", QString::fromStdString(file)});
  ASSERT_TRUE(again->WaitForExit(30s));
  EXPECT_EQ(again->exit_code(), 2);
  EXPECT_EQ(ReadAll(Errors()), "kv318ctl: " + file + " exists: --force replaces it\n");
  EXPECT_EQ(ReadAll(file), learnt);

  // And the station reads it: list names each unit's slot.
  auto list = Kv318ctl({"--json", "list", "--slots", QString::fromStdString(file)});
  ASSERT_TRUE(list->WaitForExit(30s));
  EXPECT_EQ(list->exit_code(), 0) << ReadAll(Errors());
  std::map<std::string, std::string> slot_of;
  for (const QJsonObject& unit : Events(list->lines(), "unit")) {
    slot_of[unit.value("port").toString().toStdString()] =
        unit.value("slot").toString().toStdString();
  }
  EXPECT_EQ(slot_of, (std::map<std::string, std::string>{{"1-2.1", "B7"}, {"1-2.3", "A1"}}));
}

}  // namespace
}  // namespace kv318
