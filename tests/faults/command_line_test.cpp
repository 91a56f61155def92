// Both programs started with odd command lines: empty, 100 kB long, not UTF-8, option-like.
// No device is found (the virtual-device socket has no server), so the updater only logs its
// first line, and the configurator's batch mode finds no device.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"

namespace kv318::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Process;

const std::string kSiteLine = std::string("Посетите сайт ") + KV318_SUPPORT_SITE_TEXT;
const std::string kNoDeviceLine = "Устройство не подключено!";
// 100 kB of Cyrillic text (two bytes a letter), under the kernel's 128 KiB per argument.
const std::string kLong = [] {
  std::string text;
  for (int i = 0; i < 51200; ++i) text += "я";
  return text;
}();
// Not UTF-8: a lone continuation byte and bytes that never occur in UTF-8.
const std::string kNotUtf8 = "\xff\xfe\x80.bin";

bool IsUtf8(const std::string& bytes) {
  const QByteArray raw = QByteArray::fromStdString(bytes);
  return QString::fromUtf8(raw).toUtf8() == raw;
}

// Starts `program` with the arguments byte for byte: through the shell, since QProcess can pass
// only text that survives the conversion to and from UTF-8.
std::unique_ptr<Process> Start(const std::string& program, const std::vector<std::string>& args) {
  std::string script = "exec \"$0\"";
  QStringList shell_args{"-c", QString()};
  shell_args << QString::fromStdString(program);
  int positional = 0;
  for (const std::string& arg : args) {
    if (IsUtf8(arg)) {
      script += " \"${" + std::to_string(++positional) + "}\"";
      shell_args << QString::fromStdString(arg);
    } else {
      std::string octal;
      for (unsigned char byte : arg) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        octal += escape;
      }
      script += " \"$(printf '" + octal + "')\"";
    }
  }
  shell_args[1] = QString::fromStdString(script);
  const std::string socket =
      QDir::tempPath().toStdString() + "/kv318-no-server-" + std::to_string(::getpid()) + ".sock";
  return std::make_unique<Process>("/bin/sh", shell_args,
                                   std::vector<std::pair<std::string, std::string>>{
                                       {"QT_QPA_PLATFORM", "offscreen"},
                                       {"KV318_VIRTUAL_DEVICE", socket},
                                       {"KV318_TRACE", ""},
                                   });
}

