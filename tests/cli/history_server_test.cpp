// The shared unit history on a real PostgreSQL server, started by the test in a temporary folder
// (one server for the whole program: it is run as one test). Records go to it; the server is
// stopped in the middle and records wait in the local store; once it is back they arrive, each
// once and in its final state.
#include "cli/history_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QUuid>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/history.h"
#include "tests/cli/sample_record.h"
#include "tests/support/postgres_server.h"
#include "tests/support/sqlite_script.h"

namespace kv318::cli {
namespace {

using kv318::testing::PostgresServer;

// Far beyond what writing and sending a few records takes, even with the server's bounds.
constexpr std::chrono::seconds kFlushBound{60};

// The server and the local store that the kv318ctl of layout 1 left: see its README.
const std::string kHistoryData = KV318_HISTORY_DATA;

// Every column of layout 1, a row a line in the order of the ids: what the move to layout 2
// leaves as it was.
const std::string kLayout1Rows =
    "SELECT id, state, started, ended, ms, station, unit, operation, image_sha256, settings_sha256,"
    " firmware_before, version_before, firmware_after, version_after, ok, error, tool_version,"
    " received, updated FROM kv318_history ORDER BY id";

HistoryRecord Update(const std::string& unit) {
  HistoryRecord record;
  record.unit = unit;
  record.operation = "update";
  record.image_sha256 = std::string(64, 'c');
  record.before = {FirmwareKind::kApplication, 1};
  record.after = {FirmwareKind::kApplication, 2};
  record.ok = true;
  record.ms = 5000;
  return record;
}

class HistoryServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = new std::string(PostgresServer::Missing());
    if (missing_->empty()) server_ = new PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete missing_;
  }

  void SetUp() override {
    if (!missing_->empty()) GTEST_SKIP() << *missing_;
    ASSERT_TRUE(dir_.isValid());
    std::string error;
    if (!server_->running()) {
      ASSERT_TRUE(server_->Start(error)) << error;
    }
  }

  std::unique_ptr<History> Open(const std::string& url, const QString& local = "history.sqlite") {
    HistorySettings settings;
    settings.local_path = dir_.filePath(local);
    settings.database_url = url;
    settings.station = "line-3";
    std::string error;
    auto history = History::Open(settings, error);
    EXPECT_NE(history, nullptr) << error;
    return history;
  }

  static std::string Sql(const std::string& sql) {
    std::string output;
    std::string error;
    EXPECT_TRUE(server_->Sql(sql, output, error)) << error;
    return output;
  }

  // The server's rows: "id|state|ok" a line, oldest first.
  static std::string Rows() {
    return Sql("SELECT id, state, ok FROM kv318_history ORDER BY started, id");
  }

  static DatabaseUrl Url() {
    std::string error;
    const std::optional<DatabaseUrl> url = ParseDatabaseUrl(server_->Url(), error);
    EXPECT_TRUE(url.has_value()) << error;
    return url.value_or(DatabaseUrl{});
  }

  // The database as the kv318ctl of layout 1 left it (tests/data/history), instead of what it held.
  static void LoadLayout1() {
    Sql("DROP TABLE IF EXISTS kv318_history, kv318_schema CASCADE");
    std::string output;
    std::string error;
    ASSERT_TRUE(server_->SqlFile(kHistoryData + "/history-v1.pgdump.sql", output, error)) << error;
    ASSERT_EQ(Sql("SELECT version FROM kv318_schema"), "1");
  }

  static void ExpectNoPassword(const std::string& text) {
    EXPECT_EQ(text.find(server_->password()), std::string::npos) << text;
    EXPECT_EQ(text.find("p@ss"), std::string::npos) << text;
  }

  static std::string* missing_;
  static PostgresServer* server_;
  QTemporaryDir dir_;
};

std::string* HistoryServer::missing_ = nullptr;
PostgresServer* HistoryServer::server_ = nullptr;

