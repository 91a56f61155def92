// Nothing the programs or kv318-sim make is open to other users: the virtual device's socket is
// owner-only in a private folder, and a settings file is created as any other file of the user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>
#include <string>

#include "configurator/command_set.h"
#include "configurator/settings_file.h"
#include "sim/server/options.h"
#include "tests/support/board_rig.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

using configurator::ConfiguratorCommands;
using configurator::SaveStatus;

std::optional<struct stat> StatOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info;
}

// Sets or clears an environment variable for the length of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SimSocket, DefaultIsOwnerOnlyInTheUsersRuntimeDirectory) {
  testing::EnsureApplication("security_tests");
  QTemporaryDir runtime;  // made 0700, as the session's runtime directory is
  ASSERT_TRUE(runtime.isValid());
  QProcess sim;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert("XDG_RUNTIME_DIR", runtime.path());
  sim.setProcessEnvironment(environment);
  sim.start(KV318_SIM_PROGRAM, QStringList{});
  ASSERT_TRUE(sim.waitForStarted(5000));
  const std::string socket = runtime.filePath("kv318-sim.sock").toStdString();
  QByteArray output;
  const QDeadlineTimer deadline(10000);
  while (!output.contains("listening on") && !deadline.hasExpired() &&
         sim.state() == QProcess::Running) {
    sim.waitForReadyRead(100);
    output += sim.readAllStandardOutput();
  }
  EXPECT_TRUE(output.contains(QByteArray::fromStdString("listening on " + socket)))
      << output.data();

  const std::optional<struct stat> info = StatOf(socket);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(S_ISSOCK(info->st_mode));
  EXPECT_EQ(info->st_uid, ::getuid());
  EXPECT_EQ(info->st_mode & 077, 0u) << "group and others may not connect";

  sim.terminate();
  ASSERT_TRUE(sim.waitForFinished(5000));
  EXPECT_FALSE(StatOf(socket).has_value()) << "the socket goes with the server";
}

TEST(SimSocket, WithoutARuntimeDirectoryTheFolderIsMadePrivate) {
  const ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  std::string error;
  const std::string path = sim::DefaultSocketPath(error);
  ASSERT_FALSE(path.empty()) << error;
  const std::string folder = path.substr(0, path.rfind('/'));
  EXPECT_EQ(folder, "/tmp/kv318-sim-" + std::to_string(::getuid()));
  const std::optional<struct stat> info = StatOf(folder);
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(S_ISDIR(info->st_mode));
  EXPECT_EQ(info->st_uid, ::getuid());
  EXPECT_EQ(info->st_mode & 0777, 0700u);
}

TEST(SimSocket, AnEmptyRuntimeDirectoryCountsAsNone) {
  const ScopedEnv empty("XDG_RUNTIME_DIR", "");
  std::string error;
  const std::string path = sim::DefaultSocketPath(error);
  EXPECT_EQ(path.rfind("/tmp/kv318-sim-" + std::to_string(::getuid()) + "/", 0), 0u) << path;
}

// A settings file the configurator creates gets the permissions the user's umask gives any new
// file: no wider (a private umask keeps it private) and no narrower.
TEST(SettingsFilePermissions, NewFileFollowsTheUmask) {
  testing::EnsureApplication("security_tests");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  testing::BoardRig rig;
  ConfiguratorCommands commands(rig.link);

  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    const mode_t old = ::umask(mask);
    const QString path = dir.filePath(QString("new-%1.ini").arg(mask, 3, 8, QChar('0')));
    const SaveStatus status = SaveSettingsFile(commands, true, path).status;
    ::umask(old);
    ASSERT_EQ(status, SaveStatus::kSaved);
    const std::optional<struct stat> info = StatOf(path.toStdString());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->st_mode & 07777, 0666u & ~mask);
  }
}

}  // namespace
}  // namespace kv318
