// What kv318ctl prints, in each of its three forms.
#include "cli/reporter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <mutex>

#include "cli/output_writer.h"
#include "cli/records.h"
#include "tests/cli/sample_unit.h"

namespace kv318::cli {
namespace {

using namespace std::chrono_literals;

struct Screen {
  std::string out;
  std::string err;
  std::chrono::milliseconds now{};

  Reporter Make(Reporter::Form form, bool quiet = false) {
    return Reporter(
        form, quiet, [this](std::string_view text) { out += text; },
        [this](std::string_view text) { err += text; }, [this] { return now; });
  }
};

UnitInfo App() { return testing::ApplicationUnit(0x11); }

// One unit's update as the flash operations report it.
void Update(Reporter& reporter, Screen& screen, bool ok) {
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kErase, 0);
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kErase, 0);  // no change: nothing
  screen.now += 1s;
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 25);
  screen.now += 1s;
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 50);
  reporter.Result("0x00000011", Operation::kUpdate, ok, ok ? "" : "write of page 57 failed", 6400);
  reporter.Summary(Operation::kUpdate, ok ? 1 : 0, ok ? 0 : 1);
}

TEST(Reporter, JsonIsOneObjectPerLineAndNothingElse) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kJson);
  reporter.Unit(App());
  reporter.Note("this is for people");
  reporter.Value("0x00000011", "SYS.TEMP_DELAY", 30);
  Update(reporter, screen, false);
  EXPECT_EQ(screen.out,
            R"({"event":"unit","firmware":"application","group":48,"path":"/dev/hidraw0",)"
            R"("product":"KV318","unit":"0x00000011","version":1})"
            "\n"
            R"({"event":"value","key":"SYS.TEMP_DELAY","unit":"0x00000011","value":30})"
            "\n"
            R"({"event":"progress","operation":"update","percent":0,"phase":"erase",)"
            R"("unit":"0x00000011"})"
            "\n"
            R"({"event":"progress","operation":"update","percent":25,"phase":"program",)"
            R"("unit":"0x00000011"})"
            "\n"
            R"({"event":"progress","operation":"update","percent":50,"phase":"program",)"
            R"("unit":"0x00000011"})"
            "\n"
            R"({"error":"write of page 57 failed","event":"result","ms":6400,"ok":false,)"
            R"("operation":"update","unit":"0x00000011"})"
            "\n"
            R"({"event":"summary","failed":1,"operation":"update","passed":0})"
            "\n");
  EXPECT_EQ(screen.err, "");
  reporter.Error("no KV318 unit found");
  EXPECT_EQ(screen.err, "kv318ctl: no KV318 unit found\n");
}

TEST(Reporter, PlainLinesSayEachPhaseOnceAndFailuresOnStandardError) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kPlain);
  reporter.Unit(App());
  Update(reporter, screen, false);
  EXPECT_EQ(screen.out,
            "0x00000011  /dev/hidraw0  -  application  version 1  group 0  KV318\n"
            "0x00000011: update: erase\n"
            "0x00000011: update: program\n"
            "update: 0 passed, 1 failed\n");
  EXPECT_EQ(screen.err, "kv318ctl: 0x00000011: update failed: write of page 57 failed\n");

  Screen ok;
  Reporter ok_reporter = ok.Make(Reporter::Form::kPlain);
  Update(ok_reporter, ok, true);
  EXPECT_NE(ok.out.find("0x00000011: update ok (6.4 s)\n"), std::string::npos) << ok.out;
}

TEST(Reporter, QuietKeepsOnlyTheErrors) {
  for (const Reporter::Form form : {Reporter::Form::kPlain, Reporter::Form::kTerminal}) {
    Screen screen;
    Reporter reporter = screen.Make(form, /*quiet=*/true);
    reporter.Unit(App());
    reporter.Note("waiting for units");
    Update(reporter, screen, false);
    EXPECT_EQ(screen.out, "");
    EXPECT_EQ(screen.err, "kv318ctl: 0x00000011: update failed: write of page 57 failed\n");
  }
}