TEST_F(HistoryServer, RecordsWaitWhileTheServerIsDownAndArriveOnceWhenItIsBack) {
  Sql("DROP TABLE IF EXISTS kv318_history, kv318_schema CASCADE");
  auto history = Open(server_->Url());
  ASSERT_NE(history, nullptr);
  const std::string first = history->Begin(Update("0x00000011"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(Rows(), first + "|running|f");
  history->Finish(first, Update("0x00000011"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(Rows(), first + "|completed|t");
  const std::string second = history->Begin(Update("0x00000022"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->Waiting(), 0);

  // The server goes away in the middle of the second unit's operation.
  std::string error;
  ASSERT_TRUE(server_->Stop(error)) << error;
  HistoryRecord failed = Update("0x00000022");
  failed.ok = false;
  failed.error = "write of page 57 failed";
  history->Finish(second, failed);
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->Waiting(), 1);
  const std::string why = history->ServerError();
  EXPECT_NE(why.find("postgresql://kv318@127.0.0.1:" + std::to_string(server_->port())),
            std::string::npos)
      << why;
  ExpectNoPassword(why);
  // Back already, but this command does not try it again: its records wait for the next.
  ASSERT_TRUE(server_->Start(error)) << error;
  const std::string third = history->Begin(Update("0x00000033"));
  history->Finish(third, Update("0x00000033"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->LocalError(), "");
  EXPECT_EQ(history->Waiting(), 2);
  EXPECT_EQ(Rows(), first + "|completed|t\n" + second + "|running|f");
  history.reset();

  // The next command sends what waits.
  history = Open(server_->Url());
  const SyncOutcome sync = history->Sync();
  EXPECT_TRUE(sync.reached) << sync.error;
  EXPECT_EQ(sync.sent, 2);
  EXPECT_EQ(sync.waiting, 0);
  EXPECT_EQ(Sql("SELECT count(*), count(DISTINCT id) FROM kv318_history"), "3|3");
  EXPECT_EQ(Sql("SELECT unit, state, ok, error, ms, station, operation, image_sha256 = repeat('c', "
                "64), firmware_before, version_before, firmware_after, version_after, "
                "tool_version FROM kv318_history ORDER BY unit"),
            "0x00000011|completed|t||5000|line-3|update|t|application|1|application|2|" +
                std::string(KV318_PROJECT_VERSION) +
                "\n0x00000022|completed|f|write of page 57 failed|5000|line-3|update|t|"
                "application|1|application|2|" +
                KV318_PROJECT_VERSION +
                "\n0x00000033|completed|t||5000|line-3|update|t|"
                "application|1|application|2|" +
                KV318_PROJECT_VERSION);
  // The times as the local store has them, to the millisecond.
  std::string read_error;
  const auto local = history->Read({}, read_error);
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(Sql("SELECT round(extract(epoch FROM started) * 1000), round(extract(epoch FROM "
                "ended) * 1000) FROM kv318_history WHERE id = '" +
                local[0].id + "'"),
            std::to_string(local[0].started_ms) + "|" + std::to_string(*local[0].ended_ms));

  // A late copy of the first record's beginning changes nothing there: a record only moves on.
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "late");
    db.setDatabaseName(dir_.filePath("history.sqlite"));
    ASSERT_TRUE(db.open());
    QSqlQuery late(db);
    late.prepare("UPDATE records SET state = 'running', sent_state = '' WHERE id = :id");
    late.bindValue(":id", QString::fromStdString(first));
    ASSERT_TRUE(late.exec());
  }
  QSqlDatabase::removeDatabase("late");
  EXPECT_EQ(history->Sync().sent, 1);
  EXPECT_EQ(
      Sql("SELECT state, ok, ended IS NOT NULL FROM kv318_history WHERE id = '" + first + "'"),
      "completed|t|t");
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history"), "3");
  EXPECT_EQ(history->ServerError(), "");
}

TEST_F(HistoryServer, TheServersUnixSocketServesToo) {
  auto history = Open(server_->SocketUrl());
  ASSERT_NE(history, nullptr);
  const std::string id = history->Begin(Update("0x00000044"));
  history->Finish(id, Update("0x00000044"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->Waiting(), 0);
  EXPECT_EQ(history->ServerError(), "");
  EXPECT_EQ(Sql("SELECT state FROM kv318_history WHERE id = '" + id + "'"), "completed");
}

TEST_F(HistoryServer, AWrongPasswordOrANewerLayoutIsRefusedAndRecordsWait) {
  // The layout is there (the first use makes it).
  auto history = Open(server_->Url());
  ASSERT_NE(history, nullptr);
  EXPECT_TRUE(history->Sync().reached);
  history.reset();

  std::string url = server_->Url();
  const std::string wrong = "Wr0ngPassw0rd";
  url.replace(url.find(':', 14) + 1, url.find('@') - url.find(':', 14) - 1, wrong);
  history = Open(url, "wrong.sqlite");
  history->Begin(Update("0x00000055"));
  const SyncOutcome refused = history->Sync();
  EXPECT_FALSE(refused.reached);
  EXPECT_EQ(refused.waiting, 1);
  EXPECT_NE(refused.error.find("cannot connect"), std::string::npos) << refused.error;
  EXPECT_EQ(refused.error.find(wrong), std::string::npos) << refused.error;
  EXPECT_EQ(history->ServerError(), refused.error);

  Sql("UPDATE kv318_schema SET version = 99");
  history = Open(server_->Url(), "newer.sqlite");
  history->Begin(Update("0x00000066"));
  const SyncOutcome newer = history->Sync();
  Sql("UPDATE kv318_schema SET version = " + std::to_string(kServerSchemaVersion));
  EXPECT_FALSE(newer.reached);
  EXPECT_EQ(newer.waiting, 1);
  EXPECT_NE(newer.error.find("layout 99, newer than this kv318ctl knows (2)"), std::string::npos)
      << newer.error;
  ExpectNoPassword(newer.error);
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history WHERE unit IN ('0x00000055', '0x00000066')"),
            "0");
}

// A table locked against writes by another connection holds the writer no longer than the lock's
// bound, and the caller not at all: the record waits, with the server's reason; once the lock is
// gone, the stop sends it.
TEST_F(HistoryServer, ATableLockedByAnotherConnectionHoldsTheWriterOnlyUpToItsBound) {
  {
    auto made = Open(server_->Url(), "layout.sqlite");  // the layout is there
    ASSERT_NE(made, nullptr);
    ASSERT_TRUE(made->Sync().reached);
  }
  std::string error;
  const std::optional<DatabaseUrl> url = ParseDatabaseUrl(server_->Url(), error);
  ASSERT_TRUE(url.has_value()) << error;
  {
    QSqlDatabase locker = QSqlDatabase::addDatabase("QPSQL", "locker");
    locker.setHostName(QString::fromStdString(url->host));
    locker.setPort(url->port);
    locker.setDatabaseName(QString::fromStdString(url->dbname));
    locker.setUserName(QString::fromStdString(url->user));
    locker.setPassword(QString::fromStdString(url->password));
    ASSERT_TRUE(locker.open()) << locker.lastError().text().toStdString();
    ASSERT_TRUE(locker.transaction());
    QSqlQuery lock(locker);
    ASSERT_TRUE(lock.exec("LOCK TABLE kv318_history IN EXCLUSIVE MODE"))
        << lock.lastError().text().toStdString();

    auto history = Open(server_->Url());
    ASSERT_NE(history, nullptr);
    QElapsedTimer timer;
    timer.start();
    const std::string id = history->Begin(Update("0x00000088"));
    history->Finish(id, Update("0x00000088"));
    EXPECT_LT(timer.elapsed(), kServerLockBound.count());
    timer.restart();
    ASSERT_TRUE(history->Flush(kFlushBound));
    // Coarse: the lock's bound, and room for a loaded machine.
    EXPECT_LT(timer.elapsed(), kServerLockBound.count() + 8000);
    EXPECT_EQ(history->Waiting(), 1);
    EXPECT_NE(history->ServerError().find("lock timeout"), std::string::npos)
        << history->ServerError();
    ExpectNoPassword(history->ServerError());
    EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history WHERE unit = '0x00000088'"), "0");

    lock.finish();
    locker.rollback();
    locker.close();
    history->RequestSync();
    history->Stop();
    EXPECT_EQ(history->ServerError(), "");
    EXPECT_EQ(history->Waiting(), 0);
    EXPECT_EQ(Sql("SELECT state, ok FROM kv318_history WHERE id = '" + id + "'"), "completed|t");
  }
  QSqlDatabase::removeDatabase("locker");
}

// A server that stops answering in the middle of a call (its backend stopped: the kernel still
// takes the bytes, so no time-out of the server's or of TCP ends the call) is cut: by the
// caller's next word once the call has outlasted its bound, while the caller waits for a Sync(),
// or by the stop past its own. The record then waits in the local store.
TEST_F(HistoryServer, ACallOnAServerThatStoppedAnsweringIsCut) {
  enum class Cut { kByTheCallersWord, kWhileSyncWaits, kAtTheStop };
  for (const Cut cut : {Cut::kByTheCallersWord, Cut::kWhileSyncWaits, Cut::kAtTheStop}) {
    SCOPED_TRACE(int(cut));
    const bool at_stop = cut == Cut::kAtTheStop;
    HistorySettings settings;
    settings.local_path = dir_.filePath(QString("cut-%1.sqlite").arg(int(cut)));
    settings.database_url = server_->Url();
    settings.station = "line-3";
    settings.stop_wait = std::chrono::milliseconds(500);
    settings.call_bound = at_stop ? std::chrono::milliseconds(60000)  // the stop's to cut
                                  : std::chrono::milliseconds(300);
    std::string error;
    auto history = History::Open(settings, error);
    ASSERT_NE(history, nullptr) << error;
    history->Finish(history->Begin(Update("0x000000A1")), Update("0x000000A1"));
    ASSERT_TRUE(history->Flush(kFlushBound));
    ASSERT_EQ(history->Waiting(), 0) << history->ServerError();
    const std::string backend =
        Sql("SELECT pid FROM pg_stat_activity WHERE application_name = 'kv318ctl'");
    ASSERT_FALSE(backend.empty());
    ASSERT_EQ(backend.find('\n'), std::string::npos) << backend;
    const pid_t pid = pid_t(std::stol(backend));
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    history->Begin(Update("0x000000A2"));
    QElapsedTimer timer;
    timer.start();
    if (at_stop) {
      history->Stop();
    } else if (cut == Cut::kWhileSyncWaits) {
      const SyncOutcome outcome = history->Sync();
      EXPECT_FALSE(outcome.reached);
      EXPECT_EQ(outcome.waiting, 1);
    } else {
      std::optional<ServerChange> change;
      while (!change && timer.elapsed() < 20000) {
        QThread::msleep(10);
        change = history->ServerChanged();
      }
      ASSERT_TRUE(change.has_value());
      EXPECT_FALSE(change->reached);
    }
    // Coarse: its bound is 300 or 500 ms.
    EXPECT_LT(timer.elapsed(), 10000);
    ::kill(pid, SIGCONT);
    history->Stop();
    EXPECT_NE(history->ServerError(), "");
    ExpectNoPassword(history->ServerError());
    EXPECT_EQ(history->Waiting(), 1);
    std::string read_error;
    EXPECT_EQ(history->Read({}, read_error).size(), 0u);  // closed: nothing is read after a stop
    HistorySettings local;
    local.local_path = settings.local_path;
    auto store = History::Open(local, error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->Read({}, read_error).size(), 2u) << read_error;
    EXPECT_EQ(store->Waiting(), 1);
  }
}

// The server going away is told once, however many records then wait, and its coming back once,
// when the records that waited went to it.
TEST_F(HistoryServer, TheServerGoingAwayAndComingBackIsToldOnceEach) {
  auto history = Open(server_->Url());
  ASSERT_NE(history, nullptr);
  // The sender's notice (the station posts it to its loop) comes with each change, and only then.
  std::atomic<int> notices{0};
  history->SetServerNotice([&notices] { ++notices; });
  history->Finish(history->Begin(Update("0x00000091")), Update("0x00000091"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->ServerChanged(), std::nullopt);

  std::string error;
  ASSERT_TRUE(server_->Stop(error)) << error;
  history->Begin(Update("0x00000092"));
  ASSERT_TRUE(history->Flush(kFlushBound));
  const std::optional<ServerChange> gone = history->ServerChanged();
  ASSERT_TRUE(gone.has_value());
  EXPECT_FALSE(gone->reached);
  EXPECT_EQ(gone->error, history->ServerError());
  EXPECT_NE(gone->error.find("postgresql://kv318@127.0.0.1:"), std::string::npos) << gone->error;
  ExpectNoPassword(gone->error);
  EXPECT_EQ(gone->waiting, 1);
  EXPECT_EQ(notices, 1);
  history->Begin(Update("0x00000093"));
  history->RequestSync();  // the station's resend, with the server still away
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->Waiting(), 2);
  EXPECT_EQ(history->ServerChanged(), std::nullopt);

  ASSERT_TRUE(server_->Start(error)) << error;
  history->RequestSync();
  ASSERT_TRUE(history->Flush(kFlushBound));
  const std::optional<ServerChange> back = history->ServerChanged();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->reached);
  EXPECT_EQ(back->error, "");
  EXPECT_EQ(back->waiting, 0);
  EXPECT_EQ(history->ServerChanged(), std::nullopt);
  EXPECT_EQ(notices, 2);
  history->SetServerNotice({});
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history WHERE unit IN ('0x00000092', '0x00000093')"),
            "2");
}

// A server of layout 1, holding what the kv318ctl of that layout sent (running, completed ok and
// failed, interrupted), is brought to layout 2 by the first kv318ctl that meets it, once: every
// record as it was, with an empty slot, port and package, and the yield views. The station's local
// store of layout 1, two of whose records wait for the server, is brought forward too and sends
// them; a new record carries its slot, port and package there.
TEST_F(HistoryServer, ALayout1ServerAndStoreAreBroughtToLayout2OnceKeepingEveryRecord) {
  LoadLayout1();
  const std::string before = Sql(kLayout1Rows);
  ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 4) << before;  // five records
  {
    ServerLink link(Url(), "first");
    std::string error;
    ASSERT_TRUE(link.Connect(error)) << error;
    EXPECT_EQ(link.brought_from(), 1);
  }
  EXPECT_EQ(Sql(kLayout1Rows), before);
  EXPECT_EQ(Sql("SELECT version FROM kv318_schema"), "2");
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history WHERE slot = '' AND port = ''"
                " AND package_version IS NULL AND package_key_id = '' AND payload_sha256 = ''"
                " AND downgraded_from IS NULL"),
            "5");
  EXPECT_EQ(Sql("SELECT to_regclass('kv318_yield_daily') IS NOT NULL,"
                " to_regclass('kv318_yield_slot_daily') IS NOT NULL"),
            "t|t");
  // The next start finds layout 2: nothing is done again.
  {
    ServerLink link(Url(), "second");
    std::string error;
    ASSERT_TRUE(link.Connect(error)) << error;
    EXPECT_FALSE(link.brought_from().has_value());
  }
  EXPECT_EQ(Sql(kLayout1Rows), before);
  EXPECT_EQ(Sql("SELECT count(*), max(version) FROM kv318_schema"), "1|2");

  std::string error;
  ASSERT_TRUE(kv318::testing::RunSqliteScript(
      dir_.filePath("history.sqlite"),
      QString::fromStdString(kHistoryData) + "/history-v1.sqlite.sql", error))
      << error;
  auto history = Open(server_->Url());
  ASSERT_NE(history, nullptr);
  const SyncOutcome sync = history->Sync();
  EXPECT_TRUE(sync.reached) << sync.error;
  EXPECT_EQ(sync.sent, 2);
  EXPECT_EQ(sync.waiting, 0);
  // The end the server missed, and the record it never saw, as that kv318ctl wrote them.
  EXPECT_EQ(Sql("SELECT unit, state, ok, error, ms, round(extract(epoch FROM ended) * 1000), slot,"
                " package_version IS NULL FROM kv318_history"
                " WHERE unit IN ('0x00000104', '0x00000105') ORDER BY unit"),
            "0x00000104|completed|t||7900|1735722021600||t\n"
            "0x00000105|completed|f|page 12 differs|880|1735722023500||t");
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history"), "6");

  HistoryRecord fresh = Update("0x00000106");
  testing::InSlotFromPackage(fresh);
  history->Finish(history->Begin(fresh), fresh);
  ASSERT_TRUE(history->Flush(kFlushBound));
  EXPECT_EQ(history->Waiting(), 0) << history->ServerError();
  EXPECT_EQ(Sql("SELECT state, slot, port, package_version, package_key_id,"
                " payload_sha256 = repeat('e', 64), downgraded_from FROM kv318_history"
                " WHERE unit = '0x00000106'"),
            "completed|A3|1-2.3|7|0123456789abcdef|t|9");
}

