// The in-process boards driven from several threads at once, as kv318ctl's workers drive them:
// each board's latency spent on its caller's thread, beside the other boards', one board's
// transfers one at a time and in order, and departures reported on the controller's thread.
#include <gtest/gtest.h>

#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/controller_group.h"
#include "sim/in_process_controller.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/reports.h"

namespace kv318::sim {
namespace {

using kv318::testing::MakeReport;
using namespace std::chrono_literals;

// Where `count` threads meet: each that arrives waits for the others, for at most 10 s.
class Meeting {
 public:
  explicit Meeting(int count) : count_(count) {}
  // True when every thread came while this one waited.
  bool Arrive() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_.notify_all();
    return all_.wait_for(lock, 10s, [this] { return arrived_ >= count_; });
  }

 private:
  const int count_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_;
};

class InProcessThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kv318::testing::EnsureApplication("sim_tests"); }
};

// Two boards, a thread each: the first transfer of each waits in its latency until the other's is
// in its latency too. Were the boards' transfers carried out one after another (on one thread, or
// under one lock), the first would wait alone and give up.
TEST_F(InProcessThreads, TwoBoardsSpendTheirLatencyAtOnceOnTheirCallersThreads) {
  ControllerGroup group(CountedBoards(2, 0x10));
  ASSERT_TRUE(testing::PumpUntil([&] { return group.member(1).device() != nullptr; }));
  Meeting meeting(2);
  struct PerBoard {
    std::thread::id waited_on;  // the thread the latency was spent on
    bool met = false;
    int waits = 0;
    std::thread::id caller;
    int good_replies = 0;
  };
  std::vector<PerBoard> seen(2);
  for (int i = 0; i < 2; ++i) {
    group.board(i).faults().latency = 1ms;
    group.board(i).latency_wait = [&, i](std::chrono::microseconds latency) {
      EXPECT_EQ(latency, 1ms);
      seen[i].waited_on = std::this_thread::get_id();
      if (seen[i].waits++ == 0) seen[i].met = meeting.Arrive();
    };
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      seen[i].caller = std::this_thread::get_id();
      const HidDevicePtr device = group.member(i).device();
      for (int n = 0; n < 20; ++n) {
        Report reply{};
        if (device->SetFeature(MakeReport({0x1D})) && device->GetFeature(reply) &&
            reply[8] == 0x10 + i) {
          ++seen[i].good_replies;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(seen[i].met) << "board " << i << " waited alone";
    EXPECT_EQ(seen[i].waited_on, seen[i].caller) << i;
    EXPECT_NE(seen[i].waited_on, std::this_thread::get_id()) << i;
    EXPECT_EQ(seen[i].waits, 40) << i;
    EXPECT_EQ(seen[i].good_replies, 20) << i;
  }
}

// One board, four threads writing to it at once: its transfers never overlap (the wait inside
// each would see another), none is lost, and each thread's come to the board in the order it
// made them.
TEST_F(InProcessThreads, OneBoardTakesItsTransfersOneAtATimeInOrder) {
  InProcessController controller(VirtualKv318::Settings{});
  const HidDevicePtr device = controller.device();
  ASSERT_NE(device, nullptr);
  VirtualKv318& board = controller.board();
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  board.faults().latency = 1us;
  board.latency_wait = [&](std::chrono::microseconds) {
    const int now = ++inside;
    if (now > most_inside) most_inside = now;
    std::this_thread::yield();  // room for another transfer to slip in, were it let
    --inside;
  };
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Thread t writes 0, 1, 2, ... to address t of the memory.
      for (int n = 0; n < kWrites; ++n) {
        if (!device->SetFeature(MakeReport({0x0E, std::uint8_t(t), std::uint8_t(n)}))) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(most_inside, 1);
  ASSERT_EQ(board.trace().size(), std::size_t(kThreads * kWrites));
  std::vector<int> last(kThreads, -1);
  for (const TraceEntry& entry : board.trace()) {
    ASSERT_TRUE(entry.ok);
    const int t = entry.report[2];
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(entry.report[3], last[t] + 1) << "thread " << t << "'s writes out of order";
    last[t] = entry.report[3];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(board.eeprom()[t], kWrites - 1);
}

// A restart asked on another thread: nothing is emitted there, the device object is inactive at
// once, and the removal and the return come on the controller's thread.
TEST_F(InProcessThreads, ARestartOnAnotherThreadIsReportedOnTheControllersThread) {
  InProcessController controller(VirtualKv318::Settings{});
  controller.replug_delay_ms = 20;
  struct Event {
    bool arrival;
    HidDevicePtr device;
    QThread* thread;
  };
  std::vector<Event> events;
  QObject::connect(&controller, &HidDeviceController::Arrival, [&](HidDevicePtr device) {
    events.push_back({true, device, QThread::currentThread()});
  });
  QObject::connect(&controller, &HidDeviceController::Removal, [&](HidDevicePtr device) {
    events.push_back({false, device, QThread::currentThread()});
  });
  ASSERT_TRUE(testing::PumpUntil([&] { return events.size() == 1; }));
  const HidDevicePtr application = events[0].device;

  bool sent = false;
  bool again = true;
  std::thread([&] {
    sent = application->SetFeature(MakeReport({0xAA}));
    again = application->SetFeature(MakeReport({0x1D}));
  }).join();
  EXPECT_TRUE(sent);
  EXPECT_FALSE(again) << "the old object is inactive at once";
  EXPECT_EQ(controller.device(), nullptr);
  EXPECT_EQ(events.size(), 1u) << "nothing emitted on the worker";

  ASSERT_TRUE(testing::PumpUntil([&] { return events.size() == 3; }));
  EXPECT_FALSE(events[1].arrival);
  EXPECT_EQ(events[1].device, application);
  EXPECT_TRUE(events[2].arrival);
  EXPECT_EQ(events[2].device->ProductName(), "KV318 Bootloader");
  EXPECT_EQ(events[2].device, controller.device());
  for (const Event& event : events) EXPECT_EQ(event.thread, QThread::currentThread());
}

}  // namespace
}  // namespace kv318::sim