TEST(Reporter, TheTerminalRedrawsOneLivePerUnitBelowTheOtherLines) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kTerminal);
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 0);
  reporter.Progress("0x00000022", Operation::kUpdate, Phase::kErase, 0);
  screen.out.clear();
  screen.now += 2s;
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 40);
  // Both lines redrawn in place: up two lines, each line cleared and written again; 2 s for 40 %
  // leaves 3 s.
  EXPECT_EQ(screen.out,
            "\x1b[2A\x1b[2K0x00000011  update  program          [#########"
            "...............]  40%  3 s left\n"
            "\x1b[2K0x00000022  update  erase            [......................"
            "..]   0%\n");
  screen.out.clear();
  screen.now += 10ms;
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 41);
  EXPECT_EQ(screen.out, "");  // not redrawn sooner than every 100 ms within a phase
  reporter.Note("a line for the user");
  EXPECT_EQ(screen.out.substr(0, 31), "\x1b[2A\x1b[Ja line for the user\n\x1b[2K");
  screen.out.clear();
  reporter.Result("0x00000022", Operation::kUpdate, true, "", 1500);
  EXPECT_NE(screen.out.find("\x1b[2K0x00000022: update ok (1.5 s)\n"), std::string::npos)
      << screen.out;
}

// At the end the results stay where their live lines were and the summary comes below them, last
// and once: the live lines are not cleared and drawn again under it.
TEST(Reporter, TheTerminalSummaryIsTheLastLineAndTheResultsStayAboveIt) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kTerminal);
  reporter.Progress("0x00000011", Operation::kUpdate, Phase::kProgram, 0);
  reporter.Progress("0x00000022", Operation::kUpdate, Phase::kProgram, 0);
  reporter.Result("0x00000011", Operation::kUpdate, true, "", 1500);
  reporter.Result("0x00000022", Operation::kUpdate, false, "write of page 57 failed", 900);
  screen.out.clear();
  reporter.Summary(Operation::kUpdate, 1, 1);
  EXPECT_EQ(screen.out,
            "\x1b[2A\x1b[2K0x00000011: update ok (1.5 s)\n"
            "\x1b[2K0x00000022: update failed: write of page 57 failed\n"
            "update: 1 passed, 1 failed\n");
  screen.out.clear();
  reporter.Note("written after the end");
  EXPECT_EQ(screen.out, "written after the end\n");
}

// The station's screen: units at work live, the count on the last line; a unit that ends leaves
// the live lines and its result stays above them, a failure on standard error.
TEST(Reporter, TheStationRollsEndedUnitsAboveAndKeepsTheCountBelow) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kTerminal);
  reporter.SetRolling(true);
  reporter.Progress("0x00000011", Operation::kStation, Phase::kProgram, 0);
  reporter.Progress("0x00000022", Operation::kStation, Phase::kErase, 0);
  screen.out.clear();
  reporter.Counts(0, 0, 2);
  EXPECT_EQ(screen.out,
            "\x1b[2A\x1b[2K0x00000011  station  program         [........................]   "
            "0%\n\x1b[2K0x00000022  station  erase           [........................]   0%\n"
            "\x1b[2Kstation: 0 passed, 0 failed, 2 in progress\n");
  screen.out.clear();
  reporter.Result("0x00000022", Operation::kStation, false, "write of page 57 failed", 900);
  reporter.Counts(0, 1, 1);
  // The three lines are cleared, the failure goes to standard error, the one unit left and the
  // count are drawn again; then the count alone changes.
  EXPECT_EQ(screen.err, "kv318ctl: 0x00000022: station failed: write of page 57 failed\n");
  EXPECT_EQ(screen.out,
            "\x1b[3A\x1b[J\x1b[2K0x00000011  station  program         [........................]"
            "   0%\n\x1b[2Kstation: 0 passed, 0 failed, 2 in progress\n"
            "\x1b[2A\x1b[2K0x00000011  station  program         [........................]   "
            "0%\n\x1b[2Kstation: 0 passed, 1 failed, 1 in progress\n");
}

