// kv318ctl's unit history on its local SQLite store: what a record keeps from its beginning to its
// end, records left running by a process that is gone, writers at the same time, reading; the
// history's writer thread, and a server that takes a connection and never answers.
// The program also serves as the other kv318ctl of some tests (see main).
#include "cli/history.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/sample_record.h"
#include "tests/support/qt_app.h"
#include "tests/support/sqlite_script.h"

namespace kv318::cli {
namespace {

constexpr std::int64_t kNewYear = 1735689600000;  // 2025-01-01T00:00:00Z
// Far beyond what writing a few records takes, even with other writers at the same time.
constexpr std::chrono::seconds kFlushBound{60};
// The server and the local store that the kv318ctl of layout 1 left: see its README.
const QString kHistoryData = KV318_HISTORY_DATA;

HistoryRecord Begun(const std::string& unit, const std::string& operation = "update") {
  HistoryRecord record;
  record.unit = unit;
  record.operation = operation;
  record.image_sha256 = std::string(64, 'a');
  record.before = {FirmwareKind::kApplication, 1};
  return record;
}

std::unique_ptr<History> OpenAt(const QString& path, std::int64_t* now = nullptr,
                                const ProcessIdentity& self = ProcessIdentity::Current()) {
  HistorySettings settings;
  settings.local_path = path;
  settings.station = "line-3";
  if (now != nullptr) settings.now = [now] { return *now; };
  settings.self = self;
  std::string error;
  auto history = History::Open(settings, error);
  EXPECT_NE(history, nullptr) << error;
  return history;
}

// Opening the local store at `path` is refused (not merely failed); what the refusal says.
std::string RefusedAt(const QString& path) {
  HistorySettings settings;
  settings.local_path = path;
  std::string error;
  bool refused = false;
  EXPECT_EQ(History::Open(settings, error, &refused), nullptr);
  EXPECT_TRUE(refused);
  return error;
}

std::vector<HistoryRecord> ReadAll(History& history, const HistoryFilter& filter = {}) {
  std::string error;
  auto records = history.Read(filter, error);
  EXPECT_EQ(error, "");
  return records;
}

// The states of the records in the store at `path`, oldest first and joined by ',', read from
// the file as another program would; waits at most 10 s for them to be `expected`.
std::string StatesOnDisk(const QString& path, const std::string& expected) {
  static int connections = 0;
  const QString name = QString("peek-%1").arg(++connections);
  std::string states;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
    db.setDatabaseName(path);
    QElapsedTimer waited;
    waited.start();
    while (db.open()) {
      QSqlQuery query(db);
      states.clear();
      if (query.exec("SELECT state FROM records ORDER BY started_ms, rowid")) {
        while (query.next()) {
          states += (states.empty() ? "" : ",") + query.value(0).toString().toStdString();
        }
      }
      query.finish();
      db.close();
      if (states == expected || waited.elapsed() > 10000) break;
      QThread::msleep(5);
    }
  }
  QSqlDatabase::removeDatabase(name);
  return states;
}

// The rows of `sql` on the store at `path`, read as another program would: columns joined by '|',
// rows by '\n' (NULL as "NULL").
std::string RowsOnDisk(const QString& path, const QString& sql) {
  static int connections = 0;
  const QString name = QString("rows-%1").arg(++connections);
  std::string rows;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", name);
    db.setDatabaseName(path);
    if (db.open()) {
      QSqlQuery query(db);
      if (!query.exec(sql)) rows = "error: " + query.lastError().text().toStdString();
      while (query.next()) {
        if (!rows.empty()) rows += "\n";
        for (int i = 0; i < query.record().count(); ++i) {
          if (i > 0) rows += "|";
          rows += query.isNull(i) ? "NULL" : query.value(i).toString().toStdString();
        }
      }
      query.finish();
      db.close();
    }
  }
  QSqlDatabase::removeDatabase(name);
  return rows;
}

// A server for the history that takes connections (the kernel does) and never says a word.
class SilentServer {
 public:
  SilentServer() { listening_ = server_.listen(QHostAddress::LocalHost, 0); }
  bool listening() const { return listening_; }
  std::string Url(const std::string& parameters) const {
    return "postgresql://kv318@127.0.0.1:" + std::to_string(server_.serverPort()) +
           "/kv318_history?" + parameters;
  }
  std::string Name() const {
    return "postgresql://kv318@127.0.0.1:" + std::to_string(server_.serverPort()) +
           "/kv318_history";
  }

 private:
  QTcpServer server_;
  bool listening_ = false;
};

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    path_ = dir_.filePath("data/kv318/history.sqlite");
  }

  std::unique_ptr<History> Open(const ProcessIdentity& self = ProcessIdentity::Current()) {
    return OpenAt(path_, &now_, self);
  }

  // Starts this program as another process of the history (see main).
  std::unique_ptr<QProcess> Child(const QStringList& args) {
    auto child = std::make_unique<QProcess>();
    child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child->start(QCoreApplication::applicationFilePath(), args);
    EXPECT_TRUE(child->waitForStarted(10000));
    return child;
  }

  // The local store of the kv318ctl of layout 1 (tests/data/history) at `path`.
  void MakeLayout1Store(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    std::string error;
    ASSERT_TRUE(
        kv318::testing::RunSqliteScript(path, kHistoryData + "/history-v1.sqlite.sql", error))
        << error;
  }

  // Two other processes and this one write `each` completed records to the store at the same
  // time; `history` is this one's, opened once the others have started.
  void WriteFromThreeProcesses(int each, std::unique_ptr<History>& history) {
    auto first = Child({"--write", path_, QString::number(each)});
    auto second = Child({"--write", path_, QString::number(each)});
    history = Open();
    ASSERT_NE(history, nullptr);
    for (int i = 0; i < each; ++i) {
      HistoryRecord record = Begun("0x00000099");
      record.ok = true;
      history->Finish(history->Begin(record), record);
    }
    ASSERT_TRUE(history->Flush(kFlushBound));
    EXPECT_EQ(history->LocalError(), "");
    for (QProcess* child : {first.get(), second.get()}) {
      ASSERT_TRUE(child->waitForFinished(60000));
      EXPECT_EQ(child->exitCode(), 0) << child->readAll().toStdString();
    }
  }

  QTemporaryDir dir_;
  QString path_;
  std::int64_t now_ = kNewYear;
};

