#include "cli/history_server.h"

#include <dlfcn.h>

#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <vector>

#include "cli/history_store.h"
#include "link/device_name.h"

namespace kv318::cli {

namespace {

// A unit's tries on a day, for the yield views: the completed records of the operations that make
// a unit (station, update), each numbered from the first and from the last of its unit on that
// day, on that station (and in that slot, for the slots' view). The day is in the session's time
// zone (SET TIME ZONE).
#define KV318_YIELD_VIEW(name, slot, partition)                                 \
  "CREATE VIEW " name " AS SELECT station," slot                                \
  " day, count(*) FILTER (WHERE first = 1) AS units,"                           \
  " count(*) FILTER (WHERE first = 1 AND ok) AS first_pass,"                    \
  " count(*) FILTER (WHERE last = 1 AND ok) AS final_pass,"                     \
  " round(count(*) FILTER (WHERE first = 1 AND ok)::numeric"                    \
  " / count(*) FILTER (WHERE first = 1), 4) AS first_pass_yield,"               \
  " round(count(*) FILTER (WHERE last = 1 AND ok)::numeric"                     \
  " / count(*) FILTER (WHERE first = 1), 4) AS final_yield"                     \
  " FROM (SELECT station, slot, started::date AS day, unit, ok,"                \
  " row_number() OVER (PARTITION BY " partition                                 \
  " ORDER BY started, ended, id) AS first,"                                     \
  " row_number() OVER (PARTITION BY " partition                                 \
  " ORDER BY started DESC, ended DESC, id DESC)"                                \
  " AS last FROM kv318_history"                                                 \
  " WHERE state = 'completed' AND operation IN ('station', 'update')) AS tries" \
  " GROUP BY station," slot " day"

// What brings the server from each layout to the next: kServerLayoutSteps[n] from layout n to
// n + 1 (from 0, a database without the tables). A server of layout 1 goes through the second
// step alone: its records are kept, with an empty slot, port and package.
const std::vector<std::vector<const char*>> kServerLayoutSteps = {
    {
        "CREATE TABLE kv318_schema (version integer NOT NULL)",
        "CREATE TABLE kv318_history ("
        " id uuid PRIMARY KEY,"
        " state text NOT NULL CHECK (state IN ('running', 'completed', 'interrupted')),"
        " started timestamptz NOT NULL,"
        " ended timestamptz,"
        " ms bigint NOT NULL,"
        " station text NOT NULL,"
        " unit text NOT NULL,"
        " operation text NOT NULL,"
        " image_sha256 text NOT NULL,"
        " settings_sha256 text NOT NULL,"
        " firmware_before text,"
        " version_before integer,"
        " firmware_after text,"
        " version_after integer,"
        " ok boolean NOT NULL,"
        " error text NOT NULL,"
        " tool_version text NOT NULL,"
        " received timestamptz NOT NULL DEFAULT now(),"
        " updated timestamptz NOT NULL DEFAULT now())",
        "CREATE INDEX kv318_history_unit ON kv318_history (unit, started)",
        "CREATE INDEX kv318_history_started ON kv318_history (started)",
    },
    {
        "ALTER TABLE kv318_history ADD COLUMN slot text NOT NULL DEFAULT '',"
        " ADD COLUMN port text NOT NULL DEFAULT '', ADD COLUMN package_version integer,"
        " ADD COLUMN package_key_id text NOT NULL DEFAULT '',"
        " ADD COLUMN payload_sha256 text NOT NULL DEFAULT '', ADD COLUMN downgraded_from integer",
        KV318_YIELD_VIEW("kv318_yield_daily", "", "station, started::date, unit"),
        KV318_YIELD_VIEW("kv318_yield_slot_daily", " slot,", "station, slot, started::date, unit"),
    },
};

#undef KV318_YIELD_VIEW

// The upsert that only moves a record forward: a record the server has is changed only from
// running to completed or interrupted, so a record sent again, or late, changes nothing. The end
// brings what the beginning had, and more (the port a unit came back on, a version flashed over).
const char* const kServerUpsert =
    "INSERT INTO kv318_history AS h (id, state, started, ended, ms, station, unit, operation,"
    " image_sha256, settings_sha256, firmware_before, version_before, firmware_after,"
    " version_after, ok, error, tool_version, slot, port, package_version, package_key_id,"
    " payload_sha256, downgraded_from)"
    " VALUES (CAST(:id AS uuid), :state, to_timestamp(CAST(:started AS bigint) / 1000.0),"
    " to_timestamp(CAST(:ended AS bigint) / 1000.0), CAST(:ms AS bigint), :station, :unit,"
    " :operation, :image, :settings, :fw_before, CAST(:v_before AS integer), :fw_after,"
    " CAST(:v_after AS integer), CAST(:ok AS boolean), :error, :tool, :slot, :port,"
    " CAST(:package_version AS integer), :package_key, :payload,"
    " CAST(:downgraded_from AS integer))"
    " ON CONFLICT (id) DO UPDATE SET state = EXCLUDED.state, ended = EXCLUDED.ended,"
    " ms = EXCLUDED.ms, firmware_after = EXCLUDED.firmware_after,"
    " version_after = EXCLUDED.version_after, ok = EXCLUDED.ok, error = EXCLUDED.error,"
    " slot = EXCLUDED.slot, port = EXCLUDED.port, package_version = EXCLUDED.package_version,"
    " package_key_id = EXCLUDED.package_key_id, payload_sha256 = EXCLUDED.payload_sha256,"
    " downgraded_from = EXCLUDED.downgraded_from, updated = now()"
    " WHERE h.state = 'running' AND EXCLUDED.state <> 'running'";

QString Text(const std::string& text) { return QString::fromStdString(text); }

// The connection's socket, from the libpq that Qt's PostgreSQL driver loaded (PQsocket); -1 when
// it cannot be had.
int SocketOf(const QSqlDatabase& db) {
  using PqSocket = int (*)(const void*);
  static const PqSocket pq_socket = []() -> PqSocket {
    void* libpq = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_NOLOAD);
    return libpq != nullptr ? reinterpret_cast<PqSocket>(::dlsym(libpq, "PQsocket")) : nullptr;
  }();
  const QVariant handle = db.driver() != nullptr ? db.driver()->handle() : QVariant();
  // The driver names its handle by libpq's struct (PGconn is a typedef of it).
  if (pq_socket == nullptr || !handle.isValid() ||
      (qstrcmp(handle.typeName(), "pg_conn*") != 0 && qstrcmp(handle.typeName(), "PGconn*") != 0)) {
    return -1;
  }
  const void* connection = *static_cast<void* const*>(handle.constData());
  return connection != nullptr ? pq_socket(connection) : -1;
}

}  // namespace