enum class Ending {
  kExits,         // ends by itself with `status`
  kKeepsRunning,  // interactive: still running once its start-up is over
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  Ending ending;
  int status;
  // Standard output: the exact lines, or (with `prefix_only`) the start of the first line.
  std::vector<std::string> lines;
  bool prefix_only = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Runs one case and checks how the program ended and what it printed.
void Check(const std::string& program, const Case& c) {
  const auto process = Start(program, c.args);
  ASSERT_TRUE(process->started());
  if (c.ending == Ending::kExits) {
    // The configurator's batch mode ends about 2.25 s after its start.
    ASSERT_TRUE(process->WaitForExit(30s)) << process->Transcript();
    EXPECT_EQ(process->exit_code(), c.status) << process->Transcript();
  } else {
    // Long enough for the arguments to be handled and the first events to run.
    process->Drain(1500ms);
    ASSERT_TRUE(process->running()) << "ended with " << process->exit_code() << "\n"
                                    << process->Transcript();
    process->Terminate();
  }
  if (c.prefix_only) {
    ASSERT_FALSE(process->lines().empty());
    EXPECT_EQ(process->lines().front().rfind(c.lines.front(), 0), 0u) << process->Transcript();
  } else {
    EXPECT_EQ(process->lines(), c.lines) << process->Transcript();
  }
}

// KV318_BOOT: the first argument names a firmware file in the program's directory (or is
// RUNAPP), the second may be EXIT; no argument starts anything by itself, so the program keeps
// running. --help and --version alone print and end with 0.
const std::vector<Case> kUpdaterCases = {
    {"NoArguments", {}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"Empty", {""}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"EmptyAndExit", {"", "EXIT"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"VeryLong", {kLong}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"VeryLongSecond", {"RUNAPP", kLong}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"NotUtf8", {kNotUtf8}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"NotUtf8AndExit", {kNotUtf8, "EXIT"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"ShortOption", {"-x"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"LongOption", {"--foo"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"HelpWithSecondArgument", {"--help", "EXIT"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"ThreeArguments", {"-x", "--foo", "EXIT"}, Ending::kKeepsRunning, 0, {kSiteLine}},
    {"Help", {"--help"}, Ending::kExits, 0, {"Usage: KV318_BOOT"}, true},
    {"ShortHelp", {"-h"}, Ending::kExits, 0, {"Usage: KV318_BOOT"}, true},
    {"Version", {"--version"}, Ending::kExits, 0, {"KV318_BOOT (V2) " KV318_PROJECT_VERSION}},
};

// KV318: exactly one argument is the batch mode, whatever it looks like: without a device it
// logs that, closes itself and ends with 1. None, or two and more, is interactive: nothing is
// logged without a device. --help and --version alone print and end with 0.
const std::vector<Case> kConfiguratorCases = {
    {"NoArguments", {}, Ending::kKeepsRunning, 0, {}},
    {"Empty", {""}, Ending::kExits, 1, {kNoDeviceLine}},
    {"VeryLong", {kLong}, Ending::kExits, 1, {kNoDeviceLine}},
    {"NotUtf8", {kNotUtf8}, Ending::kExits, 1, {kNoDeviceLine}},
    {"ShortOption", {"-x"}, Ending::kExits, 1, {kNoDeviceLine}},
    {"LongOption", {"--foo"}, Ending::kExits, 1, {kNoDeviceLine}},
    {"TwoEmpty", {"", ""}, Ending::kKeepsRunning, 0, {}},
    {"TwoOptions", {"--foo", "-x"}, Ending::kKeepsRunning, 0, {}},
    {"HelpWithSecondArgument", {"--help", "x.ini"}, Ending::kKeepsRunning, 0, {}},
    {"LongAndNotUtf8", {kLong, kNotUtf8}, Ending::kKeepsRunning, 0, {}},
    {"Help", {"--help"}, Ending::kExits, 0, {"Usage: KV318"}, true},
    {"ShortHelp", {"-h"}, Ending::kExits, 0, {"Usage: KV318"}, true},
    {"Version", {"--version"}, Ending::kExits, 0, {"KV318 (V1) " KV318_PROJECT_VERSION}},
};

class UpdaterCommandLine : public ::testing::TestWithParam<Case> {};
TEST_P(UpdaterCommandLine, BehavesAsDocumented) { Check(KV318_BOOT_BIN, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, UpdaterCommandLine, ::testing::ValuesIn(kUpdaterCases),
                         [](const auto& param_info) { return param_info.param.name; });

class ConfiguratorCommandLine : public ::testing::TestWithParam<Case> {};
TEST_P(ConfiguratorCommandLine, BehavesAsDocumented) { Check(KV318_BIN, GetParam()); }
INSTANTIATE_TEST_SUITE_P(Cases, ConfiguratorCommandLine, ::testing::ValuesIn(kConfiguratorCases),
                         [](const auto& param_info) { return param_info.param.name; });

// An option-like first argument is a file name like any other: a firmware file of that name in
// the program's directory is loaded.
TEST(UpdaterCommandLineFile, OptionLikeNameOfAFileInTheProgramDirectoryIsLoaded) {
  const std::string name = "--kv318-fault-test-" + std::to_string(::getpid()) + ".bin";
  const QString path = QFileInfo(QString::fromUtf8(KV318_BOOT_BIN)).absolutePath() + "/" +
                       QString::fromStdString(name);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(QByteArray(300, '\x5A')), 300);
  }
  Check(KV318_BOOT_BIN,
        {"OptionLikeFile", {name}, Ending::kKeepsRunning, 0, {kSiteLine, "Загружено 300 байт"}});
  QFile::remove(path);
}

// A firmware file whose name is no UTF-8 is opened by the name's own bytes.
TEST(UpdaterCommandLineFile, AFileWhoseNameIsNoUtf8IsLoaded) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string path = dir.path().toStdString() + "/fw" + kNotUtf8;
  {
    std::ofstream file(path, std::ios::binary);
    file << std::string(300, '\x5A');
  }
  Check(KV318_BOOT_BIN,
        {"NotUtf8File", {path}, Ending::kKeepsRunning, 0, {kSiteLine, "Загружено 300 байт"}});
}

// A program started as over ssh or by a service on a station without a desktop: neither DISPLAY
// nor WAYLAND_DISPLAY nor QT_QPA_PLATFORM is set. Its standard error goes to a file.
struct WithoutDisplay {
  QTemporaryDir dir;
  std::string socket = dir.filePath("no-server.sock").toStdString();
  std::string errors = dir.filePath("stderr.txt").toStdString();
  std::unique_ptr<Process> process;

  WithoutDisplay(const std::string& program, const QStringList& args) {
    QStringList env_args{"-u",
                         "DISPLAY",
                         "-u",
                         "WAYLAND_DISPLAY",
                         "-u",
                         "QT_QPA_PLATFORM",
                         QString::fromStdString("KV318_VIRTUAL_DEVICE=" + socket),
                         QString::fromStdString(program)};
    env_args += args;
    process = std::make_unique<Process>(
        "/usr/bin/env", env_args,
        std::vector<std::pair<std::string, std::string>>{{"KV318_TRACE", ""}}, errors);
  }

  // The lines of standard error so far.
  std::vector<std::string> ErrorLines() const {
    std::ifstream in(errors);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

int CountLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

struct NoDisplayCase {
  const char* name;
  const char* program;
  QStringList args;
  Ending ending;
  std::vector<std::string> lines;  // standard output, exactly
  std::string error_line;          // one line of standard error, or empty
};

void PrintTo(const NoDisplayCase& c, std::ostream* os) { *os << c.name; }

const std::string kNoDisplay =
    ": no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open";

// The runs that need no one at the screen go on the offscreen platform by themselves (Qt would
// abort them otherwise, for want of its xcb plugin's display); the interactive starts end at
// once with one line on standard error.
const std::vector<NoDisplayCase> kNoDisplayCases = {
    {"ConfiguratorBatchModeRuns", KV318_BIN, {"settings.ini"}, Ending::kExits, {kNoDeviceLine}, ""},
    {"ConfiguratorInteractiveIsRefused",
     KV318_BIN,
     {},
     Ending::kExits,
     {},
     "KV318" + kNoDisplay + "; 'KV318 SETTINGS-FILE' loads a settings file without one"},
    {"ConfiguratorTwoArgumentsIsInteractive",
     KV318_BIN,
     {"a.ini", "b.ini"},
     Ending::kExits,
     {},
     "KV318" + kNoDisplay + "; 'KV318 SETTINGS-FILE' loads a settings file without one"},
    {"UpdaterRunAppRuns", KV318_BOOT_BIN, {"RUNAPP"}, Ending::kKeepsRunning, {kSiteLine}, ""},
    {"UpdaterExitRuns",
     KV318_BOOT_BIN,
     {"KV318.bin", "EXIT"},
     Ending::kKeepsRunning,
     {kSiteLine},
     ""},
    {"UpdaterInteractiveIsRefused",
     KV318_BOOT_BIN,
     {},
     Ending::kExits,
     {},
     "KV318_BOOT" + kNoDisplay},
    {"UpdaterFileWithoutExitIsRefused",
     KV318_BOOT_BIN,
     {"KV318.bin"},
     Ending::kExits,
     {},
     "KV318_BOOT" + kNoDisplay},
};

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, UnattendedRunsGoOffscreenInteractiveStartsSaySo) {
  const NoDisplayCase& c = GetParam();
  WithoutDisplay run(c.program, c.args);
  ASSERT_TRUE(run.process->started());
  if (c.ending == Ending::kExits) {
    ASSERT_TRUE(run.process->WaitForExit(30s)) << run.process->Transcript();
    // The batch mode without a device, and a refused start: 1; never Qt's abort (134).
    EXPECT_EQ(run.process->exit_code(), 1) << Joined(run.ErrorLines());
  } else {
    run.process->Drain(2000ms);
    ASSERT_TRUE(run.process->running()) << "ended with " << run.process->exit_code() << "\n"
                                        << Joined(run.ErrorLines());
    run.process->Terminate();
  }
  EXPECT_EQ(run.process->lines(), c.lines) << Joined(run.ErrorLines());
  const std::vector<std::string> errors = run.ErrorLines();
  if (!c.error_line.empty()) {
    EXPECT_EQ(errors, std::vector<std::string>{c.error_line});
  } else {
    for (const std::string& line : errors) {
      EXPECT_EQ(line.find("no display"), std::string::npos) << line;
      EXPECT_EQ(line.find("xcb"), std::string::npos) << line;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDisplay, ::testing::ValuesIn(kNoDisplayCases),
                         [](const auto& param_info) { return param_info.param.name; });

// With KV318_VIRTUAL_DEVICE naming a socket where no server answers, standard error says so once,
// naming the socket, while the program keeps trying; standard output is the log as it was.
TEST(NoServer, StandardErrorNamesTheSocketOnceWhileTheProgramKeepsTrying) {
  struct Run {
    const char* program;
    QStringList args;
    Ending ending;
    std::vector<std::string> lines;
  };
  for (const Run& r : {Run{KV318_BIN, {"settings.ini"}, Ending::kExits, {kNoDeviceLine}},
                       Run{KV318_BOOT_BIN, {}, Ending::kKeepsRunning, {kSiteLine}}}) {
    SCOPED_TRACE(r.program);
    QTemporaryDir dir;
    const std::string socket = dir.filePath("nobody-here.sock").toStdString();
    const std::string errors = dir.filePath("stderr.txt").toStdString();
    Process process(
        r.program, r.args,
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KV318_VIRTUAL_DEVICE", socket}, {"KV318_TRACE", ""}},
        errors);
    ASSERT_TRUE(process.started());
    if (r.ending == Ending::kExits) {
      ASSERT_TRUE(process.WaitForExit(30s));
    } else {
      process.Drain(3500ms);  // three tries more, a second apart
      ASSERT_TRUE(process.running());
      process.Terminate();
    }
    EXPECT_EQ(process.lines(), r.lines);
    std::ifstream in(errors);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string program = QFileInfo(QString::fromUtf8(r.program)).fileName().toStdString();
    EXPECT_EQ(CountLines(lines, program + ": no virtual device server answers on " + socket +
                                    " (KV318_VIRTUAL_DEVICE); trying again every 1 s until one "
                                    "does"),
              1)
        << Joined(lines);
  }
}

}  // namespace
}  // namespace kv318::faults