TEST_F(HistoryTest, ARecordIsRunningFromItsBeginningAndCompleteAtItsEnd) {
  auto history = Open();
  ASSERT_NE(history, nullptr);
  HistoryRecord begun = Begun("0x00000011");
  begun.ok = true;  // an outcome before the end is not taken
  begun.after = {FirmwareKind::kBootloader, 9};
  testing::InSlotFromPackage(begun);
  begun.downgraded_from.reset();  // known only at the end
  const std::string id = history->Begin(begun);
  EXPECT_EQ(id.size(), 36u) << id;

  std::vector<HistoryRecord> records = ReadAll(*history);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id);
  EXPECT_EQ(records[0].state, HistoryState::kRunning);
  EXPECT_EQ(records[0].started_ms, kNewYear);
  EXPECT_FALSE(records[0].ended_ms.has_value());
  EXPECT_EQ(records[0].station, "line-3");
  EXPECT_EQ(records[0].unit, "0x00000011");
  EXPECT_EQ(records[0].operation, "update");
  EXPECT_EQ(records[0].image_sha256, std::string(64, 'a'));
  EXPECT_EQ(records[0].settings_sha256, "");
  EXPECT_EQ(records[0].before, (HistoryFirmware{FirmwareKind::kApplication, 1}));
  EXPECT_EQ(records[0].after, HistoryFirmware{});
  EXPECT_FALSE(records[0].ok);
  EXPECT_EQ(records[0].tool_version, KV318_PROJECT_VERSION);
  EXPECT_EQ(records[0].slot, "A3");
  EXPECT_EQ(records[0].port, "1-2.3");
  EXPECT_EQ(records[0].package_version, 7);
  EXPECT_EQ(records[0].package_key_id, "0123456789abcdef");
  EXPECT_EQ(records[0].payload_sha256, std::string(64, 'e'));
  EXPECT_FALSE(records[0].downgraded_from.has_value());

  now_ += 6400;
  HistoryRecord ended = Begun("0x00000011");
  ended.state = HistoryState::kCompleted;
  ended.ok = true;
  ended.ms = 6350;
  ended.after = {FirmwareKind::kApplication, 2};
  // The end knows more: the unit came back on another port, over a newer version.
  testing::InSlotFromPackage(ended, "1-2.4");
  history->Finish(id, ended);
  // The end of a failed one, and of one stopped by a signal.
  const std::string failed = history->Begin(Begun("0x00000022", "settings-load"));
  HistoryRecord failure = Begun("0x00000022", "settings-load");
  failure.state = HistoryState::kCompleted;
  failure.error = "SYS.TEMP_DELAY read back 3, not 30";
  failure.ms = 20;
  history->Finish(failed, failure);
  const std::string stopped = history->Begin(Begun("0x00000033"));
  HistoryRecord stop = Begun("0x00000033");
  stop.state = HistoryState::kInterrupted;
  stop.error = "interrupted";
  history->Finish(stopped, stop);
  // A record whose beginning never reached the store is written whole at its end.
  HistoryRecord unbegun = Begun("0x00000044");
  unbegun.ok = true;
  unbegun.ms = 100;
  history->Finish("", unbegun);
  // An ended record is not ended again.
  HistoryRecord late = ended;
  late.ok = false;
  late.error = "late";
  history->Finish(id, late);
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->LocalError(), "");

  history.reset();
  records = ReadAll(*Open());  // from the file, by another object
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].state, HistoryState::kCompleted);
  EXPECT_EQ(records[0].started_ms, kNewYear);
  EXPECT_EQ(records[0].ended_ms, kNewYear + 6400);
  EXPECT_EQ(records[0].ms, 6350);
  EXPECT_TRUE(records[0].ok);
  EXPECT_EQ(records[0].error, "");
  EXPECT_EQ(records[0].after, (HistoryFirmware{FirmwareKind::kApplication, 2}));
  EXPECT_EQ(records[0].slot, "A3");
  EXPECT_EQ(records[0].port, "1-2.4");
  EXPECT_EQ(records[0].package_version, 7);
  EXPECT_EQ(records[0].downgraded_from, 9);
  EXPECT_EQ(records[1].slot, "");  // none given
  EXPECT_FALSE(records[1].package_version.has_value());
  // Oldest first: the one written whole began 100 ms before its end.
  EXPECT_EQ(records[1].unit, "0x00000044");
  EXPECT_EQ(records[1].state, HistoryState::kCompleted);
  EXPECT_EQ(records[1].started_ms, kNewYear + 6400 - 100);
  EXPECT_TRUE(records[1].ok);
  EXPECT_EQ(records[2].id, failed);
  EXPECT_EQ(records[2].state, HistoryState::kCompleted);
  EXPECT_FALSE(records[2].ok);
  EXPECT_EQ(records[2].error, "SYS.TEMP_DELAY read back 3, not 30");
  EXPECT_EQ(records[3].id, stopped);
  EXPECT_EQ(records[3].state, HistoryState::kInterrupted);
  EXPECT_EQ(records[3].error, "interrupted");
  std::set<std::string> ids;
  for (const HistoryRecord& record : records) ids.insert(record.id);
  EXPECT_EQ(ids.size(), 4u);
}

