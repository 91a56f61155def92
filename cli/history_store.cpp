#include "cli/history_store.h"

#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>
#include <algorithm>
#include <set>

#include "cli/safe_folder.h"

namespace kv318::cli {

namespace {

const char* const kColumns =
    "id, state, started_ms, ended_ms, station, unit, operation, image_sha256, settings_sha256, "
    "firmware_before, version_before, firmware_after, version_after, ok, error, ms, tool_version, "
    "slot, port, package_version, package_key_id, payload_sha256, downgraded_from";

// What brings a store from each layout to the next: kLocalLayoutSteps[n] from layout n to n + 1
// (from 0, an empty file). A store of layout 1 goes through the second step alone, and keeps its
// records, with an empty slot, port and package.
const std::vector<std::vector<const char*>> kLocalLayoutSteps = {
    {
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
    },
    {
        "ALTER TABLE records ADD COLUMN slot TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE records ADD COLUMN port TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE records ADD COLUMN package_version INTEGER",
        "ALTER TABLE records ADD COLUMN package_key_id TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE records ADD COLUMN payload_sha256 TEXT NOT NULL DEFAULT ''",
        "ALTER TABLE records ADD COLUMN downgraded_from INTEGER",
    },
};

// The columns of `records` this program reads and writes in each layout (kNeededColumns[n - 1]
// for layout n, on top of those of the layouts before): a store that lacks one is not used.
const std::vector<std::vector<const char*>> kNeededColumns = {
    {
        "id",
        "state",
        "started_ms",
        "ended_ms",
        "station",
        "unit",
        "operation",
        "image_sha256",
        "settings_sha256",
        "firmware_before",
        "version_before",
        "firmware_after",
        "version_after",
        "ok",
        "error",
        "ms",
        "tool_version",
        "host",
        "boot",
        "pid",
        "process_start",
        "sent_state",
    },
    {"slot", "port", "package_version", "package_key_id", "payload_sha256", "downgraded_from"},
};

// What the error of a record reads when its process ended before the operation did.
const char* const kGoneError = "kv318ctl ended before the operation did (crash, kill or power cut)";

QString Text(const std::string& text) { return QString::fromStdString(text); }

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

HistoryFirmware FirmwareOf(const QVariant& kind, const QVariant& version) {
  HistoryFirmware firmware;
  if (kind.toString() == "application") firmware.firmware = FirmwareKind::kApplication;
  if (kind.toString() == "bootloader") firmware.firmware = FirmwareKind::kBootloader;
  if (!version.isNull()) firmware.version = version.toInt();
  return firmware;
}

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
  record.slot = row.value(17).toString().toStdString();
  record.port = row.value(18).toString().toStdString();
  if (!row.value(19).isNull()) record.package_version = row.value(19).toInt();
  record.package_key_id = row.value(20).toString().toStdString();
  record.payload_sha256 = row.value(21).toString().toStdString();
  if (!row.value(22).isNull()) record.downgraded_from = row.value(22).toInt();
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

}  // namespace

QString OneLine(const QSqlError& error) {
  QString text = error.text().trimmed();
  text.replace('\n', QLatin1String("; "));
  return text.simplified();
}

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
  query.bindValue(":slot", Text(record.slot));
  query.bindValue(":port", Text(record.port));
  query.bindValue(":package_version", Optional(record.package_version));
  query.bindValue(":package_key", Text(record.package_key_id));
  query.bindValue(":payload", Text(record.payload_sha256));
  query.bindValue(":downgraded_from", Optional(record.downgraded_from));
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

LocalStore::LocalStore(QString path, QString connection, ProcessIdentity self, int layout)
    : path_(std::move(path)),
      connection_(std::move(connection)),
      self_(std::move(self)),
      layout_(std::clamp(layout, 1, int(kLocalLayoutSteps.size()))) {}

LocalStore::~LocalStore() {
  if (!QSqlDatabase::contains(connection_)) return;
  QSqlDatabase::database(connection_, false).close();
  QSqlDatabase::removeDatabase(connection_);
}

std::string LocalStore::Failure(const QSqlError& error) const {
  return path_.toStdString() + ": " + OneLine(error).toStdString();
}

bool LocalStore::Open(std::string& error) {
  const std::string where = path_.toStdString() + ": ";
  if (!QSqlDatabase::isDriverAvailable("QSQLITE")) {
    error = "the history needs Qt's SQLite driver (Debian: libqt6sql6-sqlite)";
    return false;
  }
  const QString folder = QFileInfo(path_).absolutePath();
  if (!QDir().mkpath(folder)) {
    error = where + "its folder cannot be made";
    return false;
  }
  // Nothing is opened where another user could have planted a link: the store's folder and the
  // one that holds it are this user's alone (or sticky), and no link stands at the store's name
  // or at those of the files SQLite keeps beside it.
  const std::string safety_prefix = "the history store is not opened: ";
  for (const QString& one : {folder, QFileInfo(folder).absolutePath()}) {
    std::string why;
    if (!FolderIsSafe(QFile::encodeName(one).toStdString(), why)) {
      error = safety_prefix + why;
      refused_ = true;
      return false;
    }
  }
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string why;
    if (!NotALink(QFile::encodeName(path_).toStdString() + suffix, why)) {
      error = safety_prefix + why;
      refused_ = true;
      return false;
    }
  }
  QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection_);
  db.setDatabaseName(path_);
  // Another kv318ctl writing at the same moment holds the lock for milliseconds: wait for it.
  db.setConnectOptions("QSQLITE_BUSY_TIMEOUT=10000");
  if (!db.open()) {
    error = Failure(db.lastError());
    return false;
  }
  QSqlQuery query(db);
  const auto run = [&](const QString& statement) {
    if (query.exec(statement)) return true;
    error = Failure(query.lastError());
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
  if (version > layout_) {
    query.exec("ROLLBACK");
    error = where + "the history there has layout " + std::to_string(version) +
            ", newer than this kv318ctl knows (" + std::to_string(layout_) +
            "): use a newer kv318ctl";
    return false;
  }
  const auto foreign = [&](const std::string& what) {
    query.exec("ROLLBACK");
    error = where + "not a kv318ctl history (" + what +
            "): not used; move it away, and a new store is made";
    refused_ = true;
    return false;
  };
  if (version == 0) {
    // A file of no layout of ours that already holds tables is someone else's.
    if (!run("SELECT count(*) FROM sqlite_master WHERE type = 'table'") || !query.next()) {
      query.exec("ROLLBACK");
      return false;
    }
    if (query.value(0).toInt() != 0) return foreign("tables of another program");
  } else {
    // The layout it says it has, checked before anything is changed: a store whose table lacks a
    // column would take no record, and one that is not of the layout it says is not migrated.
    if (!run("PRAGMA table_info(records)")) {
      query.exec("ROLLBACK");
      return false;
    }
    std::set<QString> columns;
    while (query.next()) columns.insert(query.value(1).toString());
    if (columns.empty()) return foreign("no table of records");
    for (int layout = 1; layout <= version; ++layout) {
      for (const char* column : kNeededColumns[std::size_t(layout - 1)]) {
        if (columns.count(column) == 0) {
          return foreign(std::string("its records have no column ") + column);
        }
      }
    }
  }
  if (version < layout_) {
    // Made, or brought to this program's layout, in the one transaction that holds the store's
    // write lock: another kv318ctl opening it meanwhile waits, then finds it done.
    for (int step = version; step < layout_; ++step) {
      for (const char* statement : kLocalLayoutSteps[std::size_t(step)]) {
        if (!run(statement)) {
          query.exec("ROLLBACK");
          return false;
        }
      }
    }
    if (!run(QString("PRAGMA user_version=%1").arg(layout_))) {
      query.exec("ROLLBACK");
      return false;
    }
  }
  return run("COMMIT");
}

