// Devices whose backend lives on the main thread, called from worker threads.
#include "link/thread_bound_device.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <memory>
#include <vector>

#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

// Records the thread of every call, and whether two calls were ever inside it at once.
class ThreadRecordingDevice final : public HidDevice {
 public:
  std::string VendorName() const override { return "www.kv318.example"; }
  std::string ProductName() const override { return "KV318"; }
  std::string Path() const override { return "recording"; }
  bool IsOpen() const override { return Enter(true); }
  bool OpenFile() override { return Enter(true); }
  bool CloseFile() override { return Enter(true); }
  bool SetFeature(const Report& report) override {
    last_sent = report;
    return Enter(report[1] != 0xEE);  // a send the device refuses
  }
  bool GetFeature(Report& report) override {
    report = last_sent;
    // Marks the answer, so a worker can tell that its own report object was filled in on the way
    // back.
    report[2] = 0x42;
    return Enter(true);
  }

  // Atomic because calls that wrongly came in on several threads must still be counted correctly,
  // and mutable because the const IsOpen counts too.
  mutable std::atomic<int> calls_off_home{0};
  mutable std::atomic<int> overlaps{0};
  mutable std::atomic<int> calls{0};
  QThread* home = nullptr;
  // A plain field without a lock: it relies on the calls arriving one at a time on the home
  // thread.
  Report last_sent{};

 private:
  bool Enter(bool result) const {
    // exchange returns the previous value, so true means that another call has entered and not yet
    // left.
    if (inside_.exchange(true)) ++overlaps;
    if (QThread::currentThread() != home) ++calls_off_home;
    ++calls;
    QThread::usleep(20);  // long enough for another caller to come in, were it let
    inside_ = false;
    return result;
  }
  mutable std::atomic<bool> inside_{false};
};

TEST(ThreadBoundDevice, CallsFromWorkersRunOnTheHomeThreadOneAtATime) {
  testing::EnsureApplication("thread_bound_device_tests");
  QObject home;
  auto device = std::make_shared<ThreadRecordingDevice>();
  device->home = QThread::currentThread();
  const HidDevicePtr bound = BindToThreadOf(&home, device);

  // Straight through on the home thread.
  EXPECT_TRUE(bound->OpenFile());
  EXPECT_EQ(bound->ProductName(), "KV318");

  constexpr int kWorkers = 4;
  constexpr int kRounds = 200;
  std::atomic<int> good{0};
  std::atomic<int> refused{0};
  std::vector<std::unique_ptr<QThread>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // w is copied because the loop goes on changing it; the rest is captured by reference and has
    // to outlive the threads.
    workers.emplace_back(QThread::create([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        Report out{};
        out[1] = static_cast<std::uint8_t>(round % 2 == 0 ? 0x1D : 0xEE);
        out[3] = static_cast<std::uint8_t>(w);
        const bool sent = bound->SetFeature(out);
        (sent ? good : refused)++;
        Report in{};
        if (bound->GetFeature(in) && in[2] == 0x42) ++good;
      }
    }));
    workers.back()->start();
  }
  // This thread is the home thread, so it must keep running its event loop while the workers call.
  // Blocking here until they finish would leave their calls waiting for good.
  ASSERT_TRUE(testing::PumpUntil(
      [&] {
        for (auto& worker : workers) {
          if (!worker->isFinished()) return false;
        }
        return true;
      },
      30000));
  EXPECT_EQ(device->calls_off_home, 0);
  EXPECT_EQ(device->overlaps, 0);
  EXPECT_EQ(refused, kWorkers * kRounds / 2);  // the results come back as they were
  // 4 workers with 200 rounds make 800 rounds. Every second send is refused, which gives 400
  // refused and 400 good, and the 800 receives bring good to 1200.
  EXPECT_EQ(good, kWorkers * kRounds / 2 + kWorkers * kRounds);
}

TEST(ThreadBoundDevice, WithoutItsHomeADeviceFailsLikeOneThatHasGone) {
  testing::EnsureApplication("thread_bound_device_tests");
  auto device = std::make_shared<ThreadRecordingDevice>();
  // Declared outside the block so that it outlives the home object, which is destroyed at the
  // closing brace.
  HidDevicePtr bound;
  {
    QObject home;
    device->home = QThread::currentThread();
    bound = BindToThreadOf(&home, device);
  }
  Report report{};
  EXPECT_FALSE(bound->OpenFile());
  EXPECT_FALSE(bound->SetFeature(report));
  EXPECT_FALSE(bound->GetFeature(report));
  EXPECT_EQ(bound->Path(), "recording");
  // The refused calls never reached the device. Path would not show up here, since it does not go
  // through Enter.
  EXPECT_EQ(device->calls, 0);
}

}  // namespace
}  // namespace kv318