// A record left running is interrupted when its process is gone: not on this host any more
// (another boot), its pid free, or its pid taken by a process started since. One running in a
// live process, or made on another host (whose processes cannot be seen), goes on.
TEST_F(HistoryTest, RecordsOfProcessesThatAreGoneAreInterrupted) {
  const ProcessIdentity self = ProcessIdentity::Current();
  ASSERT_FALSE(self.start.empty());
  ASSERT_FALSE(self.boot.empty());
  QProcess ended;
  ended.start("true", {});
  ASSERT_TRUE(ended.waitForStarted(10000));
  const std::int64_t ended_pid = ended.processId();
  ASSERT_TRUE(ended.waitForFinished(10000));

  struct Case {
    const char* name;
    ProcessIdentity writer;
    HistoryState expected;
  };
  ProcessIdentity reused = self;
  reused.start = "1";
  ProcessIdentity gone = self;
  gone.pid = ended_pid;
  ProcessIdentity rebooted = self;
  rebooted.boot = "another boot";
  ProcessIdentity elsewhere = self;
  elsewhere.host = "another host";
  elsewhere.pid = ended_pid;
  const std::vector<Case> cases = {
      {"live", self, HistoryState::kRunning},
      {"pid reused", reused, HistoryState::kInterrupted},
      {"pid gone", gone, HistoryState::kInterrupted},
      {"rebooted", rebooted, HistoryState::kInterrupted},
      {"other host", elsewhere, HistoryState::kRunning},
  };
  for (const Case& c : cases) {
    const QString path = dir_.filePath(QString("%1.sqlite").arg(c.name));
    OpenAt(path, nullptr, c.writer)->Begin(Begun("0x00000011"));
    const auto records = ReadAll(*OpenAt(path));
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].state, c.expected) << c.name;
    if (c.expected == HistoryState::kInterrupted) {
      EXPECT_NE(records[0].error.find("ended before the operation did"), std::string::npos)
          << records[0].error;
      EXPECT_FALSE(records[0].ended_ms.has_value()) << c.name;
    }
  }
}

// The same with a real process: another kv318ctl begins a record; while it lives the record
// goes on, once it is killed the next store opened calls it interrupted.
// The other process does not wait for its writer: the record reaches the file by itself, at once.
TEST_F(HistoryTest, AKilledProcessLeavesItsRecordInterrupted) {
  auto other = Child({"--begin-and-wait", path_});
  ASSERT_TRUE(other->waitForReadyRead(30000));
  ASSERT_EQ(other->readLine().trimmed().toStdString(), "begun");
  EXPECT_EQ(StatesOnDisk(path_, "running"), "running");
  auto records = ReadAll(*Open());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, HistoryState::kRunning);

  ::kill(pid_t(other->processId()), SIGKILL);
  ASSERT_TRUE(other->waitForFinished(10000));
  records = ReadAll(*Open());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].state, HistoryState::kInterrupted);
}

// Two other processes and this one make a new store and write to it at the same time; every
// record is there, once.
TEST_F(HistoryTest, WritersAtTheSameTimeLoseNothing) {
  constexpr int kEach = 30;
  std::unique_ptr<History> history;
  ASSERT_NO_FATAL_FAILURE(WriteFromThreeProcesses(kEach, history));
  const auto records = ReadAll(*history);
  ASSERT_EQ(records.size(), std::size_t(3 * kEach));
  std::set<std::string> ids;
  for (const HistoryRecord& record : records) {
    EXPECT_EQ(record.state, HistoryState::kCompleted);
    ids.insert(record.id);
  }
  EXPECT_EQ(ids.size(), std::size_t(3 * kEach));
}

