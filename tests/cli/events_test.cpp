// kv318ctl's --json lines: their exact bytes, and the schema in docs/ that scripts validate with.
#include "cli/events.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <string>
#include <vector>

#include "cli/history.h"
#include "tests/cli/sample_record.h"
#include "tests/cli/sample_unit.h"

namespace kv318::cli {
namespace {

// Pins the output of the event builders in two ways. The first test compares returned lines byte
// for byte with literals; the other two write lines to a temporary file and let an external
// checker judge them against the schema. One of these feeds mostly builder output that has to
// pass, the other hand-written lines that have to be refused, and both go through Check, which
// turns the checker's exit code into a gtest result. The two unit helpers supply a unit that was
// read and one that reported a problem. The tests share no state, so they can run in any order.
UnitInfo Application() { return testing::ApplicationUnit(0x12345678); }

// With no firmware, version or unique number set, the event leaves out the firmware, group and
// version members and names the unit by its path.
UnitInfo Locked() {
  UnitInfo unit;
  unit.path = "/dev/hidraw3";
  unit.product = "KV318 Bootloader";
  unit.problem = "permission denied";
  return unit;
}

// Members are expected in alphabetical order, not in the order of the builder's arguments, so a
// renamed or added member can move the others in these literals.
TEST(CliEvents, LinesAreCompactObjectsWithTheirMembers) {
  EXPECT_EQ(ValueEvent("0x12345678", "LED_T.STATE3", 200),
            R"({"event":"value","key":"LED_T.STATE3","unit":"0x12345678","value":200})");
  // Without a value the event carries an error member in place of value, not a null, so a script
  // can tell the two cases apart by which member is there.
  EXPECT_EQ(ValueEvent("0x12345678", "LED_T.STATE3", std::nullopt),
            R"({"error":"no reply","event":"value","key":"LED_T.STATE3","unit":"0x12345678"})");
  EXPECT_EQ(UnitEvent(Application()),
            R"({"event":"unit","firmware":"application","group":48,"path":"/dev/hidraw0",)"
            R"("product":"KV318","unit":"0x12345678","version":1})");
  EXPECT_EQ(UnitEvent(Locked()),
            R"({"event":"unit","path":"/dev/hidraw3","problem":"permission denied",)"
            R"("product":"KV318 Bootloader","unit":"/dev/hidraw3"})");
  EXPECT_EQ(ProgressEvent("0x12345678", Operation::kUpdate, Phase::kBlankCheck, 42),
            R"({"event":"progress","operation":"update","percent":42,"phase":"blank-check",)"
            R"("unit":"0x12345678"})");
  // A failed result carries its error text; the successful one after it passes an empty text and
  // must have no error member at all.
  EXPECT_EQ(ResultEvent("0x12345678", Operation::kUpdate, false, "write of page 57 failed", 6400),
            R"({"error":"write of page 57 failed","event":"result","ms":6400,"ok":false,)"
            R"("operation":"update","unit":"0x12345678"})");
  EXPECT_EQ(ResultEvent("0x12345678", Operation::kSettingsLoad, true, "", 120),
            R"({"event":"result","ms":120,"ok":true,"operation":"settings-load",)"
            R"("unit":"0x12345678"})");
  // The package's members are merged into the same flat object and sorted with the rest, which
  // puts downgraded_from first. The digest is passed through as given: the short "c512" is enough
  // here, while the schema test uses 64 characters.
  EXPECT_EQ(ResultEvent("0x12345678", Operation::kUpdate, true, "", 120,
                        PackageFields{4, "ff043b8051f6a61c", "c512", 5}),
            R"({"downgraded_from":5,"event":"result","ms":120,"ok":true,"operation":"update",)"
            R"("package_key_id":"ff043b8051f6a61c","package_version":4,"payload_sha256":"c512",)"
            R"("unit":"0x12345678"})");
  // The arguments are passed, then failed, but the line prints failed first; the different numbers
  // 3 and 1 would reveal a swap.
  EXPECT_EQ(SummaryEvent(Operation::kUpdate, 3, 1),
            R"({"event":"summary","failed":1,"operation":"update","passed":3})");
}

// Runs the schema check over these lines; its output on failure.
::testing::AssertionResult Check(const std::vector<QByteArray>& lines, bool expect_invalid) {
  // The directory is deleted when this object goes out of scope, so it has to live until the
  // checker has read the file.
  QTemporaryDir dir;
  const std::string file = dir.filePath("events.jsonl").toStdString();
  std::ofstream out(file);
  // The builders return a line without its newline, so it is added here, one event to a line.
  for (const QByteArray& line : lines) out << line.toStdString() << '\n';
  // Closing flushes the stream; without it the checker could start on an empty or cut-off file.
  out.close();
  QStringList args{KV318_SCHEMA, QString::fromStdString(file)};
  // Exit code 0 means the expected outcome in both modes, so the callers use EXPECT_TRUE even for
  // lines that must be refused.
  if (expect_invalid) args << "--expect-invalid";
  QProcess check;
  // Sends the checker's error output into the same channel, so that readAll below returns it too;
  // it has to be set before start.
  check.setProcessChannelMode(QProcess::MergedChannels);
  check.start(KV318_CHECK_EVENTS, args);
  // Waits at most 30 seconds. It also gives false when the program could not be started, so
  // neither case gets as far as the exit code.
  if (!check.waitForFinished(30000)) return ::testing::AssertionFailure() << "the check hung";
  const QString output = QString::fromUtf8(check.readAll());
  // The exit code means something only after a normal exit, so a crash is tested for first.
  if (check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0) {
    return ::testing::AssertionFailure() << output.toStdString();
  }
  return ::testing::AssertionSuccess();
}

TEST(CliEvents, EveryKindOfLineMeetsTheSchema) {
  std::vector<QByteArray> lines = {UnitEvent(Application()), UnitEvent(Locked())};
  // A unit at the limits: unique number 0 and version 65535, the largest 16-bit value.
  UnitInfo boot = Application();
  boot.firmware = FirmwareKind::kBootloader;
  boot.unique = 0;
  boot.version = 65535;
  lines.push_back(UnitEvent(boot));
  // The list is written out by hand, so a new operation has to be added here to be covered. Its
  // three lines take in the highest unit number with 0 ms, a unit named by its path, and a summary
  // that counts nothing.
  for (const Operation operation :
       {Operation::kUpdate, Operation::kVerify, Operation::kSettingsSave, Operation::kSettingsLoad,
        Operation::kSet, Operation::kRestart, Operation::kStart, Operation::kStation}) {
    lines.push_back(ResultEvent("0xFFFFFFFF", operation, true, "", 0));
    lines.push_back(ResultEvent("/dev/hidraw1", operation, false, "no reply", 12));
    lines.push_back(SummaryEvent(operation, 0, 0));
  }
  const PackageFields package{4, "ff043b8051f6a61c", std::string(64, 'a'), std::nullopt};
  lines.push_back(ResultEvent("0x00000011", Operation::kStation, true, "", 900, package));
  // A copy, so that the schema sees a package both without and with downgraded_from, and on a
  // successful as well as a failed result.
  PackageFields downgrade = package;
  downgrade.downgraded_from = 65535;
  lines.push_back(ResultEvent("0x00000011", Operation::kUpdate, false,
                              "reports version 3, the "
                              "package carries 4",
                              900, downgrade));
  // A station's unit in its slot, and one named by its port.
  lines.push_back(ProgressEvent("0x00000011", Operation::kStation, Phase::kErase, 0, "A1"));
  // The empty braces fill the package argument, which comes before the slot.
  lines.push_back(
      ResultEvent("0x00000011", Operation::kStation, false, "no reply", 9, {}, "1-2.3"));
  lines.push_back(CountsEvent(4, 1, 2));
  lines.push_back(CountsEvent(4, 1, 2, 3));
  // 255 is the highest value the schema takes; the next test has 256 refused.
  lines.push_back(ValueEvent("0x12345678", "LED_RGB.DEFAULT15", 255));
  lines.push_back(ValueEvent("/dev/hidraw2", "SYS.TEMP_DELAY", std::nullopt));
  // Each phase is sent at both ends of the percent range, 0 and 100; 101 is refused in the next
  // test.
  for (const Phase phase : {Phase::kRestart, Phase::kErase, Phase::kBlankCheck, Phase::kConvert,
                            Phase::kProgram, Phase::kVerify, Phase::kStart, Phase::kSettings}) {
    lines.push_back(ProgressEvent("0x00000001", Operation::kUpdate, phase, 0));
    lines.push_back(ProgressEvent("0x00000001", Operation::kVerify, phase, 100));
  }
  // The history's records in each state (kv318ctl history --json).
  HistoryRecord record;
  // One record is changed step by step and turned into a line at each state. What a step does not
  // reset carries over to the next, so the order of these assignments matters.
  record.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.station = "line-3";
  record.unit = "0x12345678";
  record.operation = "update";
  record.started_ms = 1735689600123;
  record.image_sha256 = std::string(64, 'f');
  record.before = {FirmwareKind::kApplication, 1};
  lines.push_back(HistoryEvent(record));  // running
  record.state = HistoryState::kCompleted;
  // The end is the start plus the same 6400 that goes into ms, so the two agree.
  record.ended_ms = record.started_ms + 6400;
  record.ms = 6400;
  record.ok = true;
  record.after = {FirmwareKind::kApplication, 2};
  lines.push_back(HistoryEvent(record));
  // Still completed and with its end time: a failed operation differs by ok, its error and the
  // firmware found afterwards.
  record.ok = false;
  record.error = "write of page 57 failed";
  record.after = {FirmwareKind::kBootloader, 3};
  lines.push_back(HistoryEvent(record));
  record.state = HistoryState::kInterrupted;  // its process ended: no end time
  // The completed step set the end time, so it has to be removed here. The error stays, because a
  // record that is not ok needs one.
  record.ended_ms.reset();
  record.unit = "/dev/hidraw2";
  record.operation = "settings-load";
  // The record now stands for a settings operation, so the image digest gives way to a settings
  // digest.
  record.image_sha256.clear();
  record.settings_sha256 = std::string(64, '0');
  record.before = {};
  record.after = {};
  lines.push_back(HistoryEvent(record));
  // A package flashed over a newer version, on a unit in a named slot.
  record.state = HistoryState::kCompleted;
  // Set again because the interrupted step removed it, and a completed record without its end is
  // refused.
  record.ended_ms = record.started_ms + 7000;
  record.ok = true;
  record.error.clear();
  record.unit = "0x12345679";
  record.operation = "station";
  testing::InSlotFromPackage(record);
  lines.push_back(HistoryEvent(record));
  // Written out by hand, not built, so this line tests the schema alone: a change in the code that
  // prints it would not show here.
  lines.push_back(R"({"event":"sync","server":"postgresql://kv318@db:5432/history","sent":3,)"
                  R"("waiting":0})");
  // The station's word on the history's server, gone and back.
  lines.push_back(ServerEvent("postgresql://kv318@db:5432/history", false,
                              "postgresql://kv318@db:5432/history: cannot connect: refused", 2));
  // Empty error text goes with a reached server. The next test shows the schema refusing an error
  // beside reached true, and a missing one beside reached false.
  lines.push_back(ServerEvent("postgresql://kv318@db:5432/history", true, "", 0));
  EXPECT_TRUE(Check(lines, /*expect_invalid=*/false));
}

// The schema is no formality: each of these lines breaks one of its rules.
TEST(CliEvents, TheSchemaRefusesWhatBreaksTheFormat) {
  // Keep a new line valid in all but the rule it is there for, such as percent 101 or value 256,
  // just past the limit; otherwise it may be refused for another reason and prove nothing about
  // that rule.
  EXPECT_TRUE(Check(
      {
          R"({"event":"result","unit":"0x12345678","operation":"update","ok":false,"ms":1})",
          R"({"event":"result","unit":"0x12345678","operation":"update","ok":true,"ms":1,"error":"x"})",
          R"({"event":"result","unit":"0x1234","operation":"update","ok":true,"ms":1})",
          R"({"event":"result","unit":"0x12345678","operation":"flash","ok":true,"ms":1})",
          R"({"event":"progress","unit":"0x12345678","operation":"update","phase":"program","percent":101})",
          R"({"event":"progress","unit":"0x12345678","operation":"update","phase":"write","percent":1})",
          R"({"event":"summary","operation":"update","passed":3})",
          R"({"event":"unit","unit":"0x12345678","path":"/dev/hidraw0","product":"KV318","firmware":"application"})",
          R"({"event":"unit","unit":"0x12345678","path":"/dev/hidraw0","product":"KV318","group":256})",
          R"({"event":"server","server":"postgresql://kv318@db/h","reached":false,"waiting":1})",
          R"({"event":"server","server":"postgresql://kv318@db/h","reached":true,"waiting":0,"error":"x"})",
          R"({"event":"server","server":"postgresql://kv318:pw@db/h","reached":true,"waiting":0})",
          R"({"event":"value","unit":"0x12345678","key":"SYS.TEMP_DELAY","value":256})",
          R"({"event":"value","unit":"0x12345678","key":"SYS.TEMP_DELAY"})",
          R"({"event":"value","unit":"0x12345678","key":"SYS.TEMP_DELAY","value":1,"error":"x"})",
          R"({"event":"value","unit":"0x12345678","key":"temp delay","value":1})",
          R"({"event":"finished"})",
          // a slot that could climb out of a folder, an empty one
          R"({"event":"progress","unit":"0x12345678","operation":"station","phase":"erase","percent":1,"slot":"../A1"})",
          R"({"event":"result","unit":"0x12345678","operation":"station","ok":true,"ms":1,"slot":""})",
          // history: completed without its end, running with one, not ok without an error, a
          // digest that is not one, an id that is no UUID
          R"({"event":"history","id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"completed","started":"2025-01-01T00:00:00.000Z","station":"s","unit":"0x12345678","operation":"update","ok":true,"ms":1,"image_sha256":"","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          R"({"event":"history","id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"running","started":"2025-01-01T00:00:00.000Z","ended":"2025-01-01T00:00:01.000Z","station":"s","unit":"0x12345678","operation":"update","ok":false,"error":"still running","ms":0,"image_sha256":"","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          R"({"event":"history","id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"interrupted","started":"2025-01-01T00:00:00.000Z","station":"s","unit":"0x12345678","operation":"update","ok":false,"ms":0,"image_sha256":"","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          R"({"event":"history","id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"completed","started":"2025-01-01T00:00:00.000Z","ended":"2025-01-01T00:00:01.000Z","station":"s","unit":"0x12345678","operation":"update","ok":true,"ms":1,"image_sha256":"abc","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          R"({"event":"history","id":"17","state":"completed","started":"2025-01-01T00:00:00.000Z","ended":"2025-01-01T00:00:01.000Z","station":"s","unit":"0x12345678","operation":"update","ok":true,"ms":1,"image_sha256":"","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          R"({"event":"history","id":"0f8fad5b-d9cb-469f-a165-70867728950e","state":"completed","started":"2025-01-01 00:00:00","ended":"2025-01-01T00:00:01.000Z","station":"s","unit":"0x12345678","operation":"update","ok":true,"ms":1,"image_sha256":"","settings_sha256":"","before":{},"after":{},"tool_version":"1.0.0"})",
          // sync: a server named with its password
          R"({"event":"sync","server":"postgresql://kv318:secret@db/history","sent":0,"waiting":1})",
          R"({"unit":"0x12345678"})",
          R"(not json)",
      },
      /*expect_invalid=*/true));
}

}  // namespace
}  // namespace kv318::cli