ServerLink::ServerLink(DatabaseUrl url, QString connection, std::function<void(int)> on_socket,
                       int layout)
    : url_(std::move(url)),
      connection_(std::move(connection)),
      on_socket_(std::move(on_socket)),
      layout_(std::clamp(layout, 1, int(kServerLayoutSteps.size()))) {}

ServerLink::~ServerLink() {
  upsert_.reset();
  Unpublish();
  if (!QSqlDatabase::contains(connection_)) return;
  QSqlDatabase::database(connection_, false).close();
  QSqlDatabase::removeDatabase(connection_);
}

std::string ServerLink::Secretless(const QString& text) {
  // The server's and the driver's words go to terminals, logs and reports: no control character
  // of theirs gets there as it is.
  return EscapedForLog(WithoutPassword(text.toStdString()));
}

void ServerLink::Unpublish() {
  if (socket_ >= 0 && on_socket_) on_socket_(-1);
  socket_ = -1;
}

void ServerLink::Drop() {
  upsert_.reset();  // a query is gone before its connection is closed
  Unpublish();      // and its socket is no one's to cut once it may be closed
  connected_ = false;
  if (!QSqlDatabase::contains(connection_)) return;
  QSqlDatabase::database(connection_, false).close();
}

bool ServerLink::Connect(std::string& error) {
  if (connected_) return true;
  const std::string where = Display() + ": ";
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) {
    error = where + "the history's server needs Qt's PostgreSQL driver (Debian: libqt6sql6-psql)";
    return false;
  }
  QSqlDatabase db = QSqlDatabase::contains(connection_)
                        ? QSqlDatabase::database(connection_, false)
                        : QSqlDatabase::addDatabase("QPSQL", connection_);
  db.setHostName(Text(url_.host));
  db.setPort(url_.port);
  db.setDatabaseName(Text(url_.dbname));
  db.setUserName(Text(url_.user));
  db.setPassword(Text(url_.password));
  // Fixed words only: the driver puts these into libpq's connection string as they are. Every
  // call has a bound, so that a server that is slow, stalled or gone cannot hold the history's
  // writer: the connection within connect_timeout, a statement within statement_timeout (and
  // lock_timeout of it waiting for another connection's lock), data on the way within
  // tcp_user_timeout.
  QString options = QString(
                        "connect_timeout=%1;application_name=kv318ctl;tcp_user_timeout=%2;"
                        "options='-c statement_timeout=%2 -c lock_timeout=%3'")
                        .arg(url_.connect_timeout)
                        .arg(kServerStatementBound.count())
                        .arg(kServerLockBound.count());
  if (!url_.sslmode.empty()) options += ";sslmode=" + Text(url_.sslmode);
  db.setConnectOptions(options);
  if (!db.open()) {
    error = where + "cannot connect: " + Secretless(OneLine(db.lastError()));
    return false;
  }
  socket_ = SocketOf(db);
  if (socket_ >= 0 && on_socket_) on_socket_(socket_);
  if (!Layout(error)) {
    Drop();
    return false;
  }
  connected_ = true;
  return true;
}