TEST_F(HistoryTest, ReadingTakesUnitsSlotsAndAStartTime) {
  auto history = Open();
  ASSERT_NE(history, nullptr);
  const std::int64_t hour = 3600 * 1000;
  struct Made {
    std::string unit;
    std::string slot;
    std::int64_t at;
  };
  // Begun out of the order of their start times: the history is read oldest first.
  for (const Made& one : std::vector<Made>{{"0x00000011", "A", 2 * hour},
                                           {"0x00000022", "B", 0},
                                           {"/dev/hidraw3", "", hour},
                                           {"0x00000011", "B", 0}}) {
    now_ = kNewYear + one.at;
    HistoryRecord record = Begun(one.unit);
    record.slot = one.slot;
    history->Begin(record);
  }
  using None = std::vector<std::string>;
  struct Case {
    HistoryFilter filter;
    std::vector<std::pair<std::string, std::int64_t>> expected;  // unit, start
  };
  const std::vector<Case> cases = {
      {{},
       {{"0x00000022", 0}, {"0x00000011", 0}, {"/dev/hidraw3", hour}, {"0x00000011", 2 * hour}}},
      {{{"0x00000011"}, std::nullopt, None{}}, {{"0x00000011", 0}, {"0x00000011", 2 * hour}}},
      {{{"0x00000022", "/dev/hidraw3"}, std::nullopt, None{}},
       {{"0x00000022", 0}, {"/dev/hidraw3", hour}}},
      {{None{}, kNewYear + hour, None{}}, {{"/dev/hidraw3", hour}, {"0x00000011", 2 * hour}}},
      {{{"0x00000011"}, kNewYear + 1, None{}}, {{"0x00000011", 2 * hour}}},
      {{{"0x00000099"}, std::nullopt, None{}}, {}},
      {{None{}, kNewYear + 3 * hour, None{}}, {}},
      {{None{}, std::nullopt, {"B"}}, {{"0x00000022", 0}, {"0x00000011", 0}}},
      {{None{}, std::nullopt, {"A", ""}}, {{"/dev/hidraw3", hour}, {"0x00000011", 2 * hour}}},
      {{{"0x00000011"}, std::nullopt, {"B"}}, {{"0x00000011", 0}}},
      {{None{}, kNewYear + 1, {"B"}}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<std::pair<std::string, std::int64_t>> got;
    for (const HistoryRecord& record : ReadAll(*history, cases[i].filter)) {
      got.emplace_back(record.unit, record.started_ms - kNewYear);
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
  }
}

TEST_F(HistoryTest, AStoreThatCannotBeUsedIsRefused) {
  std::string error;
  HistorySettings settings;
  settings.station = "line-3";

  // Of a later layout than this program knows.
  Open().reset();
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "later");
    db.setDatabaseName(path_);
    ASSERT_TRUE(db.open());
    QSqlQuery(db).exec(QString("PRAGMA user_version=%1").arg(kLocalSchemaVersion + 1));
  }
  QSqlDatabase::removeDatabase("later");
  settings.local_path = path_;
  EXPECT_EQ(History::Open(settings, error), nullptr);
  EXPECT_NE(error.find("newer than this kv318ctl knows"), std::string::npos) << error;

  // Whose folder cannot be made (a file is in the way), or that is no database.
  QFile blocker(dir_.filePath("file"));
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.write("not a folder, nor a database\n");
  blocker.close();
  for (const QString& path : {dir_.filePath("file/history.sqlite"), dir_.filePath("file")}) {
    error.clear();
    settings.local_path = path;
    EXPECT_EQ(History::Open(settings, error), nullptr) << path.toStdString();
    EXPECT_NE(error.find(path.toStdString()), std::string::npos) << error;
  }
}

// Every column of layout 1, in the order the records were made: what the move to layout 2
// leaves as it was (the process that ran each, and the state the server last took, included).
const QString kLayout1Rows =
    "SELECT id, state, started_ms, ended_ms, station, unit, operation, image_sha256,"
    " settings_sha256, firmware_before, version_before, firmware_after, version_after, ok, error,"
    " ms, tool_version, host, boot, pid, process_start, sent_state FROM records ORDER BY rowid";

// The local store of the kv318ctl of layout 1 (tests/data/history), with records running,
// completed ok and failed, interrupted, sent and waiting, is brought to layout 2 as it is opened:
// every record as it was, with an empty slot, port and package; opened again, it is left as it is.
// Its running record is of a process of no machine: left running.
TEST_F(HistoryTest, ALayout1StoreIsBroughtToLayout2KeepingEveryRecord) {
  ASSERT_NO_FATAL_FAILURE(MakeLayout1Store(path_));
  ASSERT_EQ(RowsOnDisk(path_, "PRAGMA user_version"), "1");
  const std::string before = RowsOnDisk(path_, kLayout1Rows);
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 5) << before;  // six records

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    auto history = Open();
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(RowsOnDisk(path_, "PRAGMA user_version"), "2");
    EXPECT_EQ(RowsOnDisk(path_, kLayout1Rows), before);
    EXPECT_EQ(history->Waiting(), 2);
    const auto records = ReadAll(*history);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[1].unit, "/dev/hidraw3");
    EXPECT_EQ(records[1].error, "SYS.TEMP_DELAY read back 3, not 30");
    EXPECT_EQ(records[3].state, HistoryState::kRunning);
    for (const HistoryRecord& record : records) {
      EXPECT_EQ(record.slot, "");
      EXPECT_EQ(record.port, "");
      EXPECT_FALSE(record.package_version.has_value());
      EXPECT_EQ(record.package_key_id, "");
      EXPECT_EQ(record.payload_sha256, "");
      EXPECT_FALSE(record.downgraded_from.has_value());
    }
  }

  // One of layout 1 that says it has layout 2 is not of the layout it says: refused as it is.
  const QString claimed = dir_.filePath("claimed/kv318/history.sqlite");
  ASSERT_NO_FATAL_FAILURE(MakeLayout1Store(claimed));
  ASSERT_EQ(RowsOnDisk(claimed, "PRAGMA user_version=2"), "");
  const std::string error = RefusedAt(claimed);
  EXPECT_NE(error.find(claimed.toStdString() +
                       ": not a kv318ctl history (its records have no column slot)"),
            std::string::npos)
      << error;
  EXPECT_EQ(RowsOnDisk(claimed, kLayout1Rows), before);
}

// Three kv318ctl opening a store of layout 1 at the same time: one brings it to layout 2, the
// others wait for it (the store's write lock) and find it done; every record is there.
TEST_F(HistoryTest, WritersOpeningALayout1StoreAtOnceBringItForwardOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeLayout1Store(path_));
  const std::string before = RowsOnDisk(path_, kLayout1Rows);
  constexpr int kEach = 5;
  std::unique_ptr<History> history;
  ASSERT_NO_FATAL_FAILURE(WriteFromThreeProcesses(kEach, history));
  EXPECT_EQ(RowsOnDisk(path_, "PRAGMA user_version"), "2");
  EXPECT_EQ(ReadAll(*history).size(), std::size_t(6 + 3 * kEach));
  const std::string after = RowsOnDisk(path_, kLayout1Rows);
  EXPECT_EQ(after.substr(0, before.size()), before);
}

