/*
 * Runs a PostgreSQL server for tests, from the programs installed on the machine and with TCP on
 * loopback alone. The constructor finds the programs, makes up the passwords and prepares the
 * folders; the first Start creates the cluster, the role and the database, and later ones start
 * the same data again. Run launches every program, as nobody where the owner of the data is needed
 * and the process is root, because initdb and the server refuse to run as root. The port is chosen
 * in Start, so the URLs are of use only after it.
 */
#include "tests/support/postgres_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QUrl>
#include <QUuid>
#include <algorithm>
#include <vector>

namespace kv318::testing {

namespace {

// The newest PostgreSQL of the machine: /usr/lib/postgresql/VERSION/bin (Debian's layout).
std::string BinFolder() {
  const QDir root("/usr/lib/postgresql");
  QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  // Compared as numbers, since as text "9.6" would come before "16".
  std::sort(versions.begin(), versions.end(),
            [](const QString& a, const QString& b) { return a.toDouble() > b.toDouble(); });
  for (const QString& version : versions) {
    const QString bin = root.filePath(version + "/bin");
    bool complete = true;
    for (const char* program : {"initdb", "pg_ctl", "postgres", "psql"}) {
      // A version with only some of the programs, such as a client-only install, is passed over
      // for the next older one.
      complete = complete && QFileInfo(bin + "/" + program).isExecutable();
    }
    if (complete) return bin.toStdString();
  }
  return {};
}

// Encodes everything but letters, digits and "-._~", so a "/" becomes "%2F" and cannot end a part
// of the URL early.
std::string Encoded(const std::string& text) {
  return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString();
}

// Port 0 lets the system pick a free one. The probe closes on return, so another process may take
// the port before the server does; Start retries for that. Returns 0 when listening fails.
int FreePort() {
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost, 0)) return 0;
  return probe.serverPort();
}

}  // namespace

std::string PostgresServer::Missing() {
  if (BinFolder().empty()) {
    return "no PostgreSQL server programs in /usr/lib/postgresql/*/bin (Debian: postgresql; "
           "scripts/deps.sh installs it)";
  }
  // The same path that Run uses to change the user.
  if (::geteuid() == 0 && !QFileInfo("/usr/bin/setpriv").isExecutable()) {
    return "running as root, and no setpriv to run PostgreSQL as nobody (Debian: util-linux)";
  }
  if (::geteuid() == 0 && ::getpwnam("nobody") == nullptr) return "no user nobody";
  return {};
}

PostgresServer::PostgresServer() : bin_(BinFolder()) {
  as_nobody_ = ::geteuid() == 0;
  data_ = dir_.filePath("data").toStdString();
  socket_ = dir_.filePath("run").toStdString();
  // Characters a URL must percent-encode, so that the tests go through the decoding.
  password_ = "p@ss:w/rd%?&#" + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString();
  admin_password_ = QUuid::createUuid().toString(QUuid::Id128).toStdString();
  QDir().mkpath(QString::fromStdString(data_));
  QDir().mkpath(QString::fromStdString(socket_));
  ::chmod(data_.c_str(), 0700);
  if (as_nobody_) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody != nullptr) {
      ::chmod(dir_.path().toLocal8Bit().constData(), 0755);
      // Both folders go to nobody, as the server insists on owning its data folder and creates its
      // socket and log in the other.
      for (const std::string& path : {data_, socket_}) {
        if (::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return;
      }
    }
  }
}

PostgresServer::~PostgresServer() {
  // Nothing to stop after a Stop that succeeded or when no start did.
  if (!running_) return;
  std::string output;
  Run("pg_ctl", {"-D", data_, "-m", "immediate", "-w", "stop"}, true, output);
}