TEST(Reporter, PlainAndJsonCountsAreLinesOfTheirOwn) {
  Screen plain;
  Reporter lines = plain.Make(Reporter::Form::kPlain);
  lines.Counts(3, 1, 2);
  EXPECT_EQ(plain.out, "station: 3 passed, 1 failed, 2 in progress\n");
  Screen json;
  Reporter events = json.Make(Reporter::Form::kJson);
  events.Counts(3, 1, 2);
  EXPECT_EQ(json.out,
            R"({"event":"counts","failed":1,"operation":"station","passed":3,"running":2})"
            "\n");
  // Units that wait for a job slot are not in progress: they are counted apart.
  Screen waiting_plain;
  waiting_plain.Make(Reporter::Form::kPlain).Counts(3, 1, 2, 4);
  EXPECT_EQ(waiting_plain.out, "station: 3 passed, 1 failed, 2 in progress, 4 waiting\n");
  Screen waiting_json;
  waiting_json.Make(Reporter::Form::kJson).Counts(3, 1, 2, 4);
  EXPECT_EQ(
      waiting_json.out,
      R"({"event":"counts","failed":1,"operation":"station","passed":3,"running":2,"waiting":4})"
      "\n");
}

// The history's server going away and coming back: a line on standard error in every form, even
// quiet, and an event in JSON form.
TEST(Reporter, TheHistoryServerGoingAndComingBackIsSaidOnStandardError) {
  const std::string server = "postgresql://kv318@db:5432/history";
  const std::string gone = "kv318ctl: history: " + server +
                           ": cannot connect: refused; 2 record(s) wait in " +
                           "/var/kv318/history.sqlite until it is back\n";
  const std::string back =
      "kv318ctl: history: " + server + " reached again; the records that waited were sent\n";
  for (const bool quiet : {false, true}) {
    Screen plain;
    Reporter lines = plain.Make(Reporter::Form::kPlain, quiet);
    lines.HistoryServer(server, false, server + ": cannot connect: refused", 2,
                        "/var/kv318/history.sqlite");
    lines.HistoryServer(server, true, "", 0, "/var/kv318/history.sqlite");
    EXPECT_EQ(plain.err, gone + back) << quiet;
    EXPECT_EQ(plain.out, "") << quiet;
  }
  Screen json;
  Reporter events = json.Make(Reporter::Form::kJson);
  events.HistoryServer(server, false, server + ": cannot connect: refused", 2,
                       "/var/kv318/history.sqlite");
  events.HistoryServer(server, true, "", 0, "/var/kv318/history.sqlite");
  EXPECT_EQ(json.out,
            R"({"error":"postgresql://kv318@db:5432/history: cannot connect: refused",)"
            R"("event":"server","reached":false,"server":"postgresql://kv318@db:5432/history",)"
            R"("waiting":2})"
            "\n"
            R"({"event":"server","reached":true,"server":"postgresql://kv318@db:5432/history",)"
            R"("waiting":0})"
            "\n");
  EXPECT_EQ(json.err, gone + back);
}

TEST(Reporter, BarsFillInProportion) {
  EXPECT_EQ(Reporter::Bar(0, 4), "[....]");
  EXPECT_EQ(Reporter::Bar(50, 4), "[##..]");
  EXPECT_EQ(Reporter::Bar(100, 4), "[####]");
  EXPECT_EQ(Reporter::Bar(130, 4), "[####]");
  EXPECT_EQ(Reporter::Bar(-5, 4), "[....]");
}