// A kv318ctl that knows layout 1 only, meeting a store of layout 2, refuses it by the check this
// program runs (told here it knows layout 1), naming both layouts and what to do.
TEST_F(HistoryTest, AnEarlierKv318ctlMeetingALayout2StoreRefusesIt) {
  Open().reset();  // made at layout 2
  std::string error;
  {
    LocalStore old(path_, "old", ProcessIdentity::Current(), 1);
    EXPECT_FALSE(old.Open(error));
    EXPECT_FALSE(old.refused());  // not unsafe, nor foreign: of a later kv318ctl
  }
  EXPECT_EQ(error, path_.toStdString() +
                       ": the history there has layout 2, newer than this kv318ctl knows (1): use "
                       "a newer kv318ctl");
  EXPECT_EQ(RowsOnDisk(path_, "PRAGMA user_version"), "2");
}

// The writer takes the records in the order they were given, and a stop writes what is still
// queued: each record begun and ended back to back at the same instant is there, ended, in its
// place (an end taken before its beginning would make the beginning fail).
TEST_F(HistoryTest, TheWriterKeepsTheOrderAndAStopWritesWhatIsQueued) {
  constexpr int kRecords = 40;
  std::vector<std::string> ids;
  auto history = Open();
  ASSERT_NE(history, nullptr);
  for (int i = 0; i < kRecords; ++i) {
    HistoryRecord record = Begun(QString("0x%1").arg(i, 8, 16, QChar('0')).toStdString());
    record.ok = true;
    ids.push_back(history->Begin(record));
    history->Finish(ids.back(), record);
  }
  history->Stop();
  EXPECT_EQ(history->LocalError(), "");
  EXPECT_FALSE(history->Flush(std::chrono::seconds(1)));  // nothing is taken after the stop

  const auto records = ReadAll(*Open());
  ASSERT_EQ(records.size(), std::size_t(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    EXPECT_EQ(records[i].id, ids[i]) << i;
    EXPECT_EQ(records[i].state, HistoryState::kCompleted) << i;
    EXPECT_TRUE(records[i].ok) << i;
  }
}

// A server that takes the connection and never answers holds neither the caller nor the stop:
// Begin and Finish return at once; the beginning is on disk while the writer waits for the
// server; the stop ends once the connection's time-out has, with the end written. The record
// then waits for the server, and why is said.
TEST_F(HistoryTest, AServerThatNeverAnswersHoldsNeitherTheCallerNorTheStop) {
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) GTEST_SKIP() << "no Qt PostgreSQL driver";
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  HistorySettings settings;
  settings.local_path = path_;
  settings.station = "line-3";
  // The writer waits 2 s for the connection; the stop waits 300 ms for what is queued.
  settings.database_url = silent.Url("connect_timeout=2&sslmode=disable");
  settings.stop_wait = std::chrono::milliseconds(300);
  std::string error;
  auto history = History::Open(settings, error);
  ASSERT_NE(history, nullptr) << error;

  QElapsedTimer timer;
  timer.start();
  const std::string id = history->Begin(Begun("0x00000011"));
  EXPECT_EQ(StatesOnDisk(path_, "running"), "running");
  // The end comes once the call on the server is on (bounded: the connection takes 2 s).
  QElapsedTimer waited;
  waited.start();
  while (!history->Sending() && waited.elapsed() < 10000) QThread::msleep(1);
  ASSERT_TRUE(history->Sending());
  HistoryRecord ended = Begun("0x00000011");
  ended.ok = true;
  history->Finish(id, ended);
  EXPECT_EQ(history->LocalError(), "");
  EXPECT_EQ(history->ServerError(), "");  // not known yet
  EXPECT_LT(timer.elapsed(), 1000);       // coarse: the sender is held for 2 s
  EXPECT_FALSE(history->Flush(std::chrono::milliseconds(100)));
  // The end is on disk while the call on the server still waits.
  EXPECT_TRUE(history->Sending());
  EXPECT_EQ(StatesOnDisk(path_, "completed"), "completed");
  EXPECT_EQ(history->Waiting(), 1);

  timer.restart();
  history->Stop();
  EXPECT_LT(timer.elapsed(), 10000);  // coarse: its bound is the connection's 2 s
  EXPECT_NE(history->ServerError().find(silent.Name() + ": cannot connect: "), std::string::npos)
      << history->ServerError();
  EXPECT_EQ(history->LocalError(), "");
  EXPECT_EQ(history->Waiting(), 1);
  const auto records = ReadAll(*Open());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, id);
  EXPECT_EQ(records[0].state, HistoryState::kCompleted);
  EXPECT_TRUE(records[0].ok);
}

