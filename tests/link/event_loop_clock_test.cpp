#include "link/event_loop_clock.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <ctime>
#include <thread>

#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

class EventLoopClockTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::EnsureApplication("event_loop_clock_tests"); }
  EventLoopClock clock;
};

TEST_F(EventLoopClockTest, ZeroReturnsAtOnceWithoutDispatching) {
  bool ran = false;
  QTimer::singleShot(0, [&] { ran = true; });
  EXPECT_EQ(clock.PumpWait(0), 0u);
  EXPECT_FALSE(ran);
  QCoreApplication::processEvents();
  EXPECT_TRUE(ran);
}

TEST_F(EventLoopClockTest, WaitsTheWholeTimeAndDispatchesEventsMeanwhile) {
  bool ran = false;
  QTimer::singleShot(5, [&] { ran = true; });
  const std::uint32_t elapsed = clock.PumpWait(30);
  EXPECT_GE(elapsed, 30u);
  EXPECT_TRUE(ran);
}

TEST_F(EventLoopClockTest, NestedWaitsBothComplete) {
  std::uint32_t inner = 0;
  QTimer::singleShot(2, [&] { inner = clock.PumpWait(10); });
  EXPECT_GE(clock.PumpWait(20), 20u);
  EXPECT_GE(inner, 10u);
}

// The CPU time this thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// An outer wait whose deadline passes while a longer nested one runs (a command started inside
// a transaction's wait, or during the exit wait) must not wake the nested loop over and over:
// both sleep, and the thread uses a small share of the wall time.
TEST_F(EventLoopClockTest, AnOuterWaitThatEndsDuringANestedOneDoesNotSpin) {
  std::uint32_t inner = 0;
  QTimer::singleShot(2, [&] { inner = clock.PumpWait(400); });
  const auto cpu_before = ThreadCpuTime();
  const auto wall_before = std::chrono::steady_clock::now();
  EXPECT_GE(clock.PumpWait(10), 400u);  // the outer wait returns once the nested one has
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  const auto cpu = ThreadCpuTime() - cpu_before;
  EXPECT_GE(inner, 400u);
  RecordProperty("cpu_us", static_cast<int>(cpu.count() / 1000));
  RecordProperty("wall_us", static_cast<int>(wall.count() / 1000));
  EXPECT_LT(cpu * 4, wall) << "CPU " << std::chrono::duration<double, std::milli>(cpu).count()
                           << " ms in " << std::chrono::duration<double, std::milli>(wall).count()
                           << " ms";
}

// Both kinds of wait wake up a little before their deadline, by what the wake-ups so far have
// come late, and look at the time for the rest: however early they have learned to wake, none
// may end before the time asked.
TEST_F(EventLoopClockTest, WaitsThatWakeUpEarlyNeverEndBeforeTheirTime) {
  for (int round = 0; round < 40; ++round) {
    for (const bool pumped : {true, false}) {
      const auto start = std::chrono::steady_clock::now();
      if (pumped) {
        clock.PumpWait(1);
      } else {
        clock.Sleep(1);
      }
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_GE(took, std::chrono::milliseconds(1))
          << (pumped ? "PumpWait" : "Sleep") << " in round " << round;
    }
  }
}

TEST(WakeMarginTest, FollowsTheWakeUpsOfEachLengthWithinItsBound) {
  using std::chrono::microseconds;
  WakeMargin margin;
  EXPECT_EQ(margin.Early(8).count(), 0);
  // Wake-ups of 8 ms waits that come 100 us late teach it to wake 8 ms waits about that early.
  for (int i = 0; i < 60; ++i) margin.Woke(8, microseconds(100));
  EXPECT_GT(margin.Early(8), microseconds(90));
  EXPECT_LE(margin.Early(8), microseconds(100));
  // Waits of another length (other powers of two) keep their own.
  EXPECT_EQ(margin.Early(1).count(), 0);
  EXPECT_EQ(margin.Early(16).count(), 0);
  // A stall (the thread descheduled for milliseconds) moves it no further than its bound.
  margin.Woke(8, std::chrono::milliseconds(5));
  EXPECT_EQ(margin.Early(8), WakeMargin::kMaxEarly);
  // Wake-ups that come on time again bring it down, more slowly than late ones raised it.
  for (int i = 0; i < 150; ++i) margin.Woke(8, microseconds(0));
  EXPECT_LT(margin.Early(8), microseconds(10));
  EXPECT_GE(margin.Early(8).count(), 0);
}

TEST(EventLoopClockSlack, TheWaitingThreadGetsTheLeastTimerSlack) {
  // On a thread of its own, with the kernel's default slack to begin with.
  int before = -1;
  int after = -1;
  std::thread([&] {
    ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 50000UL, 0UL, 0UL, 0UL), 0);
    before = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    EventLoopClock clock;
    after = ::prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  }).join();
  EXPECT_EQ(before, 50000);
  EXPECT_EQ(after, 1);
}

TEST_F(EventLoopClockTest, WaitsAsleepOnceTheApplicationIsQuitting) {
  // After exit() every new event loop returns at once; the wait must still last its time. It
  // runs last: the application stays quitting.
  std::uint32_t elapsed = 0;
  const auto start = std::chrono::steady_clock::now();
  std::clock_t cpu = 0;
  QTimer::singleShot(0, [&] {
    QCoreApplication::exit(0);
    const std::clock_t before = std::clock();
    elapsed = clock.PumpWait(100);
    cpu = std::clock() - before;
  });
  QCoreApplication::exec();
  EXPECT_GE(elapsed, 100u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Asleep, not spinning: a spin would cost the whole 100 ms of CPU time.
  EXPECT_LT(cpu, CLOCKS_PER_SEC / 20);
}

}  // namespace
}  // namespace kv318
