/*
 * Runs the in-process controller and its virtual board through arrivals, restarts, unplugs and
 * injected faults, and checks what a listener gets to see. The fixture records the Arrival and
 * Removal signals in the order they come; the tests act on the board, then pump the event loop
 * until a given number of them is in. A change takes effect on the device object at once while its
 * signal waits for the event loop, so counts are checked both before and after pumping.
 */
#include "sim/in_process_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <vector>

#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/reports.h"

namespace kv318::sim {
namespace {

using kv318::testing::MakeReport;

struct Event {
  bool arrival;
  HidDevicePtr device;
};

class InProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kv318::testing::EnsureApplication("sim_tests"); }

  // Builds the controller and connects to it the way a window does: after construction.
  void Make(bool plugged = true, Firmware firmware = Firmware::kApplication) {
    VirtualKv318::Settings settings;
    settings.firmware = firmware;
    controller_ = std::make_unique<InProcessController>(settings, plugged);
    // The delay before a restarted board returns, kept short so that the tests that pump for 100
    // ms wait five times as long as a return takes.
    controller_->replug_delay_ms = 20;
    QObject::connect(controller_.get(), &HidDeviceController::Arrival, [this](HidDevicePtr d) {
      events_.push_back({true, d});
    });
    QObject::connect(controller_.get(), &HidDeviceController::Removal, [this](HidDevicePtr d) {
      events_.push_back({false, d});
    });
  }

  // Runs the event loop until `count` events have come, for at most two seconds.
  void RunUntil(std::size_t count) {
    // A timeout is not reported here; it shows up in the event checks that follow a call.
    testing::PumpUntil([&] { return events_.size() >= count; });
  }

  // Identifies the board and returns the byte after the command echo: 0x30 from the application,
  // 0x32 from the bootloader. A failed exchange gives 0, which matches neither.
  static std::uint8_t GroupCode(HidDevice& device) {
    Report reply{};
    if (!device.SetFeature(MakeReport({0x1D})) || !device.GetFeature(reply)) return 0;
    return reply[2];
  }

  std::unique_ptr<InProcessController> controller_;
  std::vector<Event> events_;
};

TEST_F(InProcess, ABoardPresentAtStartArrivesThroughTheEventLoop) {
  Make();
  EXPECT_TRUE(events_.empty()) << "nothing may be emitted before the loop runs";
  ASSERT_NE(controller_->device(), nullptr);

  bool timer_fired = false;
  bool arrived_before_timer = false;
  // Started before the loop first runs, so the arrival has to be delivered ahead of even a 1 ms
  // timer. The callback refers to locals of this test, which is why the loop further down runs
  // until it has fired.
  QTimer::singleShot(1, [&] {
    timer_fired = true;
    arrived_before_timer = events_.size() == 1;
  });
  RunUntil(1);
  while (!timer_fired) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  EXPECT_TRUE(arrived_before_timer);

  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].arrival);
  EXPECT_EQ(events_[0].device, controller_->device());
  EXPECT_EQ(events_[0].device->VendorName(), "www.kv318.example");
  EXPECT_EQ(events_[0].device->ProductName(), "KV318");
  EXPECT_EQ(events_[0].device->Path(), "virtual:1");
  ASSERT_TRUE(events_[0].device->OpenFile());
  EXPECT_EQ(GroupCode(*events_[0].device), 0x30);
}

TEST_F(InProcess, AnUnpluggedBoardArrivesWhenPlugged) {
  Make(/*plugged=*/false);
  QCoreApplication::processEvents();
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(controller_->device(), nullptr);

  controller_->Plug();
  EXPECT_TRUE(events_.empty()) << "queued, not emitted inside Plug";
  RunUntil(1);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_TRUE(events_[0].arrival);
  EXPECT_EQ(events_[0].device, controller_->device());
}

TEST_F(InProcess, ApplicationRestartComesBackAsTheBootloader) {
  Make();
  RunUntil(1);
  HidDevicePtr application = events_.at(0).device;
  ASSERT_TRUE(application->OpenFile());

  // The request itself succeeds although it takes the board off the bus; from then on the old
  // object refuses transfers and opening, even before the removal has been emitted.
  EXPECT_TRUE(application->SetFeature(MakeReport({0xAA})));
  EXPECT_EQ(events_.size(), 1u) << "no event inside the exchange";
  EXPECT_EQ(controller_->device(), nullptr);
  Report reply{};
  EXPECT_FALSE(application->GetFeature(reply));
  EXPECT_FALSE(application->SetFeature(MakeReport({0x1D})));
  EXPECT_FALSE(application->OpenFile());

  RunUntil(3);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_FALSE(events_[1].arrival);
  EXPECT_EQ(events_[1].device, application) << "same object for arrival and removal";
  EXPECT_TRUE(events_[2].arrival);
  HidDevicePtr bootloader = events_[2].device;
  EXPECT_NE(bootloader, application);
  EXPECT_EQ(bootloader->ProductName(), "KV318 Bootloader");
  EXPECT_EQ(application->ProductName(), "KV318") << "the old object keeps its name";
  EXPECT_NE(bootloader->Path(), application->Path());
  EXPECT_EQ(bootloader, controller_->device());
  EXPECT_EQ(GroupCode(*bootloader), 0x32) << "opens itself on first exchange";
  EXPECT_TRUE(application->CloseFile()) << "closing a gone device is no error";
}