// kv318ctl history sync on a server that never answers ends within its connect_timeout, says
// why, and the record waits.
TEST_F(HistoryTest, Kv318ctlEndsWithinItsBoundOnAServerThatNeverAnswers) {
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) GTEST_SKIP() << "no Qt PostgreSQL driver";
  SilentServer silent;
  ASSERT_TRUE(silent.listening());
  {
    auto history = Open();
    ASSERT_NE(history, nullptr);
    history->Finish(history->Begin(Begun("0x00000011")), Begun("0x00000011"));
  }
  QProcess ctl;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_DATA_HOME", dir_.filePath("data"));
  environment.insert("KV318_DATABASE",
                     QString::fromStdString(silent.Url("connect_timeout=2&sslmode=disable")));
  ctl.setProcessEnvironment(environment);
  QElapsedTimer timer;
  timer.start();
  ctl.start(KV318CTL_BIN, {"history", "sync"});
  ASSERT_TRUE(ctl.waitForFinished(60000));
  // Its bound is 2 s; the rest is room for a loaded machine.
  EXPECT_LT(timer.elapsed(), 2000 + 8000);
  EXPECT_EQ(ctl.exitCode(), 1);
  const std::string out = ctl.readAllStandardOutput().toStdString();
  const std::string err = ctl.readAllStandardError().toStdString();
  EXPECT_EQ(out, "sent 0 record(s) to " + silent.Name() + "; 1 wait\n");
  EXPECT_NE(err.find("kv318ctl: history: " + silent.Name() + ": cannot connect: "),
            std::string::npos)
      << err;
}

// A store is never opened through a link planted at its name or at a file SQLite keeps beside
// it, nor in a folder that another user could write (or owns): refused, naming it, with nothing
// written where the link points.
TEST_F(HistoryTest, AStoreInAPlaceAnotherUserControlsIsRefused) {
  const QString folder = dir_.filePath("data/kv318");
  const QString target = dir_.filePath("elsewhere.sqlite");
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string named;  // what the message names
  };
  const std::vector<Case> cases = {
      {"a link at the store's name",
       [&] {
         ASSERT_EQ(::symlink(target.toLocal8Bit().constData(), path_.toLocal8Bit().constData()), 0);
       },
       path_.toStdString()},
      {"a link at its write-ahead log",
       [&] {
         ASSERT_EQ(::symlink(target.toLocal8Bit().constData(),
                             (path_ + "-wal").toLocal8Bit().constData()),
                   0);
       },
       (path_ + "-wal").toStdString()},
      {"a link at its journal",
       [&] {
         ASSERT_EQ(::symlink(target.toLocal8Bit().constData(),
                             (path_ + "-journal").toLocal8Bit().constData()),
                   0);
       },
       (path_ + "-journal").toStdString()},
      {"its folder writable by everyone",
       [&] { ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0777), 0); },
       folder.toStdString()},
      {"its folder writable by the group",
       [&] { ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0770), 0); },
       folder.toStdString()},
      {"the folder that holds it writable by everyone",
       [&] { ASSERT_EQ(::chmod(dir_.filePath("data").toLocal8Bit().constData(), 0777), 0); },
       dir_.filePath("data").toStdString()},
      {"its folder a link",
       [&] {
         ASSERT_TRUE(QDir().mkpath(dir_.filePath("other")));
         ASSERT_TRUE(QDir(folder).removeRecursively());
         ASSERT_EQ(::symlink(dir_.filePath("other").toLocal8Bit().constData(),
                             folder.toLocal8Bit().constData()),
                   0);
       },
       folder.toStdString()},
  };
  for (const Case& one : cases) {
    SCOPED_TRACE(one.what);
    QDir(dir_.filePath("data")).removeRecursively();
    QFile::remove(target);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 0755), 0);
    one.plant();
    const std::string error = RefusedAt(path_);
    EXPECT_NE(error.find(one.named + ": "), std::string::npos) << error;
    EXPECT_FALSE(QFileInfo::exists(target));
    ::chmod(dir_.filePath("data").toLocal8Bit().constData(), 0755);
  }

  // The sticky bit keeps other users from renaming what is in the folder: such a folder serves.
  QDir(dir_.filePath("data")).removeRecursively();
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(::chmod(folder.toLocal8Bit().constData(), 01777), 0);
  EXPECT_NE(Open(), nullptr);
}

// A folder owned by another user (as root, one chowned to nobody) is refused too.
TEST_F(HistoryTest, AStoreInAFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const QString folder = dir_.filePath("data/kv318");
  ASSERT_TRUE(QDir().mkpath(folder));
  ASSERT_EQ(::chown(folder.toLocal8Bit().constData(), 65534, 65534), 0);
  const std::string error = RefusedAt(path_);
  EXPECT_NE(error.find(folder.toStdString() + ": owned by another user"), std::string::npos)
      << error;
  EXPECT_FALSE(QFileInfo::exists(path_));
}

// A store that says it has this program's layout but has not its table of records (another
// program's file, or one whose table lost a column) would take no record: refused, naming it,
// and left as it was.
TEST_F(HistoryTest, AStoreOfAnotherShapeIsRefused) {
  const std::vector<std::pair<std::string, std::vector<QString>>> cases = {
      {"a foreign table", {"CREATE TABLE things (a INTEGER)", "PRAGMA user_version=1"}},
      {"a column missing",
       {"CREATE TABLE records (id TEXT PRIMARY KEY, state TEXT, started_ms INTEGER)",
        "PRAGMA user_version=1"}},
      {"tables of another program, no layout", {"CREATE TABLE records (x TEXT)"}},
  };
  int n = 0;
  for (const auto& [what, statements] : cases) {
    SCOPED_TRACE(what);
    const QString path = dir_.filePath(QString("shape-%1/kv318/history.sqlite").arg(++n));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    {
      QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "shape");
      db.setDatabaseName(path);
      ASSERT_TRUE(db.open());
      for (const QString& statement : statements) {
        ASSERT_TRUE(QSqlQuery(db).exec(statement)) << statement.toStdString();
      }
      db.close();
    }
    QSqlDatabase::removeDatabase("shape");
    const std::string error = RefusedAt(path);
    EXPECT_NE(error.find(path.toStdString() + ": not a kv318ctl history"), std::string::npos)
        << error;
  }
}