// Two kv318ctl meeting a server of layout 1 at the same moment: both wait for the lock the layout
// is made under (held here until both wait), one brings the server to layout 2, the other finds
// it done. Done by both, the second would fail on columns that are there already.
TEST_F(HistoryServer, TwoKv318ctlMeetingALayout1ServerAtOnceBringItForwardOnce) {
  LoadLayout1();
  const std::string before = Sql(kLayout1Rows);
  const DatabaseUrl url = Url();
  bool both_waited = false;
  struct Client {
    bool connected = false;
    std::string error;
    std::optional<int> brought_from;
  };
  Client clients[2];
  {
    QSqlDatabase holder = QSqlDatabase::addDatabase("QPSQL", "holder");
    holder.setHostName(QString::fromStdString(url.host));
    holder.setPort(url.port);
    holder.setDatabaseName(QString::fromStdString(url.dbname));
    holder.setUserName(QString::fromStdString(url.user));
    holder.setPassword(QString::fromStdString(url.password));
    ASSERT_TRUE(holder.open()) << holder.lastError().text().toStdString();
    ASSERT_TRUE(holder.transaction());
    QSqlQuery lock(holder);
    lock.prepare("SELECT pg_advisory_xact_lock(:lock)");
    lock.bindValue(":lock", qint64(kServerSchemaLock));
    ASSERT_TRUE(lock.exec()) << lock.lastError().text().toStdString();

    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&url, &client = clients[i], i] {
        ServerLink link(url, QString("client-%1").arg(i));
        client.connected = link.Connect(client.error);
        client.brought_from = link.brought_from();
      });
    }
    // Within the clients' lock_timeout (2 s), from which they would give up.
    QElapsedTimer waited;
    waited.start();
    QSqlQuery waiting(holder);
    while (!both_waited && waited.elapsed() < 1500) {
      QThread::msleep(10);
      both_waited = waiting.exec(
                        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"
                        " AND NOT granted") &&
                    waiting.next() && waiting.value(0).toInt() == 2;
    }
    waiting.finish();
    lock.finish();
    holder.commit();
    holder.close();
    for (std::thread& thread : threads) thread.join();
  }
  QSqlDatabase::removeDatabase("holder");
  EXPECT_TRUE(both_waited);
  for (const Client& client : clients) EXPECT_TRUE(client.connected) << client.error;
  EXPECT_EQ(int(clients[0].brought_from == 1) + int(clients[1].brought_from == 1), 1);
  EXPECT_EQ(int(clients[0].brought_from.has_value()) + int(clients[1].brought_from.has_value()), 1);
  EXPECT_EQ(Sql("SELECT count(*), max(version) FROM kv318_schema"), "1|2");
  EXPECT_EQ(Sql(kLayout1Rows), before);
}

