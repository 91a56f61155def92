// kv318ctl's update of one unit against KV318_BOOT's: the same requests, in the same order, with
// the same waits, each on an in-process board in its bootloader.
#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <fstream>

#include "cli/unit_directory.h"
#include "cli/unit_job.h"
#include "sim/in_process_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/recording_log.h"
#include "tests/updater/window_support.h"

namespace kv318::cli {
namespace {

using sim::Firmware;
using sim::InProcessController;
using sim::VirtualKv318;

// Runs the same update twice, through the updater window and through RunUnitJob, on two separate
// simulated boards. Requests() reduces each board's trace to the reports sent to it, so that
// content and order can be compared directly. The waits asked of each side's fake clock are
// compared as well.
std::vector<Report> Requests(VirtualKv318& board) {
  std::vector<Report> requests;
  for (const auto& entry : board.trace()) {
    if (entry.set_feature) requests.push_back(entry.report);
  }
  return requests;
}

// Starting in the bootloader leaves the restart into it out of both runs; the 5 ms replug delay
// keeps the return to the application short.
std::unique_ptr<InProcessController> Bootloader() {
  VirtualKv318::Settings settings;
  settings.firmware = Firmware::kBootloader;
  auto controller = std::make_unique<InProcessController>(settings, /*plugged=*/true);
  controller->replug_delay_ms = 5;
  return controller;
}

class SameWire : public ::testing::TestWithParam<const char*> {};

TEST_P(SameWire, AsTheUpdaterWindowUpdates) {
  testing::EnsureApplication<QApplication>("cli_same_wire_tests");
  const std::string path = ::testing::TempDir() + "same_wire_fw" + GetParam();
  {
    std::string bytes(5000, '\0');
    // Adding i / 256 makes neighbouring 256-byte blocks differ: byte 0 is 0, while byte 256 is
    // 3328 + 1, which is 1 once cut to a char. Without it the blocks would repeat, and swapped
    // ones would look alike.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13 + i / 256);
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The window: the image on its command line, "*** ОБНОВИТЬ ***", the application back.
  auto window_controller = Bootloader();
  // Taken before the move, since the rig then owns the controller; valid only while the rig lives.
  InProcessController* window_board = window_controller.get();
  updater::testing::WindowRig rig({QString::fromStdString(path)}, std::move(window_controller));
  rig.clock.on_pump = [](std::uint32_t) { QCoreApplication::processEvents(); };
  QCoreApplication::processEvents();
  ASSERT_TRUE(testing::PumpUntil([&] { return rig.window->Attached(); }));
  rig.window->MainMenuCPUUpDate->trigger();
  ASSERT_TRUE(testing::PumpUntil(
      [&] { return window_board->board().firmware() == Firmware::kApplication; }));

  // kv318ctl: the unit found, updated, started.
  auto tool_controller = Bootloader();
  InProcessController* tool_board = tool_controller.get();
  testing::FakeClock main_clock;
  UnitDirectory directory(*tool_controller, main_clock, "www.kv318.example");
  ASSERT_TRUE(testing::PumpUntil([&] { return directory.Present().size() == 1; }));
  updater::FirmwareImage image;
  testing::RecordingLog image_log;
  image.LoadFirmwareFile(QString::fromStdString(path), image_log);
  UnitJob job;
  job.unit = directory.Present()[0];
  job.image = &image;
  // Kept apart from the directory's main_clock, so that the waits compared below are the job's
  // alone.
  testing::FakeClock tool_clock;
  UnitOutcome outcome;
  std::unique_ptr<QThread> worker(QThread::create([&] {
    testing::RecordingLog log;
    std::atomic<bool> stop{false};
    outcome = RunUnitJob(
        job, directory, tool_clock, log, [](Phase, int) {}, stop);
  }));
  worker->start();
  // This thread keeps delivering events while the job runs on its own; outcome is read only after
  // the worker has finished.
  ASSERT_TRUE(testing::PumpUntil([&] { return worker->isFinished(); }, 20000));
  ASSERT_TRUE(outcome.ok) << outcome.error;

  EXPECT_EQ(Requests(tool_board->board()), Requests(window_board->board()));
  // Two empty traces would also compare equal; this bound rules that out.
  EXPECT_GT(Requests(tool_board->board()).size(), 1000u);
  // The window waits a second after starting the application; the tool waits for it to arrive.
  std::vector<testing::FakeClock::Taken> window_waits = rig.clock.waits;
  // back() and pop_back() need an element.
  ASSERT_FALSE(window_waits.empty());
  EXPECT_EQ(window_waits.back(), (testing::FakeClock::Taken{WaitKind::kPump, 1000}));
  window_waits.pop_back();
  EXPECT_EQ(tool_clock.waits, window_waits);
  std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Images, SameWire, ::testing::Values(".bin", ".cbin"));

}  // namespace
}  // namespace kv318::cli