// What a server says goes to terminals, logs and reports with its control characters escaped:
// a fake server answers the connection with an error whose text holds escape sequences.
TEST_F(HistoryTest, AServersErrorTextComesEscaped) {
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) GTEST_SKIP() << "no Qt PostgreSQL driver";
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  // The server's side: reads the startup message, answers with an ErrorResponse, hangs up.
  std::thread server([listener] {
    for (;;) {  // until the test closes it: libpq may come more than once
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) return;
      char startup[1024];
      if (::recv(peer, startup, sizeof startup, 0) > 0) {
        std::string fields = std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C28000" + '\0' +
                             "Mno entry\x1b[2J\x1b]0;owned\x07\r\nkv318ctl: fine" + '\0' + '\0';
        std::string message = "E";
        const std::uint32_t size = htonl(std::uint32_t(4 + fields.size()));
        message.append(reinterpret_cast<const char*>(&size), 4);
        message += fields;
        (void)!::send(peer, message.data(), message.size(), MSG_NOSIGNAL);
      }
      ::close(peer);
    }
  });
  HistorySettings settings;
  settings.local_path = path_;
  settings.database_url =
      "postgresql://kv318:pw@127.0.0.1:" + std::to_string(port) + "/h?sslmode=disable";
  std::string error;
  auto history = History::Open(settings, error);
  ASSERT_NE(history, nullptr) << error;
  history->Begin(Begun("0x00000011"));
  const SyncOutcome outcome = history->Sync();
  history->Stop();
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  server.join();
  EXPECT_FALSE(outcome.reached);
  // (The driver's line ends are already "; " on one line.)
  EXPECT_NE(outcome.error.find("FATAL: no entry\\x1b[2J\\x1b]0;owned\\x07"), std::string::npos)
      << outcome.error;
  for (const std::string& text : {outcome.error, history->ServerError()}) {
    EXPECT_EQ(text.find_first_of(std::string("\x1b\x07\r\n", 4)), std::string::npos) << text;
  }
}

// Once kv318ctl has started, other users' ps no longer shows a password of its command line, in
// whatever form the connection would take it.
TEST_F(HistoryTest, APasswordLeavesTheCommandLineOfARunningKv318ctl) {
  const std::vector<std::string> urls = {
      "postgresql://kv318:Hunter2@127.0.0.1:1/h",
      "postgresql://kv318@127.0.0.1:1/h?pass%77ord=Hunter2",
      "postgresql://kv318@127.0.0.1:1/h?sslmode=disable&%70assword=Hunter2",
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    QProcess ctl;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", dir_.filePath("data"));
    environment.insert("KV318_VIRTUAL_DEVICE", dir_.filePath("no-server.sock"));
    ctl.setProcessEnvironment(environment);
    // A command that waits (for units that never come) stays up to be looked at.
    ctl.start(KV318CTL_BIN, {"--database", QString::fromStdString(url), "list", "--wait", "30"});
    ASSERT_TRUE(ctl.waitForStarted(10000));
    const QString cmdline = QString("/proc/%1/cmdline").arg(ctl.processId());
    QByteArray seen;
    QElapsedTimer waited;
    waited.start();
    // Until it is masked (it is, once kv318ctl has parsed its arguments), or 10 s.
    do {
      QThread::msleep(20);
      QFile file(cmdline);
      if (file.open(QIODevice::ReadOnly)) seen = file.readAll();
    } while (seen.contains("Hunter2") && waited.elapsed() < 10000);
    ctl.kill();
    ctl.waitForFinished(10000);
    EXPECT_TRUE(seen.contains("127.0.0.1:1/h")) << seen.toStdString();
    EXPECT_FALSE(seen.contains("Hunter2")) << seen.toStdString();
  }
}

