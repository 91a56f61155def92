// What the tests of real programs against the real kv318-sim share: a private folder, the server
// on a socket in it, its state file and its flash. Include it in a test target that defines
// KV318_SIM_BIN.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "tests/e2e/process.h"
#include "tests/support/program_output.h"

namespace kv318::e2e {

using testing::ReadAll;

// One value of the simulator's state file ("key value" lines).
inline std::string StateValue(const std::string& state_file, const std::string& key) {
  std::ifstream in(state_file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return {};
}

class SimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    socket_ = Path("sim.sock");
    state_ = Path("device.state");
  }

  std::string Path(const std::string& name) const {
    return dir_.filePath(QString::fromStdString(name)).toStdString();
  }

  // Starts the server on socket_ and state_, with sim_options_ and then `extra` (mode, faults,
  // boards); returns once it listens.
  void StartSim(const QStringList& extra) {
    QStringList args{"--socket", QString::fromStdString(socket_), "--state",
                     QString::fromStdString(state_)};
    sim_ = std::make_unique<Process>(KV318_SIM_BIN, args + sim_options_ + extra);
    ASSERT_TRUE(sim_->started());
    using namespace std::chrono_literals;
    ASSERT_GE(sim_->WaitForLine("listening on", 30s), 0) << sim_->Transcript();
  }

  // A board's flash, as the server's dump-flash command writes it out; `board` 0 names none
  // (board 1, the one board of a one-board server).
  std::string Flash(int board = 0) {
    using namespace std::chrono_literals;
    const std::string file = Path("flash" + std::to_string(board) + ".dump");
    QFile::remove(QString::fromStdString(file));
    const int from = static_cast<int>(sim_->lines().size());
    sim_->Write("dump-flash " + (board > 0 ? std::to_string(board) + " " : std::string()) + file);
    EXPECT_GE(sim_->WaitForLine("written to", 10s, from), 0) << sim_->Transcript();
    return ReadAll(file);
  }

  QTemporaryDir dir_;
  std::string socket_;
  std::string state_;
  QStringList sim_options_;  // given to every server the test starts
  std::unique_ptr<Process> sim_;
};

}  // namespace kv318::e2e