bool PostgresServer::Run(const std::string& program, const std::vector<std::string>& args,
                         bool as_owner, std::string& output) const {
  QStringList arguments;
  QString executable = QString::fromStdString(bin_ + "/" + program);
  if (as_owner && as_nobody_) {
    const passwd* nobody = ::getpwnam("nobody");
    // The numeric ids replace root's, and root's supplementary groups are dropped; "--" keeps
    // setpriv from reading the program's own options as its own.
    arguments << QString("--reuid=%1").arg(nobody->pw_uid)
              << QString("--regid=%1").arg(nobody->pw_gid) << "--clear-groups"
              << "--" << executable;
    executable = "/usr/bin/setpriv";
  }
  for (const std::string& arg : args) arguments << QString::fromStdString(arg);
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  // psql takes the superuser's password from here, so it neither prompts nor shows it among its
  // arguments.
  environment.insert("PGPASSWORD", QString::fromStdString(admin_password_));
  // Keeps the messages untranslated, whatever the language of the machine.
  environment.insert("LC_ALL", "C");
  process.setProcessEnvironment(environment);
  process.setWorkingDirectory(dir_.path());
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(executable, arguments);
  // In milliseconds: twice the 60 seconds pg_ctl is given to start the server, so pg_ctl gives up
  // first and its own message is reported.
  if (!process.waitForFinished(120000)) {
    process.kill();
    process.waitForFinished();
    output = program + " did not finish";
    return false;
  }
  output = QString::fromUtf8(process.readAll()).trimmed().toStdString();
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool PostgresServer::Start(std::string& error) {
  if (!dir_.isValid()) {
    error = "no temporary folder";
    return false;
  }
  std::string output;
  // Only until the cluster has been made and started once; a second initdb would refuse the filled
  // data folder.
  if (!made_) {
    const std::string password_file = socket_ + "/admin-password";
    QFile file(QString::fromStdString(password_file));
    if (!file.open(QIODevice::WriteOnly)) {
      error = "cannot write " + password_file;
      return false;
    }
    file.write(QByteArray::fromStdString(admin_password_ + "\n"));
    file.close();
    ::chmod(password_file.c_str(), 0644);
    if (!Run("initdb",
             {"-D", data_, "-U", "postgres", "--pwfile=" + password_file, "--auth=scram-sha-256",
              "-E", "UTF8", "--locale=C", "--no-sync"},
             true, output)) {
      error = "initdb: " + output;
      return false;
    }
    QFile::remove(QString::fromStdString(password_file));
  }
  // The port is kept across a stop and a start, so that the URL stays the same; on the first
  // start, another free one is tried if the one found was taken meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A first start that fails moves on to another port, such as on attempt 1 and 2; once made_ is
    // set, the port stays.
    if (port_ == 0 || (!made_ && attempt > 0)) port_ = FreePort();
    const std::string settings =
        "-c port=" + std::to_string(port_) +
        " -c listen_addresses=127.0.0.1 -c unix_socket_directories=" + socket_ +
        " -c fsync=off -c full_page_writes=off";
    // "-w" returns once the server accepts connections, so psql can follow at once. "-l" sends the
    // server's output to a file instead of the pipe that Run reads.
    if (Run("pg_ctl",
            {"-D", data_, "-l", socket_ + "/server.log", "-w", "-t", "60", "-o", settings, "start"},
            true, output)) {
      running_ = true;
      break;
    }
    error = "pg_ctl start: " + output;
    if (made_) return false;
  }
  if (!running_) return false;
  if (!made_) {
    made_ = true;
    std::string rows;
    // Two "-c" options, because CREATE DATABASE cannot run inside a transaction and statements
    // sharing one "-c" would form one. The password contains no single quote, so it fits the SQL
    // literal unescaped.
    if (!Run("psql",
             {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p", std::to_string(port_),
              "-U", "postgres", "-d", "postgres", "-c",
              "CREATE ROLE kv318 LOGIN PASSWORD '" + password_ + "'", "-c",
              "CREATE DATABASE kv318_history OWNER kv318"},
             false, rows)) {
      error = "psql: " + rows;
      return false;
    }
  }
  return true;
}

bool PostgresServer::Stop(std::string& error) {
  std::string output;
  // "fast" disconnects the clients and shuts down in order, so the next Start finds the data
  // complete; the destructor's "immediate" skips that.
  if (!Run("pg_ctl", {"-D", data_, "-m", "fast", "-w", "stop"}, true, output)) {
    error = "pg_ctl stop: " + output;
    return false;
  }
  running_ = false;
  return true;
}

std::string PostgresServer::Url() const {
  return "postgresql://kv318:" + Encoded(password_) + "@127.0.0.1:" + std::to_string(port_) +
         "/kv318_history";
}

// The host is left out before the path and given as a parameter: libpq takes a host beginning with
// "/" as the folder of a Unix socket.
std::string PostgresServer::SocketUrl() const {
  return "postgresql://kv318:" + Encoded(password_) + "@/kv318_history?host=" + Encoded(socket_) +
         "&port=" + std::to_string(port_);
}

bool PostgresServer::Sql(const std::string& sql, std::string& output, std::string& error) const {
  return Psql("-c", sql, output, error);
}

bool PostgresServer::SqlFile(const std::string& path, std::string& output,
                             std::string& error) const {
  return Psql("-f", path, output, error);
}

bool PostgresServer::Psql(const std::string& option, const std::string& value, std::string& output,
                          std::string& error) const {
  // Connects as the superuser, not as the role in the URLs. "-At" gives bare rows with "|" between
  // columns, and ON_ERROR_STOP makes a script end with a failing exit code at its first error.
  if (!Run("psql",
           {"-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-h", "127.0.0.1", "-p",
            std::to_string(port_), "-U", "postgres", "-d", "kv318_history", option, value},
           false, output)) {
    error = "psql: " + output;
    return false;
  }
  return true;
}

}  // namespace kv318::testing
