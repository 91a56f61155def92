// The real programs against the real server: with their standard output a pipe whose reader goes
// away early (`KV318 s.ini | head -n 1`) the device work goes on, and the program ends as it would
// have; a settings file whose name is no UTF-8 is found and loaded.
#include <gtest/gtest.h>

#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/process.h"
#include "tests/e2e/sim_fixture.h"

namespace kv318::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Process;
using e2e::SimFixture;
using e2e::StateValue;

// A shell word that gives these bytes, whatever they are.
QString ShellBytes(const std::string& bytes) {
  std::string octal;
  for (const unsigned char byte : bytes) {
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\%03o", byte);
    octal += escape;
  }
  return QString::fromStdString("\"$(printf '" + octal + "')\"");
}

class ProgramsWithServer : public SimFixture {
 protected:
  // The program itself (exec'd, so its exit status and signal are its own) with its standard
  // output going to `reader`: "head -n 1", whose one line comes back here, or "true", which
  // reads nothing and is gone before the program's first line.
  std::unique_ptr<Process> StartInto(const QString& reader, const char* binary,
                                     const QStringList& args) {
    QStringList shell{"-c", QStringLiteral(R"(exec "$0" "$@" > >(%1))").arg(reader),
                      QString::fromUtf8(binary)};
    shell += args;
    return StartShell(shell);
  }

  // The program with one argument of exactly these bytes; its standard output comes back here.
  std::unique_ptr<Process> StartWithBytes(const char* binary, const std::string& argument) {
    return StartShell({"-c", "exec \"$0\" " + ShellBytes(argument), QString::fromUtf8(binary)});
  }

  std::unique_ptr<Process> StartShell(const QStringList& shell) {
    auto program = std::make_unique<Process>(
        "/bin/bash", shell,
        std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", socket_},
                                                         {"QT_QPA_PLATFORM", "offscreen"},
                                                         {"KV318_TRACE", ""}});
    EXPECT_TRUE(program->started());
    return program;
  }
};

// The configurator's first line is the attachment; the load's writes and its lines come after
// the reader has gone.
TEST_F(ProgramsWithServer, TheBatchLoadStillReachesTheDeviceAndSucceeds) {
  StartSim({"--mode", "application"});
  const std::string ini = Path("settings.ini");
  std::ofstream(ini) << "[LED_T]\nSTATE1=11\n[SYS]\nTEMP_DELAY=9\n";
  auto batch = StartInto("head -n 1", KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 0) << "-1: killed by a signal\n" << batch->Transcript();
  sim_->Write("quit");  // saves the state file
  ASSERT_TRUE(sim_->WaitForExit(10s));
  EXPECT_EQ(StateValue(state_, "temp_leds").substr(0, 2), "0b");
  const std::string eeprom = StateValue(state_, "eeprom");
  ASSERT_EQ(eeprom.size(), 512u);
  EXPECT_EQ(eeprom.substr(2 * 27, 2), "09");  // EE_INT_TEMP_DELAY
}

// Over ssh, or on a station without a desktop: neither DISPLAY nor WAYLAND_DISPLAY nor
// QT_QPA_PLATFORM is set. The batch mode goes on the offscreen platform by itself and loads the
// file as it would on a desktop.
TEST_F(ProgramsWithServer, TheBatchLoadWithoutADisplaySucceeds) {
  StartSim({"--mode", "application"});
  const std::string ini = Path("settings.ini");
  std::ofstream(ini) << "[LED_T]\nSTATE1=12\n[SYS]\nTEMP_DELAY=7\n";
  Process batch("/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                                 QString::fromStdString("KV318_VIRTUAL_DEVICE=" + socket_),
                                 "KV318_TRACE=", KV318_BIN, QString::fromStdString(ini)});
  ASSERT_TRUE(batch.started());
  ASSERT_TRUE(batch.WaitForExit(40s)) << batch.Transcript();
  EXPECT_EQ(batch.exit_code(), 0) << batch.Transcript();
  EXPECT_EQ(batch.lines(),
            (std::vector<std::string>{"USB-устройство KV318 подключено", "Загружен файл " + ini}));
  sim_->Write("quit");  // saves the state file
  ASSERT_TRUE(sim_->WaitForExit(10s));
  EXPECT_EQ(StateValue(state_, "temp_leds").substr(0, 2), "0c");
  const std::string eeprom = StateValue(state_, "eeprom");
  ASSERT_EQ(eeprom.size(), 512u);
  EXPECT_EQ(eeprom.substr(2 * 27, 2), "07");  // EE_INT_TEMP_DELAY
}