// In a folder others may write to, a link planted at the name of a report, metrics file or unit
// log is refused and its target left as it was; a report another user left with mode 0666 is
// replaced by one with the caller's umask.
TEST(RecordsTest, OutputsAreNeverWrittenThroughALinkAtTheirName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString precious = dir.filePath("precious");
  {
    QFile file(precious);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("keep me\n");
  }
  const std::vector<UnitRecord> records(1);
  for (const char* name : {"report.csv", "metrics.prom", "dangling.json"}) {
    const QString link = dir.filePath(name);
    const QString target =
        QString(name) == "dangling.json" ? dir.filePath("victim/new.json") : precious;
    ASSERT_TRUE(QFile::link(target, link)) << name;
    std::string error;
    const bool written =
        QString(name) == "metrics.prom"
            ? WriteMetrics(link, "kv318 1\n", error)
            : WriteReport(link, *ReportFormOf(name), Operation::kUpdate, records, error);
    EXPECT_FALSE(written) << name;
    EXPECT_NE(error.find("a symbolic link: not written through it"), std::string::npos) << error;
    EXPECT_TRUE(QFileInfo(link).isSymLink()) << name;
  }
  ASSERT_TRUE(QFile::link(precious, dir.filePath("0x00000011.log")));
  std::string error;
  EXPECT_FALSE(AppendUnitLog(dir.path(), "0x00000011", {"a line"}, error));
  EXPECT_NE(error.find("a symbolic link: not written through it"), std::string::npos) << error;
  QFile kept(precious);
  ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
  EXPECT_EQ(kept.readAll(), "keep me\n");
  EXPECT_FALSE(QFileInfo::exists(dir.filePath("victim/new.json")));

  // A report left writable by all is replaced, not kept with that mode.
  const QString report = dir.filePath("shift.csv");
  {
    QFile file(report);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  }
  ASSERT_EQ(::chmod(QFile::encodeName(report).constData(), 0666), 0);
  const mode_t mask = ::umask(022);
  EXPECT_TRUE(WriteReport(report, ReportForm::kCsv, Operation::kUpdate, records, error)) << error;
  ::umask(mask);
  struct stat written {};
  ASSERT_EQ(::stat(QFile::encodeName(report).constData(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0644u);
}

// The writer's thread does the writing: the caller goes on while a save is held, a save queued
// again for the same file replaces the one not yet written, and failures come back to be told.
TEST(OutputWriterTest, SavesOffTheCallersThreadTheLatestStateOfEachFile) {
  OutputWriter writer;
  std::mutex gate;
  std::unique_lock held(gate);
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  const OutputWriter::SaveFunction save = [&](const QString& path, const std::string& text,
                                              std::string& error) {
    std::lock_guard pass(gate);  // held by the test until it lets the writer go on
    std::lock_guard lock(seen_mutex);
    seen.push_back(path.toStdString() + "=" + text);
    error = "disk full";
    return path != "b";
  };
  writer.Save("a", "1", save);  // taken at once, then held at the gate
  writer.Save("b", "1", save);
  writer.Save("b", "2", save);  // replaces b=1, not yet written
  writer.Do(
      [](std::string& error) {
        error = "log failed";
        return false;
      },
      /*minor=*/true);
  held.unlock();
  writer.Flush();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  const std::vector<OutputWriter::Failure> failures = writer.TakeFailures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].error, "log failed");
  EXPECT_TRUE(failures[0].minor);
  EXPECT_EQ(failures[1].error, "disk full");
  EXPECT_FALSE(failures[1].minor);
  EXPECT_TRUE(writer.TakeFailures().empty());
}

}  // namespace
}  // namespace kv318::cli

