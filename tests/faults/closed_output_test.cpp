// Both programs with their standard output a pipe whose reader goes away after the first line
// (`KV318 s.ini | head -n 1`): the device work goes on, and the program ends as it would have.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "process.h"

namespace kv318::faults {
namespace {

using namespace std::chrono_literals;
using e2e::Process;

// One value of the simulator's state file ("key value" lines).
std::string StateValue(const std::string& state_file, const std::string& key) {
  std::ifstream in(state_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class ClosedOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    socket_ = Path("sim.sock");
    state_ = Path("device.state");
  }

  std::string Path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  void StartSim(const QStringList& extra) {
    sim_ = std::make_unique<Process>(
        KV318_SIM_BIN, QStringList{"--socket", QString::fromStdString(socket_), "--state",
                                   QString::fromStdString(state_)} +
                           extra);
    ASSERT_TRUE(sim_->started());
    ASSERT_GE(sim_->WaitForLine("listening on", 30s), 0) << sim_->Transcript();
  }

  // The program itself (exec'd, so its exit status and signal are its own) with its standard
  // output going to `reader`: "head -n 1", whose one line comes back here, or "true", which
  // reads nothing and is gone before the program's first line.
  std::unique_ptr<Process> StartInto(const QString& reader, const char* binary,
                                     const QStringList& args) {
    QStringList shell{"-c", QStringLiteral(R"(exec "$0" "$@" > >(%1))").arg(reader),
                      QString::fromUtf8(binary)};
    shell += args;
    auto program = std::make_unique<Process>(
        "/bin/bash", shell,
        std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", socket_},
                                                         {"QT_QPA_PLATFORM", "offscreen"},
                                                         {"KV318_TRACE", ""}});
    EXPECT_TRUE(program->started());
    return program;
  }

  QTemporaryDir dir_;
  std::string socket_;
  std::string state_;
  std::unique_ptr<Process> sim_;
};

// The configurator's first line is the attachment; the load's writes and its lines come after
// the reader has gone.
TEST_F(ClosedOutput, TheBatchLoadStillReachesTheDeviceAndSucceeds) {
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

// Without a device the batch mode's one line is its complaint, written into the closed pipe: the
// program still ends as a run without a device does.
TEST_F(ClosedOutput, TheBatchModeWithoutADeviceEndsWithItsOwnStatus) {
  StartSim({"--mode", "application", "--start-unplugged"});
  const std::string ini = Path("settings.ini");
  std::ofstream(ini) << "[SYS]\nTEMP_DELAY=9\n";
  auto batch = StartInto("true", KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 1) << "-1: killed by a signal\n" << batch->Transcript();
}

// The updater's first line is the support site; the firmware file's line and the bootloader's
// identity come after it. It must still be there to be told to update.
TEST_F(ClosedOutput, TheUpdaterGoesOnAndRecognisesTheBootloader) {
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

}  // namespace
}  // namespace kv318::faults

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