TEST(HistoryPath, XdgDataHomeWhenAbsoluteElseTheHomeFolder) {
  const QByteArray saved_data = qgetenv("XDG_DATA_HOME");
  const QByteArray saved_home = qgetenv("HOME");
  qputenv("HOME", "/home/operator");
  qputenv("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(DefaultHistoryPath(), "/srv/data/kv318/history.sqlite");
  qputenv("XDG_DATA_HOME", "relative/data");
  EXPECT_EQ(DefaultHistoryPath(), "/home/operator/.local/share/kv318/history.sqlite");
  qunsetenv("XDG_DATA_HOME");
  EXPECT_EQ(DefaultHistoryPath(), "/home/operator/.local/share/kv318/history.sqlite");
  qputenv("HOME", saved_home);
  if (saved_data.isNull()) {
    qunsetenv("XDG_DATA_HOME");
  } else {
    qputenv("XDG_DATA_HOME", saved_data);
  }
}

TEST(HistoryLines, APersonReadsOneLinePerRecord) {
  HistoryRecord record = Begun("0x00000011");
  record.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.station = "line-3";
  record.started_ms = kNewYear + 1500;
  record.image_sha256 = "3fa2b1c40d9e" + std::string(52, '0');
  EXPECT_EQ(HistoryLine(record),
            "2025-01-01 00:00:01 0x00000011 update running on line-3; application 1 -> ?; "
            "image 3fa2b1c40d9e");
  record.state = HistoryState::kCompleted;
  record.ended_ms = kNewYear + 8000;
  record.ms = 6460;
  record.error = "write of page 57 failed";
  record.after = {FirmwareKind::kBootloader, 3};
  EXPECT_EQ(HistoryLine(record),
            "2025-01-01 00:00:01 0x00000011 update failed in 6.5 s on line-3: write of page 57 "
            "failed; application 1 -> bootloader 3; image 3fa2b1c40d9e");
  record = Begun("/dev/hidraw3", "settings-load");
  record.station = "line-3";
  record.started_ms = kNewYear;
  record.image_sha256.clear();
  record.settings_sha256 = std::string(64, 'b');
  record.state = HistoryState::kCompleted;
  record.ok = true;
  record.ended_ms = kNewYear + 120;
  record.ms = 120;
  record.after = record.before;
  EXPECT_EQ(HistoryLine(record),
            "2025-01-01 00:00:00 /dev/hidraw3 settings-load ok in 0.1 s on line-3; application 1 "
            "-> application 1; settings bbbbbbbbbbbb");
  // Where the unit was: its slot, and its port when that says more; the package flashed.
  record = Begun("0x00000033", "station");
  record.station = "line-3";
  record.started_ms = kNewYear;
  record.state = HistoryState::kCompleted;
  record.ok = true;
  record.ended_ms = kNewYear + 7000;
  record.ms = 7000;
  record.after = {FirmwareKind::kApplication, 7};
  record.image_sha256 = "3fa2b1c40d9e" + std::string(52, '0');
  testing::InSlotFromPackage(record);
  record.payload_sha256 = "9d3e0c1b2a4f" + std::string(52, '1');
  EXPECT_EQ(HistoryLine(record),
            "2025-01-01 00:00:00 0x00000033 station ok in 7.0 s on line-3 slot A3 (port 1-2.3); "
            "application 1 -> application 7; image 3fa2b1c40d9e; package 7 key 0123456789abcdef "
            "payload 9d3e0c1b2a4f, downgraded from 9");
  record.port = "A3";  // no slot named: the port is the slot
  record.package_version.reset();
  record.downgraded_from.reset();
  EXPECT_EQ(HistoryLine(record),
            "2025-01-01 00:00:00 0x00000033 station ok in 7.0 s on line-3 slot A3; application 1 "
            "-> application 7; image 3fa2b1c40d9e");
}

TEST(HistoryLines, JsonCarriesTheResultAndTheRecord) {
  HistoryRecord record = Begun("0x00000011");
  record.id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  record.station = "line-3";
  record.started_ms = kNewYear + 1500;
  record.state = HistoryState::kCompleted;
  record.ended_ms = kNewYear + 8000;
  record.ms = 6450;
  record.ok = true;
  record.after = {FirmwareKind::kApplication, 2};
  record.tool_version = "1.0.0";
  EXPECT_EQ(HistoryEvent(record).toStdString(),
            R"({"after":{"firmware":"application","version":2},)"
            R"("before":{"firmware":"application","version":1},)"
            R"("ended":"2025-01-01T00:00:08.000Z","event":"history",)"
            R"("id":"0f8fad5b-d9cb-469f-a165-70867728950e","image_sha256":")" +
                std::string(64, 'a') +
                R"(","ms":6450,"ok":true,"operation":"update","port":"","settings_sha256":"",)"
                R"("slot":"","started":"2025-01-01T00:00:01.500Z","state":"completed",)"
                R"("station":"line-3","tool_version":"1.0.0","unit":"0x00000011"})");
  record.state = HistoryState::kRunning;
  record.ok = false;
  record.ended_ms.reset();
  const std::string running = HistoryEvent(record).toStdString();
  EXPECT_NE(running.find(R"("error":"still running")"), std::string::npos) << running;
  EXPECT_EQ(running.find("ended"), std::string::npos) << running;
  // Its slot and port, and the package flashed over a newer version, as a result event has it.
  testing::InSlotFromPackage(record);
  const std::string package = HistoryEvent(record).toStdString();
  for (const std::string& member : {std::string(R"("slot":"A3")"), std::string(R"("port":"1-2.3")"),
                                    std::string(R"("package_version":7,)"),
                                    std::string(R"("package_key_id":"0123456789abcdef")"),
                                    R"("payload_sha256":")" + std::string(64, 'e') + "\"",
                                    std::string(R"("downgraded_from":9)")}) {
    EXPECT_NE(package.find(member), std::string::npos) << member << " in " << package;
  }
  record.package_version.reset();
  record.downgraded_from.reset();
  EXPECT_EQ(HistoryEvent(record).toStdString().find("package"), std::string::npos);
}

}  // namespace
}  // namespace kv318::cli

namespace {

// The other process of a test: begins a record and waits to be killed; or writes records.
int Other(int argc, char** argv) {
  using namespace kv318::cli;
  const std::string mode = argv[1];
  auto history = OpenAt(QString::fromLocal8Bit(argv[2]));
  if (history == nullptr) return 1;
  if (mode == "--begin-and-wait") {
    history->Begin(Begun("0x00000011"));
    std::cout << "begun" << std::endl;
    for (;;) ::pause();
  }
  const int count = argc > 3 ? std::atoi(argv[3]) : 0;
  for (int i = 0; i < count; ++i) {
    HistoryRecord record = Begun("0x00000088");
    record.ok = true;
    history->Finish(history->Begin(record), record);
  }
  history->Stop();
  if (!history->LocalError().empty()) {
    std::cerr << history->LocalError() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The lines for a person are in local time: these tests read them in UTC.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  kv318::testing::EnsureApplication("cli_history_tests");
  if (argc >= 3 &&
      (std::string(argv[1]) == "--begin-and-wait" || std::string(argv[1]) == "--write")) {
    return Other(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
