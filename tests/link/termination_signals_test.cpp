// SIGINT and SIGTERM, heard on the event loop through the socket pair.
#include "link/termination_signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318 {
namespace {

std::atomic<int> g_old_handler_calls{0};
extern "C" void CountingHandler(int) { ++g_old_handler_calls; }

class TerminationSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::EnsureApplication("termination_signals_tests"); }
};

TEST_F(TerminationSignalsTest, EachSignalIsHeardOnceOnTheEventLoopWithItsNumber) {
  TerminationSignals signals_heard;
  ASSERT_TRUE(signals_heard.installed());
  std::vector<int> heard;
  QObject::connect(&signals_heard, &TerminationSignals::Received,
                   [&heard](int signal) { heard.push_back(signal); });
  std::raise(SIGINT);
  // Only the event loop hears it: the handler has written to the socket pair, nothing more.
  EXPECT_TRUE(heard.empty());
  EXPECT_EQ(signals_heard.received(), 0);
  // A signal that arrives on another thread reaches this one's loop alike.
  std::thread([] { std::raise(SIGTERM); }).join();
  ASSERT_TRUE(testing::PumpUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(signals_heard.received(), 2);
  testing::PumpFor(20);
  EXPECT_EQ(heard.size(), 2u);  // once each
}

TEST_F(TerminationSignalsTest, OneObjectAtATimeAndTheOldHandlersComeBack) {
  struct sigaction counting {};
  counting.sa_handler = CountingHandler;
  sigemptyset(&counting.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, &counting, &before), 0);
  {
    TerminationSignals first;
    ASSERT_TRUE(first.installed());
    TerminationSignals second;
    EXPECT_FALSE(second.installed());
    std::raise(SIGTERM);
    ASSERT_TRUE(testing::PumpUntil([&] { return first.received() == 1; }));
    EXPECT_EQ(second.received(), 0);
    EXPECT_EQ(g_old_handler_calls, 0);
  }
  std::raise(SIGTERM);  // the handler found is back
  EXPECT_EQ(g_old_handler_calls, 1);
  {
    // And the signals may be owned again.
    TerminationSignals again;
    EXPECT_TRUE(again.installed());
  }
  ::sigaction(SIGTERM, &before, nullptr);
}

}  // namespace
}  // namespace kv318