bool LocalStore::MarkGoneAsInterrupted(std::string& error) {
  QSqlDatabase db = QSqlDatabase::database(connection_, false);
  QSqlQuery running(db);
  running.prepare(
      "SELECT id, boot, pid, process_start FROM records"
      " WHERE state = 'running' AND host = :host");
  running.bindValue(":host", Text(self_.host));
  if (!running.exec()) return true;  // nothing can be marked; the records stay as they are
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
  bool marked = true;
  for (const QString& id : gone) {
    mark.bindValue(":error", kGoneError);
    mark.bindValue(":id", id);
    if (!mark.exec() && marked) {
      error = Failure(mark.lastError());
      marked = false;
    }
  }
  return marked;
}

bool LocalStore::Write(const HistoryRecord& record, bool whole, std::string& error) {
  QSqlQuery query(QSqlDatabase::database(connection_, false));
  QString statement =
      QString(
          "INSERT INTO records (%1, host, boot, pid, process_start) VALUES (:id, :state,"
          " :started, :ended, :station, :unit, :operation, :image, :settings, :fw_before,"
          " :v_before, :fw_after, :v_after, :ok, :error, :ms, :tool, :slot, :port,"
          " :package_version, :package_key, :payload, :downgraded_from, :host, :boot, :pid,"
          " :start)")
          .arg(kColumns);
  if (whole) {
    // The end of a record: only a running one is ended. The end knows what the beginning did,
    // and more: the port a unit came back on, and whether a newer version was flashed over.
    statement +=
        " ON CONFLICT (id) DO UPDATE SET state = excluded.state, ended_ms = excluded.ended_ms,"
        " firmware_after = excluded.firmware_after, version_after = excluded.version_after,"
        " ok = excluded.ok, error = excluded.error, ms = excluded.ms, slot = excluded.slot,"
        " port = excluded.port, package_version = excluded.package_version,"
        " package_key_id = excluded.package_key_id, payload_sha256 = excluded.payload_sha256,"
        " downgraded_from = excluded.downgraded_from"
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
  error = Failure(query.lastError());
  return false;
}

bool LocalStore::Read(const HistoryFilter& filter,
                      const std::function<void(const HistoryRecord&)>& each, std::string& error) {
  QString statement = QString("SELECT %1 FROM records WHERE 1 = 1").arg(kColumns);
  if (filter.since_ms) statement += " AND started_ms >= ?";
  if (!filter.units.empty()) {
    statement += " AND unit IN (?";
    for (std::size_t i = 1; i < filter.units.size(); ++i) statement += ", ?";
    statement += ")";
  }
  if (!filter.slot_names.empty()) {
    statement += " AND slot IN (?";
    for (std::size_t i = 1; i < filter.slot_names.size(); ++i) statement += ", ?";
    statement += ")";
  }
  statement += " ORDER BY started_ms, rowid";
  QSqlQuery query(QSqlDatabase::database(connection_, false));
  query.setForwardOnly(true);
  query.prepare(statement);
  if (filter.since_ms) query.addBindValue(qint64(*filter.since_ms));
  for (const std::string& unit : filter.units) query.addBindValue(Text(unit));
  for (const std::string& slot : filter.slot_names) query.addBindValue(Text(slot));
  if (!query.exec()) {
    error = Failure(query.lastError());
    return false;
  }
  while (query.next()) each(RecordOf(query));
  return true;
}

bool LocalStore::Unsent(std::vector<HistoryRecord>& records, std::string& error) {
  QSqlQuery query(QSqlDatabase::database(connection_, false));
  query.setForwardOnly(true);
  if (!query.exec(QString("SELECT %1 FROM records WHERE sent_state <> state ORDER BY rowid")
                      .arg(kColumns))) {
    error = Failure(query.lastError());
    return false;
  }
  while (query.next()) records.push_back(RecordOf(query));
  return true;
}

bool LocalStore::MarkSent(const HistoryRecord& record, std::string& error) {
  QSqlQuery mark(QSqlDatabase::database(connection_, false));
  mark.prepare("UPDATE records SET sent_state = :state WHERE id = :id AND state = :now");
  mark.bindValue(":state", Name(record.state));
  mark.bindValue(":id", Text(record.id));
  mark.bindValue(":now", Name(record.state));
  if (mark.exec()) return true;
  error = Failure(mark.lastError());
  return false;
}

int LocalStore::Waiting() {
  QSqlQuery query(QSqlDatabase::database(connection_, false));
  if (!query.exec("SELECT count(*) FROM records WHERE sent_state <> state") || !query.next()) {
    return 0;
  }
  return query.value(0).toInt();
}

}  // namespace kv318::cli