// The move to layout 2 is one transaction: one that fails on its way (here at the views, whose
// name someone else took) leaves layout 1 as it was, without the new columns, and says why.
TEST_F(HistoryServer, AMoveToLayout2ThatFailsLeavesLayout1AsItWas) {
  LoadLayout1();
  Sql("CREATE VIEW kv318_yield_daily AS SELECT 1 AS one");
  const std::string before = Sql(kLayout1Rows);
  ServerLink link(Url(), "failing");
  std::string error;
  EXPECT_FALSE(link.Connect(error));
  EXPECT_NE(error.find("\"kv318_yield_daily\" already exists"), std::string::npos) << error;
  EXPECT_FALSE(link.brought_from().has_value());
  EXPECT_EQ(Sql("SELECT version FROM kv318_schema"), "1");
  EXPECT_EQ(Sql("SELECT count(*) FROM information_schema.columns"
                " WHERE table_name = 'kv318_history' AND column_name = 'slot'"),
            "0");
  EXPECT_EQ(Sql(kLayout1Rows), before);
  Sql("DROP VIEW kv318_yield_daily");
}

// A kv318ctl that knows layout 1 only, meeting a server of layout 2, refuses it by the check this
// program runs (told here it knows layout 1), naming both layouts and what to do; it changes
// nothing there.
TEST_F(HistoryServer, AnEarlierKv318ctlMeetingLayout2RefusesIt) {
  LoadLayout1();
  {
    ServerLink link(Url(), "current");
    std::string error;
    ASSERT_TRUE(link.Connect(error)) << error;
  }
  const std::string before = Sql(kLayout1Rows);
  ServerLink old(Url(), "old", {}, 1);
  std::string error;
  EXPECT_FALSE(old.Connect(error));
  EXPECT_FALSE(old.connected());
  EXPECT_EQ(error, "postgresql://kv318@127.0.0.1:" + std::to_string(server_->port()) +
                       "/kv318_history: the history there has layout 2, newer than this kv318ctl "
                       "knows (1): use a newer kv318ctl");
  ExpectNoPassword(error);
  EXPECT_EQ(Sql("SELECT count(*), max(version) FROM kv318_schema"), "1|2");
  EXPECT_EQ(Sql(kLayout1Rows), before);
}

