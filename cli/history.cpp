#include "cli/history.h"

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUuid>
#include <QVariant>
#include <atomic>
#include <cstdio>

namespace kv318::cli {

namespace {

// The local store's layout; a store of a later layout is refused, not guessed at.
constexpr int kLocalSchemaVersion = 1;
// The server's layout, in its table kv318_schema.
constexpr int kServerSchemaVersion = 1;
// Serialises the first use of a server by several kv318ctl at once (pg_advisory_xact_lock).
constexpr qint64 kServerSchemaLock = 318318001;

const char* const kColumns =
    "id, state, started_ms, ended_ms, station, unit, operation, image_sha256, settings_sha256, "
    "firmware_before, version_before, firmware_after, version_after, ok, error, ms, tool_version";

const char* const kLocalSchema[] = {
    "CREATE TABLE records ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " state TEXT NOT NULL CHECK (state IN ('running', 'completed', 'interrupted')),"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER,"
    " station TEXT NOT NULL,"
    " unit TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " image_sha256 TEXT NOT NULL,"
    " settings_sha256 TEXT NOT NULL,"
    " firmware_before TEXT,"
    " version_before INTEGER,"
    " firmware_after TEXT,"
    " version_after INTEGER,"
    " ok INTEGER NOT NULL,"
    " error TEXT NOT NULL,"
    " ms INTEGER NOT NULL,"
    " tool_version TEXT NOT NULL,"
    // who runs it: a running record whose process is gone is interrupted
    " host TEXT NOT NULL,"
    " boot TEXT NOT NULL,"
    " pid INTEGER NOT NULL,"
    " process_start TEXT NOT NULL,"
    // the state the server last took; '' before it took any
    " sent_state TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX records_started ON records (started_ms)",
    "CREATE INDEX records_unsent ON records (id) WHERE sent_state <> state",
    "CREATE INDEX records_running ON records (host) WHERE state = 'running'",
};

const char* const kServerSchema[] = {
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
};

// The upsert that only moves a record forward: a record the server has is changed only from
// running to completed or interrupted, so a record sent again, or late, changes nothing.
const char* const kServerUpsert =
    "INSERT INTO kv318_history AS h (id, state, started, ended, ms, station, unit, operation,"
    " image_sha256, settings_sha256, firmware_before, version_before, firmware_after,"
    " version_after, ok, error, tool_version)"
    " VALUES (CAST(:id AS uuid), :state, to_timestamp(CAST(:started AS bigint) / 1000.0),"
    " to_timestamp(CAST(:ended AS bigint) / 1000.0), CAST(:ms AS bigint), :station, :unit,"
    " :operation, :image, :settings, :fw_before, CAST(:v_before AS integer), :fw_after,"
    " CAST(:v_after AS integer), CAST(:ok AS boolean), :error, :tool)"
    " ON CONFLICT (id) DO UPDATE SET state = EXCLUDED.state, ended = EXCLUDED.ended,"
    " ms = EXCLUDED.ms, firmware_after = EXCLUDED.firmware_after,"
    " version_after = EXCLUDED.version_after, ok = EXCLUDED.ok, error = EXCLUDED.error,"
    " updated = now()"
    " WHERE h.state = 'running' AND EXCLUDED.state <> 'running'";

// What the error of a record reads when its process ended before the operation did.
const char* const kGoneError = "kv318ctl ended before the operation did (crash, kill or power cut)";

QString Text(const std::string& text) { return QString::fromStdString(text); }

// A database error on one line: libpq's lines joined by "; ".
QString OneLine(const QSqlError& error) {
  QString text = error.text().trimmed();
  text.replace('\n', QLatin1String("; "));
  return text.simplified();
}

QVariant Optional(const std::optional<int>& value) {
  return value ? QVariant(*value) : QVariant(QMetaType::fromType<int>());
}
QVariant Optional(const std::optional<std::int64_t>& value) {
  return value ? QVariant(qint64(*value)) : QVariant(QMetaType::fromType<qint64>());
}
QVariant FirmwareText(const HistoryFirmware& firmware) {
  return firmware.firmware ? QVariant(QString(Name(*firmware.firmware)))
                           : QVariant(QMetaType::fromType<QString>());
}

// The record's members, bound by the names both stores' statements use (:ok as a truth value).
void BindRecord(QSqlQuery& query, const HistoryRecord& record) {
  query.bindValue(":id", Text(record.id));
  query.bindValue(":state", Name(record.state));
  query.bindValue(":started", qint64(record.started_ms));
  query.bindValue(":ended", Optional(record.ended_ms));
  query.bindValue(":ms", qint64(record.ms));
  query.bindValue(":station", Text(record.station));
  query.bindValue(":unit", Text(record.unit));
  query.bindValue(":operation", Text(record.operation));
  query.bindValue(":image", Text(record.image_sha256));
  query.bindValue(":settings", Text(record.settings_sha256));
  query.bindValue(":fw_before", FirmwareText(record.before));
  query.bindValue(":v_before", Optional(record.before.version));
  query.bindValue(":fw_after", FirmwareText(record.after));
  query.bindValue(":v_after", Optional(record.after.version));
  query.bindValue(":ok", record.ok);
  query.bindValue(":error", Text(record.error));
  query.bindValue(":tool", Text(record.tool_version));
}

HistoryFirmware FirmwareOf(const QVariant& kind, const QVariant& version) {
  HistoryFirmware firmware;
  if (kind.toString() == "application") firmware.firmware = FirmwareKind::kApplication;
  if (kind.toString() == "bootloader") firmware.firmware = FirmwareKind::kBootloader;
  if (!version.isNull()) firmware.version = version.toInt();
  return firmware;
}

HistoryFirmware FirmwareOf(const UnitInfo& unit) { return {unit.firmware, unit.version}; }

// A record from a row selected with kColumns.
HistoryRecord RecordOf(const QSqlQuery& row) {
  HistoryRecord record;
  record.id = row.value(0).toString().toStdString();
  record.state =
      HistoryStateNamed(row.value(1).toString().toStdString()).value_or(HistoryState::kInterrupted);
  record.started_ms = row.value(2).toLongLong();
  if (!row.value(3).isNull()) record.ended_ms = row.value(3).toLongLong();
  record.station = row.value(4).toString().toStdString();
  record.unit = row.value(5).toString().toStdString();
  record.operation = row.value(6).toString().toStdString();
  record.image_sha256 = row.value(7).toString().toStdString();
  record.settings_sha256 = row.value(8).toString().toStdString();
  record.before = FirmwareOf(row.value(9), row.value(10));
  record.after = FirmwareOf(row.value(11), row.value(12));
  record.ok = row.value(13).toBool();
  record.error = row.value(14).toString().toStdString();
  record.ms = row.value(15).toLongLong();
  record.tool_version = row.value(16).toString().toStdString();
  return record;
}

std::string FileText(const char* path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().trimmed().toStdString();
}

// A process's start time in clock ticks since boot (the 22nd field of /proc/PID/stat); empty
// when there is no such process.
std::string StartOf(std::int64_t pid) {
  const std::string stat = FileText(("/proc/" + std::to_string(pid) + "/stat").c_str());
  const std::size_t name_end = stat.rfind(')');  // the name may hold spaces and parentheses
  if (name_end == std::string::npos) return {};
  std::size_t at = name_end + 1;
  for (int field = 2; field < 22; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return stat.substr(at, stat.find(' ', at) - at);
}

std::string Iso(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(ms) / 1000.0);
  return text;
}

std::string FirmwareWords(const HistoryFirmware& firmware) {
  if (!firmware.firmware) return "?";
  std::string words = Name(*firmware.firmware);
  if (firmware.version) words += " " + std::to_string(*firmware.version);
  return words;
}

}  // namespace

const char* Name(HistoryState state) {
  switch (state) {
    case HistoryState::kRunning:
      return "running";
    case HistoryState::kCompleted:
      return "completed";
    case HistoryState::kInterrupted:
      return "interrupted";
  }
  return "?";
}

std::optional<HistoryState> HistoryStateNamed(std::string_view name) {
  for (const HistoryState state :
       {HistoryState::kRunning, HistoryState::kCompleted, HistoryState::kInterrupted}) {
    if (name == Name(state)) return state;
  }
  return std::nullopt;
}

HistoryRecord HistoryRecordOf(const UnitRecord& unit) {
  HistoryRecord record;
  record.state = HistoryState::kCompleted;
  record.unit = unit.unit;
  record.operation = Name(unit.operation);
  if (unit.operation == Operation::kUpdate || unit.operation == Operation::kVerify) {
    record.image_sha256 = unit.file_sha256;
  } else if (unit.operation == Operation::kSettingsLoad ||
             unit.operation == Operation::kSettingsSave) {
    record.settings_sha256 = unit.file_sha256;
  } else if (unit.operation == Operation::kStation) {
    record.image_sha256 = unit.file_sha256;
    record.settings_sha256 = unit.settings_sha256;
  }
  record.before = FirmwareOf(unit.before);
  record.after = FirmwareOf(unit.after);
  record.ok = unit.ok;
  record.error = unit.error;
  record.ms = unit.ms;
  return record;
}

QByteArray HistoryEvent(const HistoryRecord& record) {
  const auto firmware = [](const HistoryFirmware& state) {
    QJsonObject object;
    if (state.firmware) object.insert("firmware", Name(*state.firmware));
    if (state.version) object.insert("version", *state.version);
    return object;
  };
  QJsonObject object{{"event", "history"},
                     {"id", Text(record.id)},
                     {"state", Name(record.state)},
                     {"started", Text(Iso(record.started_ms))},
                     {"station", Text(record.station)},
                     {"unit", Text(record.unit)},
                     {"operation", Text(record.operation)},
                     {"ok", record.ok},
                     {"ms", qint64(record.ms)},
                     {"image_sha256", Text(record.image_sha256)},
                     {"settings_sha256", Text(record.settings_sha256)},
                     {"before", firmware(record.before)},
                     {"after", firmware(record.after)},
                     {"tool_version", Text(record.tool_version)}};
  if (record.ended_ms) object.insert("ended", Text(Iso(*record.ended_ms)));
  if (!record.ok) {
    // As in a result event: an error whenever not ok. A running record has no outcome yet.
    std::string error = record.state == HistoryState::kRunning ? "still running" : record.error;
    object.insert("error", Text(error.empty() ? "failed" : error));
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::string HistoryLine(const HistoryRecord& record) {
  std::string line = QDateTime::fromMSecsSinceEpoch(record.started_ms)
                         .toString("yyyy-MM-dd HH:mm:ss")
                         .toStdString() +
                     " " + record.unit + " " + record.operation + " ";
  switch (record.state) {
    case HistoryState::kRunning:
      line += "running";
      break;
    case HistoryState::kInterrupted:
      line += "interrupted";
      break;
    case HistoryState::kCompleted:
      line += record.ok ? "ok" : "failed";
      break;
  }
  if (record.ended_ms) line += " in " + Seconds(record.ms) + " s";
  line += " on " + record.station;
  if (!record.ok && record.state != HistoryState::kRunning && !record.error.empty()) {
    line += ": " + record.error;
  }
  if (record.before.firmware || record.after.firmware) {
    line += "; " + FirmwareWords(record.before) + " -> " + FirmwareWords(record.after);
  }
  if (!record.image_sha256.empty()) line += "; image " + record.image_sha256.substr(0, 12);
  if (!record.settings_sha256.empty()) {
    line += "; settings " + record.settings_sha256.substr(0, 12);
  }
  return line;
}

ProcessIdentity ProcessIdentity::Current() {
  ProcessIdentity self;
  self.host = FileText("/etc/machine-id");
  if (self.host.empty()) self.host = QSysInfo::machineHostName().toStdString();
  self.boot = FileText("/proc/sys/kernel/random/boot_id");
  self.pid = ::getpid();
  self.start = StartOf(self.pid);
  return self;
}

QString DefaultHistoryPath() {
  QString data = qEnvironmentVariable("XDG_DATA_HOME");
  if (data.isEmpty() || !QDir::isAbsolutePath(data)) data = QDir::homePath() + "/.local/share";
  return data + "/kv318/history.sqlite";
}

std::unique_ptr<History> History::Open(const HistorySettings& settings, std::string& error) {
  static std::atomic<int> connections{0};
  std::unique_ptr<History> history(new History());
  const int number = ++connections;
  history->local_name_ = QString("kv318-history-local-%1").arg(number);
  history->server_name_ = QString("kv318-history-server-%1").arg(number);
  history->path_ = settings.local_path;
  history->station_ = settings.station;
  history->self_ = settings.self;
  history->now_ = settings.now;
  if (!settings.database_url.empty()) {
    history->server_ = ParseDatabaseUrl(settings.database_url, error);
    if (!history->server_) return nullptr;
  }
  if (!history->OpenLocal(error)) return nullptr;
  history->MarkGoneAsInterrupted();
  return history;
}

History::~History() {
  for (const QString& name : {local_name_, server_name_}) {
    if (!QSqlDatabase::contains(name)) continue;
    QSqlDatabase::database(name, false).close();
    QSqlDatabase::removeDatabase(name);
  }
}

std::int64_t History::Now() const { return now_ ? now_() : QDateTime::currentMSecsSinceEpoch(); }

bool History::OpenLocal(std::string& error) {
  const std::string where = path_.toStdString() + ": ";
  if (!QSqlDatabase::isDriverAvailable("QSQLITE")) {
    error = "the history needs Qt's SQLite driver (Debian: libqt6sql6-sqlite)";
    return false;
  }
  if (!QDir().mkpath(QFileInfo(path_).absolutePath())) {
    error = where + "its folder cannot be made";
    return false;
  }
  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", local_name_);
  db.setDatabaseName(path_);
  // Another kv318ctl writing at the same moment holds the lock for milliseconds: wait for it.
  db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
  if (!db.open()) {
    error = where + OneLine(db.lastError()).toStdString();
    return false;
  }
  QSqlQuery query(db);
  const auto run = [&](const QString& statement) {
    if (query.exec(statement)) return true;
    error = where + OneLine(query.lastError()).toStdString();
    return false;
  };
  // WAL: readers and one writer at a time without blocking each other; every commit on disk
  // before it returns (FULL), so that a pulled plug leaves the running record behind.
  if (!run("PRAGMA journal_mode=WAL") || !run("PRAGMA synchronous=FULL")) return false;
  if (!run("BEGIN IMMEDIATE")) return false;
  if (!run("PRAGMA user_version") || !query.next()) {
    query.exec("ROLLBACK");
    return false;
  }
  const int version = query.value(0).toInt();
  if (version > kLocalSchemaVersion) {
    query.exec("ROLLBACK");
    error = where + "the history there has layout " + std::to_string(version) +
            ", newer than this kv318ctl knows (" + std::to_string(kLocalSchemaVersion) +
            "): use a newer kv318ctl";
    return false;
  }
  if (version == 0) {
    for (const char* statement : kLocalSchema) {
      if (!run(statement)) {
        query.exec("ROLLBACK");
        return false;
      }
    }
    if (!run(QString("PRAGMA user_version=%1").arg(kLocalSchemaVersion))) {
      query.exec("ROLLBACK");
      return false;
    }
  }
  return run("COMMIT");
}

void History::MarkGoneAsInterrupted() {
  QSqlDatabase db = QSqlDatabase::database(local_name_, false);
  QSqlQuery running(db);
  running.prepare(
      "SELECT id, boot, pid, process_start FROM records"
      " WHERE state = 'running' AND host = :host");
  running.bindValue(":host", Text(self_.host));
  if (!running.exec()) return;
  std::vector<QString> gone;
  while (running.next()) {
    // A record of another boot, or whose process has gone (its pid free, or taken by another
    // process since), ended with its process; one of a live process goes on.
    const bool same_boot = running.value(1).toString().toStdString() == self_.boot;
    const std::string start = StartOf(running.value(2).toLongLong());
    if (!same_boot || start.empty() || start != running.value(3).toString().toStdString()) {
      gone.push_back(running.value(0).toString());
    }
  }
  running.finish();
  QSqlQuery mark(db);
  mark.prepare(
      "UPDATE records SET state = 'interrupted', error = :error"
      " WHERE id = :id AND state = 'running'");
  for (const QString& id : gone) {
    mark.bindValue(":error", kGoneError);
    mark.bindValue(":id", id);
    if (!mark.exec() && local_error_.empty()) {
      local_error_ = path_.toStdString() + ": " + OneLine(mark.lastError()).toStdString();
    }
  }
}

bool History::WriteLocal(const HistoryRecord& record, bool whole) {
  QSqlQuery query(QSqlDatabase::database(local_name_, false));
  QString statement =
      QString(
          "INSERT INTO records (%1, host, boot, pid, process_start) VALUES (:id, :state,"
          " :started, :ended, :station, :unit, :operation, :image, :settings, :fw_before,"
          " :v_before, :fw_after, :v_after, :ok, :error, :ms, :tool, :host, :boot, :pid,"
          " :start)")
          .arg(kColumns);
  if (whole) {
    // The end of a record: only a running one is ended.
    statement +=
        " ON CONFLICT (id) DO UPDATE SET state = excluded.state, ended_ms = excluded.ended_ms,"
        " firmware_after = excluded.firmware_after, version_after = excluded.version_after,"
        " ok = excluded.ok, error = excluded.error, ms = excluded.ms"
        " WHERE records.state = 'running'";
  }
  query.prepare(statement);
  BindRecord(query, record);
  query.bindValue(":ok", record.ok ? 1 : 0);  // SQLite keeps a truth value as an integer
  query.bindValue(":host", Text(self_.host));
  query.bindValue(":boot", Text(self_.boot));
  query.bindValue(":pid", qint64(self_.pid));
  query.bindValue(":start", Text(self_.start));
  if (query.exec()) return true;
  if (local_error_.empty()) {
    local_error_ = path_.toStdString() + ": " + OneLine(query.lastError()).toStdString();
  }
  return false;
}

std::string History::Begin(HistoryRecord record) {
  record.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
  record.state = HistoryState::kRunning;
  record.started_ms = Now();
  record.ended_ms.reset();
  record.station = station_;
  record.ok = false;
  record.error.clear();
  record.after = {};
  WriteLocal(record, false);
  TrySend();
  return record.id;
}

void History::Finish(const std::string& id, HistoryRecord record) {
  record.id = id.empty() ? QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() : id;
  if (record.state == HistoryState::kRunning) record.state = HistoryState::kCompleted;
  record.ended_ms = Now();
  // Only used when the record's beginning never reached the store.
  if (record.started_ms == 0) record.started_ms = *record.ended_ms - record.ms;
  record.station = station_;
  WriteLocal(record, true);
  TrySend();
}

std::vector<HistoryRecord> History::Read(const HistoryFilter& filter, std::string& error) {
  QString statement = QString("SELECT %1 FROM records WHERE 1 = 1").arg(kColumns);
  if (filter.since_ms) statement += " AND started_ms >= ?";
  if (!filter.units.empty()) {
    statement += " AND unit IN (?";
    for (std::size_t i = 1; i < filter.units.size(); ++i) statement += ", ?";
    statement += ")";
  }
  statement += " ORDER BY started_ms, rowid";
  QSqlQuery query(QSqlDatabase::database(local_name_, false));
  query.setForwardOnly(true);
  query.prepare(statement);
  if (filter.since_ms) query.addBindValue(qint64(*filter.since_ms));
  for (const std::string& unit : filter.units) query.addBindValue(Text(unit));
  std::vector<HistoryRecord> records;
  if (!query.exec()) {
    error = path_.toStdString() + ": " + OneLine(query.lastError()).toStdString();
    return records;
  }
  while (query.next()) records.push_back(RecordOf(query));
  return records;
}

int History::Waiting() {
  QSqlQuery query(QSqlDatabase::database(local_name_, false));
  if (!query.exec("SELECT count(*) FROM records WHERE sent_state <> state") || !query.next()) {
    return 0;
  }
  return query.value(0).toInt();
}

std::string History::Secretless(const QString& text) const {
  return WithoutSecret(text.toStdString(), server_ ? server_->password : std::string());
}

void History::TrySend() {
  if (!server_ || !server_error_.empty()) return;
  int sent = 0;
  std::string error;
  if (!SendWaiting(sent, error)) server_error_ = error;
}

SyncOutcome History::Sync() {
  SyncOutcome outcome;
  if (!server_) {
    outcome.error = "no database to send the history to (--database or KV318_DATABASE)";
    outcome.waiting = Waiting();
    return outcome;
  }
  outcome.reached = SendWaiting(outcome.sent, outcome.error);
  outcome.waiting = Waiting();
  server_error_ = outcome.error;
  return outcome;
}

void History::DropServer() {
  if (!QSqlDatabase::contains(server_name_)) return;
  QSqlDatabase::database(server_name_, false).close();
  server_connected_ = false;
}

bool History::ConnectServer(std::string& error) {
  const std::string where = server_->Display() + ": ";
  if (!QSqlDatabase::isDriverAvailable("QPSQL")) {
    error = where + "the history's server needs Qt's PostgreSQL driver (Debian: libqt6sql6-psql)";
    return false;
  }
  QSqlDatabase db = QSqlDatabase::contains(server_name_)
                        ? QSqlDatabase::database(server_name_, false)
                        : QSqlDatabase::addDatabase("QPSQL", server_name_);
  db.setHostName(Text(server_->host));
  db.setPort(server_->port);
  db.setDatabaseName(Text(server_->dbname));
  db.setUserName(Text(server_->user));
  db.setPassword(Text(server_->password));
  // Fixed words only: the driver puts these into libpq's connection string as they are. A
  // server that stops answering mid-command is given up after tcp_user_timeout.
  QString options = QString("connect_timeout=%1;application_name=kv318ctl;tcp_user_timeout=10000")
                        .arg(server_->connect_timeout);
  if (!server_->sslmode.empty()) options += ";sslmode=" + Text(server_->sslmode);
  db.setConnectOptions(options);
  if (!db.open()) {
    error = where + "cannot connect: " + Secretless(OneLine(db.lastError()));
    return false;
  }

  if (!ServerLayout(db, error)) {
    db.close();
    return false;
  }
  server_connected_ = true;
  return true;
}

bool History::ServerLayout(QSqlDatabase& db, std::string& error) {
  // The layout: made on first use, under a lock so that two kv318ctl starting on an empty
  // database do not both make it; a layout newer than this program's is refused. (The query is
  // gone before the caller closes the connection.)
  const std::string where = server_->Display() + ": ";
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
  query.bindValue(":lock", kServerSchemaLock);
  if (!query.exec()) return fail(query.lastError());
  if (!query.exec("SELECT to_regclass('kv318_schema') IS NOT NULL") || !query.next()) {
    return fail(query.lastError());
  }
  if (!query.value(0).toBool()) {
    for (const char* statement : kServerSchema) {
      if (!query.exec(statement)) return fail(query.lastError());
    }
    query.prepare("INSERT INTO kv318_schema (version) VALUES (:version)");
    query.bindValue(":version", kServerSchemaVersion);
    if (!query.exec()) return fail(query.lastError());
  } else {
    if (!query.exec("SELECT max(version) FROM kv318_schema") || !query.next()) {
      return fail(query.lastError());
    }
    const int version = query.value(0).toInt();
    if (version > kServerSchemaVersion) {
      fail(QSqlError());
      error = where + "the history there has layout " + std::to_string(version) +
              ", newer than this kv318ctl knows (" + std::to_string(kServerSchemaVersion) +
              "): use a newer kv318ctl";
      return false;
    }
  }
  query.finish();
  if (!db.commit()) {
    error = where + Secretless(OneLine(db.lastError()));
    return false;
  }
  return true;
}

bool History::SendWaiting(int& sent, std::string& error) {
  std::vector<HistoryRecord> waiting;
  {
    QSqlQuery query(QSqlDatabase::database(local_name_, false));
    query.setForwardOnly(true);
    if (!query.exec(QString("SELECT %1 FROM records WHERE sent_state <> state ORDER BY rowid")
                        .arg(kColumns))) {
      error = path_.toStdString() + ": " + OneLine(query.lastError()).toStdString();
      return false;
    }
    while (query.next()) waiting.push_back(RecordOf(query));
  }
  if (waiting.empty()) return true;
  if (!server_connected_ && !ConnectServer(error)) return false;

  // Each record goes on its own; the local store learns of it once the server has it. (The
  // queries are gone before a failed connection is dropped.)
  bool server_failed = false;
  {
    QSqlQuery upsert(QSqlDatabase::database(server_name_, false));
    upsert.prepare(kServerUpsert);
    QSqlQuery mark(QSqlDatabase::database(local_name_, false));
    mark.prepare("UPDATE records SET sent_state = :state WHERE id = :id AND state = :now");
    for (const HistoryRecord& record : waiting) {
      BindRecord(upsert, record);
      if (!upsert.exec()) {
        error = server_->Display() + ": " + Secretless(OneLine(upsert.lastError()));
        server_failed = true;
        break;
      }
      mark.bindValue(":state", Name(record.state));
      mark.bindValue(":id", Text(record.id));
      mark.bindValue(":now", Name(record.state));
      if (!mark.exec()) {
        error = path_.toStdString() + ": " + OneLine(mark.lastError()).toStdString();
        return false;
      }
      ++sent;
    }
  }
  if (server_failed) {
    DropServer();
    return false;
  }
  return true;
}

}  // namespace kv318::cli