bool ServerLink::Layout(std::string& error) {
  // The layout: made on first use, or brought forward from an earlier one, under a lock so that
  // two kv318ctl starting at once do not both do it; a layout newer than this program's is
  // refused. (The query is gone before the caller closes the connection.)
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  const std::string where = Display() + ": ";
  if (!db.transaction()) {
    error = where + Secretless(OneLine(db.lastError()));
    return false;
  }
  QSqlQuery query(db);
  const auto fail = [&](const QSqlError& failure) {
    error = where + Secretless(OneLine(failure));
    query.finish();
    db.rollback();
    return false;
  };
  query.prepare("SELECT pg_advisory_xact_lock(:lock)");
  query.bindValue(":lock", qint64(kServerSchemaLock));
  if (!query.exec()) return fail(query.lastError());
  if (!query.exec("SELECT to_regclass('kv318_schema') IS NOT NULL") || !query.next()) {
    return fail(query.lastError());
  }
  int version = 0;
  if (query.value(0).toBool()) {
    if (!query.exec("SELECT max(version) FROM kv318_schema") || !query.next()) {
      return fail(query.lastError());
    }
    version = query.value(0).toInt();
  }
  if (version > layout_) {
    fail(QSqlError());
    error = where + "the history there has layout " + std::to_string(version) +
            ", newer than this kv318ctl knows (" + std::to_string(layout_) +
            "): use a newer kv318ctl";
    return false;
  }
  if (version < layout_) {
    // Made, or brought to this program's layout, in this one transaction under the lock: every
    // step or none, and another kv318ctl starting meanwhile waits for the lock, then finds it
    // done.
    for (int step = version; step < layout_; ++step) {
      for (const char* statement : kServerLayoutSteps[std::size_t(step)]) {
        if (!query.exec(statement)) return fail(query.lastError());
      }
    }
    query.prepare(version == 0 ? "INSERT INTO kv318_schema (version) VALUES (:version)"
                               : "UPDATE kv318_schema SET version = :version");
    query.bindValue(":version", layout_);
    if (!query.exec()) return fail(query.lastError());
  }
  query.finish();
  if (!db.commit()) {
    error = where + Secretless(OneLine(db.lastError()));
    return false;
  }
  if (version < layout_) brought_from_ = version;
  return true;
}

bool ServerLink::Send(const HistoryRecord& record, std::string& error) {
  if (!Connect(error)) return false;
  if (upsert_ == nullptr) {
    // Prepared once for the connection: a record costs the server one round trip.
    upsert_ = std::make_unique<QSqlQuery>(QSqlDatabase::database(connection_, false));
    if (!upsert_->prepare(kServerUpsert)) {  // the server plans it now: it may time out too
      error = Display() + ": " + Secretless(OneLine(upsert_->lastError()));
      Drop();
      return false;
    }
  }
  BindRecord(*upsert_, record);
  if (upsert_->exec()) return true;
  error = Display() + ": " + Secretless(OneLine(upsert_->lastError()));
  Drop();
  return false;
}

}  // namespace kv318::cli