namespace kv318::cli {
namespace {

// A report kept in its spool is, at every save, the report of the units added before the save was
// asked for: the same text as the whole report made at once, in each form, also while more units
// are added; no spool is left beside it, and a link planted at its name is refused.
TEST(RecordsTest, ASpooledReportIsTheReportOfTheUnitsAddedBeforeItsSave) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  std::vector<UnitRecord> records(5);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].unit = i % 2 == 0 ? "0x00000011" : "virtual:2\"1,";
    records[i].operation = Operation::kStation;
    records[i].ok = i != 3;
    records[i].error = i == 3 ? "page 0 <differs> & \"more\"" : "";
    records[i].ms = std::int64_t(1000 + i);
    records[i].file_sha256 = std::string(64, 'a');
    records[i].file_size = 256;
    records[i].update_skipped = i == 4;
  }
  for (const char* name : {"r.csv", "r.json", "r.xml"}) {
    const QString path = dir.filePath(name);
    const ReportForm form = *ReportFormOf(name);
    ReportSpool spool(path, form, Operation::kStation);
    std::string error;
    const auto empty = spool.Saver();
    ASSERT_TRUE(empty(path, {}, error)) << error;
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), ReportText(form, Operation::kStation, {})) << name;
    file.close();
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_TRUE(spool.Add(records[i], error));
    const auto after_five = spool.Saver();
    ASSERT_TRUE(spool.Add(records[0], error)) << error;
    ASSERT_TRUE(after_five(path, {}, error)) << error;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), ReportText(form, Operation::kStation, records)) << name;
    file.close();
    std::vector<UnitRecord> six = records;
    six.push_back(records[0]);
    ASSERT_TRUE(spool.Saver()(path, {}, error)) << error;
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), ReportText(form, Operation::kStation, six)) << name;
    file.close();
    // Planted at the name: refused, and left as it is.
    const QString planted = dir.filePath(QString("planted.") + QFileInfo(name).suffix());
    ASSERT_TRUE(QFile::link(dir.filePath("elsewhere"), planted));
    EXPECT_FALSE(spool.Saver()(planted, {}, error));
    EXPECT_NE(error.find("a symbolic link: not written through it"), std::string::npos) << error;
  }
  // Only the reports and the links: no spool is left in the folder.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::System | QDir::Hidden).size(), 6)
      << QDir(dir.path())
             .entryList(QDir::Files | QDir::System | QDir::Hidden)
             .join(' ')
             .toStdString();
}

// A unit plugged in twice at a station is two cases of the JUnit report, each with a name of its
// own: a CI that keys cases by name keeps both.
TEST(RecordsTest, JunitCasesOfAUnitPluggedInAgainHaveNamesOfTheirOwn) {
  std::vector<UnitRecord> records(4);
  for (UnitRecord& record : records) record.ok = true;
  records[0].unit = "0x00000011";
  records[1].unit = "0x00000012";
  records[2].unit = "0x00000011";
  records[2].ok = false;
  records[2].error = "interrupted";
  records[3].unit = "0x00000011";
  const std::string xml = ReportText(ReportForm::kJunit, Operation::kStation, records);
  for (const char* name : {R"(name="0x00000011")", R"(name="0x00000012")",
                           R"(name="0x00000011 #2")", R"(name="0x00000011 #3")"}) {
    const std::size_t at = xml.find(name);
    EXPECT_NE(at, std::string::npos) << name << "\n" << xml;
    EXPECT_EQ(xml.find(name, at + 1), std::string::npos) << name << "\n" << xml;
  }
}

// A unit's log is named after the unit; a unit named by its path gets a file name without the
// characters other systems refuse.
TEST(RecordsTest, UnitLogsAreNamedAfterTheUnitWithoutColonsOrSlashes) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const struct {
    const char* unit;
    const char* file;
  } cases[] = {
      {"0x00000011", "0x00000011.log"},
      {"virtual:21", "virtual-21.log"},
      {"/dev/hidraw3", "_dev_hidraw3.log"},
  };
  for (const auto& c : cases) {
    std::string error;
    ASSERT_TRUE(AppendUnitLog(dir.path(), c.unit, {"a line"}, error)) << error;
    QFile file(QDir(dir.path()).filePath(c.file));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << c.file;
    EXPECT_EQ(file.readAll(), "a line\n");
  }
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), 3);
}

}  // namespace
}  // namespace kv318::cli

