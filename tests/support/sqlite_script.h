// Runs an SQL script as SQLite's `.dump` writes it (one statement a line) on a database file, for
// tests that start from a store another program, or an earlier kv318ctl, left behind.
#pragma once

#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <string>

namespace kv318::testing {

// The file is made when missing. False with `error` set at the first statement that fails.
inline bool RunSqliteScript(const QString& database, const QString& script, std::string& error) {
  QFile file(script);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    error = script.toStdString() + ": cannot be read";
    return false;
  }
  const QString connection = "sqlite-script-" + database;
  bool ran = true;
  {
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", connection);
    db.setDatabaseName(database);
    if (!db.open()) {
      error = db.lastError().text().toStdString();
      ran = false;
    }
    QSqlQuery query(db);
    while (ran && !file.atEnd()) {
      const QString line = QString::fromUtf8(file.readLine()).trimmed();
      if (line.isEmpty() || line.startsWith("--")) continue;
      if (!query.exec(line)) {
        error = line.left(80).toStdString() + ": " + query.lastError().text().toStdString();
        ran = false;
      }
    }
    query.finish();
    db.close();
  }
  QSqlDatabase::removeDatabase(connection);
  return ran;
}

}  // namespace kv318::testing