TEST_F(InProcess, StartApplicationComesBackAsTheApplication) {
  Make(true, Firmware::kBootloader);
  RunUntil(1);
  HidDevicePtr bootloader = events_.at(0).device;
  EXPECT_EQ(bootloader->ProductName(), "KV318 Bootloader");

  Report reply{};
  // Unlike the application's restart, this request is answered first. Reading the answer is what
  // makes the board leave, so the second request already fails.
  ASSERT_TRUE(bootloader->SetFeature(MakeReport({0xA0})));
  ASSERT_TRUE(bootloader->GetFeature(reply));
  EXPECT_EQ(reply[2], 1);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_FALSE(bootloader->SetFeature(MakeReport({0xA0}))) << "a retry finds it gone";

  RunUntil(3);
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_FALSE(events_[1].arrival);
  EXPECT_EQ(events_[1].device, bootloader);
  EXPECT_TRUE(events_[2].arrival);
  EXPECT_EQ(events_[2].device->ProductName(), "KV318");
  EXPECT_EQ(GroupCode(*events_[2].device), 0x30);
}

TEST_F(InProcess, UnplugAndPlug) {
  Make();
  RunUntil(1);
  HidDevicePtr first = events_.at(0).device;
  ASSERT_TRUE(first->OpenFile());

  controller_->Unplug();
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_EQ(controller_->device(), nullptr);
  EXPECT_FALSE(first->SetFeature(MakeReport({0x1D})));
  RunUntil(2);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(events_[1].arrival);
  EXPECT_EQ(events_[1].device, first);

  controller_->Unplug();  // already away: nothing more
  controller_->Plug();
  RunUntil(3);
  // Gives a surplus event from the second Unplug time to show before the count is checked.
  QCoreApplication::processEvents();
  ASSERT_EQ(events_.size(), 3u);
  EXPECT_TRUE(events_[2].arrival);
  EXPECT_NE(events_[2].device, first);
  EXPECT_EQ(GroupCode(*events_[2].device), 0x30);
  EXPECT_FALSE(first->OpenFile()) << "the old object stays dead";
}

TEST_F(InProcess, UnplugDuringARestartKeepsTheBoardAway) {
  Make();
  RunUntil(1);
  ASSERT_TRUE(events_[0].device->SetFeature(MakeReport({0xAA})));
  // The board is already off the bus and due back after 20 ms. The unplug has to cancel that
  // return without a second removal, which leaves two events in all.
  controller_->Unplug();
  RunUntil(2);
  // Longer than the return would take.
  testing::PumpFor(100);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(events_[1].arrival);
  EXPECT_EQ(controller_->device(), nullptr);
  EXPECT_FALSE(controller_->board().OnBus());
}

TEST_F(InProcess, InjectedUnplugRemovesWithoutReturn) {
  Make();
  RunUntil(1);
  HidDevicePtr device = events_[0].device;
  // One more transfer goes through, then the board is gone: the request succeeds and the read of
  // its answer fails.
  controller_->board().faults().unplug_after = 1;
  EXPECT_TRUE(device->SetFeature(MakeReport({0x1D})));
  Report reply{};
  EXPECT_FALSE(device->GetFeature(reply));
  RunUntil(2);
  testing::PumpFor(100);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_FALSE(events_[1].arrival);
  EXPECT_EQ(events_[1].device, device);
}

TEST_F(InProcess, InjectedCloseFailure) {
  Make();
  RunUntil(1);
  HidDevicePtr device = events_[0].device;
  ASSERT_TRUE(device->OpenFile());
  // Spoils one close only. The device counts as closed anyway, so it can be opened again and the
  // next close succeeds.
  controller_->board().faults().fail_closes = 1;
  EXPECT_FALSE(device->CloseFile());
  EXPECT_FALSE(device->IsOpen()) << "closed all the same";
  ASSERT_TRUE(device->OpenFile());
  EXPECT_TRUE(device->CloseFile());
}

TEST_F(InProcess, DeviceObjectsOutliveTheController) {
  Make();
  RunUntil(1);
  HidDevicePtr device = events_[0].device;
  // The test's own pointer keeps the device object alive: its name can still be read, but opening
  // and transfers fail. The last pass through the event loop runs whatever is still queued with
  // the controller gone.
  controller_.reset();
  EXPECT_FALSE(device->OpenFile());
  EXPECT_FALSE(device->SetFeature(MakeReport({0x1D})));
  EXPECT_EQ(device->ProductName(), "KV318");
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace kv318::sim