namespace kv318::cli {
namespace {

// The last block the terminal was given: what is on the screen below the last plain line.
std::vector<std::string> LastBlock(const std::string& out, std::size_t lines) {
  std::vector<std::string> all;
  std::size_t from = 0;
  for (std::size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', from)) {
    std::string line = out.substr(from, end - from);
    const std::size_t clear = line.rfind("\x1b[2K");
    all.push_back(clear == std::string::npos ? line : line.substr(clear + 4));
    from = end + 1;
  }
  if (all.size() < lines) return all;
  return {all.end() - std::ptrdiff_t(lines), all.end()};
}

// With slots, the station's screen is one fixed line per slot, in the file's order, whatever the
// units do: a unit at work shows its phase and progress on its slot's line, a unit that ended its
// result there, and a unit moved to another slot appears on that one.
TEST(Reporter, AStationWithSlotsHasOneFixedLinePerSlot) {
  Screen screen;
  Reporter reporter = screen.Make(Reporter::Form::kTerminal);
  reporter.SetRolling(true);
  reporter.SetSlots({"A1", "A2", "B10"});
  reporter.Counts(0, 0, 0);
  EXPECT_EQ(LastBlock(screen.out, 4),
            (std::vector<std::string>{"A1   -", "A2   -", "B10  -",
                                      "station: 0 passed, 0 failed, 0 in progress"}));
  reporter.Progress("0x00000011", Operation::kStation, Phase::kProgram, 50, "A2");
  reporter.Progress("0x00000022", Operation::kStation, Phase::kErase, 0, "A1");
  reporter.Counts(0, 0, 2);
  EXPECT_EQ(
      LastBlock(screen.out, 4),
      (std::vector<std::string>{"A1   0x00000022  erase       [........................]   0%",
                                "A2   0x00000011  program     [############............]  50%",
                                "B10  -", "station: 0 passed, 0 failed, 2 in progress"}));
  screen.now += 3s;
  reporter.Result("0x00000011", Operation::kStation, false, "write of page 57 failed", 900, {},
                  "A2");
  reporter.Result("0x00000022", Operation::kStation, true, "", 3200, {}, "A1");
  // The unit that failed in A2 is moved to B10 and taken again there.
  reporter.Progress("0x00000011", Operation::kStation, Phase::kErase, 0, "B10");
  reporter.Counts(1, 1, 1);
  EXPECT_EQ(
      LastBlock(screen.out, 4),
      (std::vector<std::string>{"A1   0x00000022  last: ok (3.2 s)",
                                "A2   0x00000011  last: failed: write of page 57 failed",
                                "B10  0x00000011  erase       [........................]   0%",
                                "station: 1 passed, 1 failed, 1 in progress"}));
  // A failure is said on standard error too, with its slot.
  EXPECT_EQ(screen.err, "kv318ctl: A2 0x00000011: station failed: write of page 57 failed\n");
  // Ok results are not rolled above the slots: the screen has the slots and the count only.
  EXPECT_EQ(screen.out.find("station ok"), std::string::npos) << screen.out;
}

// Through a pipe and with --json, lines as without slots, each carrying the slot.
TEST(Reporter, PlainAndJsonLinesCarryTheSlot) {
  Screen plain;
  Reporter lines = plain.Make(Reporter::Form::kPlain);
  lines.SetSlots({"A1"});
  lines.Progress("0x00000011", Operation::kStation, Phase::kErase, 0, "A1");
  lines.Result("0x00000011", Operation::kStation, true, "", 1500, {}, "A1");
  lines.Result("0x00000022", Operation::kStation, false, "no reply", 10, {}, "1-2.7");
  EXPECT_EQ(plain.out, "A1 0x00000011: station: erase\nA1 0x00000011: station ok (1.5 s)\n");
  EXPECT_EQ(plain.err, "kv318ctl: 1-2.7 0x00000022: station failed: no reply\n");

  Screen json;
  Reporter events = json.Make(Reporter::Form::kJson);
  events.SetSlots({"A1"});
  events.Progress("0x00000011", Operation::kStation, Phase::kErase, 0, "A1");
  events.Result("0x00000011", Operation::kStation, true, "", 1500, {}, "A1");
  EXPECT_EQ(json.out,
            R"({"event":"progress","operation":"station","percent":0,"phase":"erase","slot":"A1",)"
            R"("unit":"0x00000011"})"
            "\n"
            R"({"event":"result","ms":1500,"ok":true,"operation":"station","slot":"A1",)"
            R"("unit":"0x00000011"})"
            "\n");
}

}  // namespace
}  // namespace kv318::cli