// A unit tried on a station on a day (UTC), as the server gets it.
HistoryRecord Tried(const std::string& station, const std::string& slot, const std::string& unit,
                    const std::string& operation, const std::string& at, bool ok,
                    HistoryState state = HistoryState::kCompleted) {
  HistoryRecord record = Update(unit);
  record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  record.station = station;
  record.slot = slot;
  record.operation = operation;
  record.state = state;
  record.ok = ok && state == HistoryState::kCompleted;
  record.started_ms =
      QDateTime::fromString(QString::fromStdString(at) + ":00Z", Qt::ISODate).toMSecsSinceEpoch();
  if (state != HistoryState::kRunning) record.ended_ms = record.started_ms + record.ms;
  return record;
}

// The yield views, on records whose yields are counted here by hand. Only completed records of
// station and update count; a unit's first and last of the day (on the station, or in the slot)
// tell its first pass and its final pass.
TEST_F(HistoryServer, TheYieldViewsCountEachUnitsFirstAndLastTryOfTheDay) {
  Sql("DROP TABLE IF EXISTS kv318_history, kv318_schema CASCADE");
  const std::vector<HistoryRecord> records = {
      // line-1, 2025-03-01.
      Tried("line-1", "A", "U1", "update", "2025-03-01T09:00", true),    // first and final
      Tried("line-1", "A", "U2", "station", "2025-03-01T10:00", false),  // final only
      Tried("line-1", "A", "U2", "station", "2025-03-01T10:05", true),
      Tried("line-1", "B", "U3", "station", "2025-03-01T10:00", true),  // first only
      Tried("line-1", "B", "U3", "station", "2025-03-01T11:00", false),
      Tried("line-1", "B", "U4", "station", "2025-03-01T10:30", false),  // neither
      Tried("line-1", "B", "U4", "station", "2025-03-01T10:40", false, HistoryState::kInterrupted),
      Tried("line-1", "B", "U4", "station", "2025-03-01T10:50", false, HistoryState::kRunning),
      Tried("line-1", "B", "U5", "settings-load", "2025-03-01T10:00", true),  // not counted
      Tried("line-1", "B", "U5", "verify", "2025-03-01T10:10", true),
      Tried("line-1", "B", "U6", "station", "2025-03-01T10:00", false, HistoryState::kInterrupted),
      // Failed in slot A, passed in slot B: final only on the station; a failure in A, a first
      // pass in B.
      Tried("line-1", "A", "U7", "station", "2025-03-01T12:00", false),
      Tried("line-1", "B", "U7", "station", "2025-03-01T12:10", true),
      // The next day, and another station.
      Tried("line-1", "A", "U2", "station", "2025-03-02T08:00", true),
      Tried("line-2", "A", "U1", "station", "2025-03-01T09:30", false),
      // Late in the evening in UTC, the next morning an hour east of it.
      Tried("line-3", "A", "U8", "station", "2025-03-01T23:30", true),
  };
  ServerLink link(Url(), "yield");
  for (const HistoryRecord& record : records) {
    std::string error;
    ASSERT_TRUE(link.Send(record, error)) << error;
  }
  const std::string columns = "units, first_pass, final_pass, first_pass_yield, final_yield";
  EXPECT_EQ(Sql("SET TIME ZONE 'UTC'; SELECT station, day, " + columns +
                " FROM kv318_yield_daily ORDER BY station, day"),
            "line-1|2025-03-01|5|2|3|0.4000|0.6000\n"
            "line-1|2025-03-02|1|1|1|1.0000|1.0000\n"
            "line-2|2025-03-01|1|0|0|0.0000|0.0000\n"
            "line-3|2025-03-01|1|1|1|1.0000|1.0000");
  EXPECT_EQ(Sql("SET TIME ZONE 'UTC'; SELECT station, slot, day, " + columns +
                " FROM kv318_yield_slot_daily ORDER BY station, slot, day"),
            "line-1|A|2025-03-01|3|1|2|0.3333|0.6667\n"
            "line-1|A|2025-03-02|1|1|1|1.0000|1.0000\n"
            "line-1|B|2025-03-01|3|2|1|0.6667|0.3333\n"
            "line-2|A|2025-03-01|1|0|0|0.0000|0.0000\n"
            "line-3|A|2025-03-01|1|1|1|1.0000|1.0000");
  // The day is the session's.
  EXPECT_EQ(Sql("SET TIME ZONE INTERVAL '+01:00' HOUR TO MINUTE; SELECT day FROM"
                " kv318_yield_daily WHERE station = 'line-3'"),
            "2025-03-02");
}