// Without a device the batch mode's one line is its complaint, written into the closed pipe: the
// program still ends as a run without a device does.
TEST_F(ProgramsWithServer, TheBatchModeWithoutADeviceEndsWithItsOwnStatus) {
  StartSim({"--mode", "application", "--start-unplugged"});
  const std::string ini = Path("settings.ini");
  std::ofstream(ini) << "[SYS]\nTEMP_DELAY=9\n";
  auto batch = StartInto("true", KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 1) << "-1: killed by a signal\n" << batch->Transcript();
}

// The updater's first line is the support site; the firmware file's line and the bootloader's
// identity come after it. It must still be there to be told to update.
TEST_F(ProgramsWithServer, TheUpdaterGoesOnAndRecognisesTheBootloader) {
  StartSim({"--mode", "bootloader"});
  const std::string firmware = Path("fw.bin");
  std::ofstream(firmware, std::ios::binary) << std::string(3000, '\x5A');
  auto boot = StartInto("head -n 1", KV318_BOOT_BIN, {QString::fromStdString(firmware), "EXIT"});
  // The bootloader's identity is read over the link once the device is found; its lines go out
  // long after the reader has gone.
  sim_->Drain(3s);
  boot->Drain(1s);
  EXPECT_TRUE(boot->running()) << "ended with " << boot->exit_code() << "\n" << boot->Transcript();
  EXPECT_EQ(boot->lines().size(), 1u) << boot->Transcript();
  boot->Terminate();
}

// Bytes of another encoding in a file name: the file is opened by them, and the log shows the name
// as far as it reads.
TEST_F(ProgramsWithServer, ASettingsFileWhoseNameIsNoUtf8IsLoaded) {
  StartSim({"--mode", "application"});
  const std::string ini = Path("bad") + "\xff" + "name.ini";
  std::ofstream(ini) << "[SYS]\nTEMP_DELAY=9\n";
  auto batch = StartWithBytes(KV318_BIN, ini);
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 0) << batch->Transcript();
  EXPECT_EQ(batch->lines(),
            (std::vector<std::string>{"USB-устройство KV318 подключено",
                                      "Загружен файл " + Path("bad\uFFFDname.ini")}));
  sim_->Write("quit");  // saves the state file
  ASSERT_TRUE(sim_->WaitForExit(10s));
  const std::string eeprom = StateValue(state_, "eeprom");
  ASSERT_EQ(eeprom.size(), 512u);
  EXPECT_EQ(eeprom.substr(2 * 27, 2), "09");  // EE_INT_TEMP_DELAY
}

// A missing file of such a name is not found, whatever has the name its text reads as.
TEST_F(ProgramsWithServer, AMissingSettingsFileWhoseNameIsNoUtf8IsNotFound) {
  StartSim({"--mode", "application"});
  std::ofstream(Path("bad\uFFFDname.ini")) << "[SYS]\nTEMP_DELAY=9\n";
  auto batch = StartWithBytes(KV318_BIN, Path("bad") + "\xff" + "name.ini");
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 1) << batch->Transcript();
  EXPECT_EQ(batch->lines(),
            (std::vector<std::string>{"USB-устройство KV318 подключено",
                                      "Не найден файл " + Path("bad\uFFFDname.ini")}));
}

}  // namespace
}  // namespace kv318::faults
