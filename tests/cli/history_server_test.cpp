// The shared unit history on a real PostgreSQL server, started by the test in a temporary folder
// (one server for the whole program: it is run as one test). Records go to it; the server is
// stopped in the middle and records wait in the local store; once it is back they arrive, each
// once and in its final state.
#include "cli/history_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/history.h"
#include "tests/support/postgres_server.h"
#include "tests/support/qt_app.h"

namespace kv318::cli {
namespace {

using testing::PostgresServer;

// Far beyond what writing and sending a few records takes, even with the server's bounds.
constexpr std::chrono::seconds kFlushBound{60};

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
  Sql("DROP TABLE IF EXISTS kv318_history, kv318_schema");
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

int main(int argc, char** argv) {
  kv318::testing::EnsureApplication("cli_history_server_tests");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