// kv318ctl history sync, with KV318_DATABASE: exit 1 and how many wait while the server is down,
// exit 0 once they went.
TEST_F(HistoryServer, Kv318ctlHistorySyncSaysWhatWentAndWhatWaits) {
  const QString data = dir_.filePath("data");
  {
    HistorySettings settings;
    settings.local_path = data + "/kv318/history.sqlite";
    settings.station = "line-3";
    std::string error;
    auto history = History::Open(settings, error);
    ASSERT_NE(history, nullptr) << error;
    for (const char* unit : {"0x00000077", "0x00000078"}) {
      history->Finish(history->Begin(Update(unit)), Update(unit));
    }
  }
  const auto ctl = [&](const QStringList& args, std::string& out, std::string& err) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", data);
    environment.insert("KV318_DATABASE", QString::fromStdString(server_->Url()));
    process.setProcessEnvironment(environment);
    process.start(KV318CTL_BIN, args);
    EXPECT_TRUE(process.waitForFinished(60000));
    out = process.readAllStandardOutput().toStdString();
    err = process.readAllStandardError().toStdString();
    return process.exitCode();
  };
  std::string error;
  ASSERT_TRUE(server_->Stop(error)) << error;
  std::string out;
  std::string err;
  EXPECT_EQ(ctl({"history", "sync"}, out, err), 1);
  EXPECT_NE(out.find("sent 0 record(s) to postgresql://kv318@127.0.0.1:"), std::string::npos)
      << out;
  EXPECT_NE(out.find("; 2 wait"), std::string::npos) << out;
  EXPECT_NE(err.find("kv318ctl: history: postgresql://kv318@127.0.0.1:"), std::string::npos) << err;
  ExpectNoPassword(out + err);

  ASSERT_TRUE(server_->Start(error)) << error;
  EXPECT_EQ(ctl({"--json", "history", "sync"}, out, err), 0) << err;
  EXPECT_EQ(out, R"({"event":"sync","sent":2,"server":"postgresql://kv318@127.0.0.1:)" +
                     std::to_string(server_->port()) + R"(/kv318_history","waiting":0})" + "\n");
  EXPECT_EQ(err, "");
  EXPECT_EQ(Sql("SELECT count(*) FROM kv318_history WHERE unit IN ('0x00000077', '0x00000078')"),
            "2");
}

}  // namespace
}  // namespace kv318::cli
