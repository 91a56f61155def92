// The device lock as transactions and whole operations take it: held from before the first send
// to the return, a bounded and interruptible wait while another program holds it, and busy
// (nothing sent) when the wait runs out.

#include "link/device_lock.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "link/device_link.h"
#include "tests/support/link_rig.h"
#include "tests/support/reports.h"

namespace kv318 {
namespace {

using testing::FakeClock;
using testing::MakeReport;

// The fixture adds no members of its own: device, link, clock and log all come from the rig. Every
// test starts with a lockable device, and the tests about missing locks switch that off in their
// own bodies.
class DeviceLockTest : public ::testing::Test, protected testing::ScriptedRig {
 protected:
  DeviceLockTest() { device->lockable = true; }

  // The one command all these tests run. Its 8 ms pumped settle wait is the {kPump, 8} that ends
  // the expected waits of a transaction that got through, and its failure line is what the log
  // must hold after a busy one.
  static Command Identify() {
    Command c;
    c.code = 0x1D;
    c.settle = {8, WaitKind::kPump};
    c.failure_line = "failed";
    return c;
  }
};

TEST_F(DeviceLockTest, ATransactionHoldsTheLockFromItsFirstSendToItsReturn) {
  // The first reply is wrong: the retry's send and receive are inside the same hold.
  device->replies = {MakeReport({0x55}), MakeReport({0x1D, '2'})};
  ASSERT_TRUE(link.Run(Identify()));
  // Two tries of one send and one receive make four transfers, and each must see a lock count of
  // exactly 1. A 0 would mean the lock was dropped between the tries, a 2 that the retry took it
  // again.
  EXPECT_EQ(device->locks_at_transfer, (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(device->lock_tries, 1) << "taken once per transaction, not per try";
  EXPECT_EQ(device->locks_held, 0) << "released at the return";
}

TEST_F(DeviceLockTest, AFailedTransactionReleasesTheLockToo) {
  // No try gets a reply, so the transaction leaves by its failure path, which has to give the lock
  // back just as the successful one does.
  device->replies = {std::nullopt, std::nullopt, std::nullopt};
  EXPECT_FALSE(link.Run(Identify()));
  EXPECT_EQ(device->locks_held, 0);
}

// Each row: how long another program keeps the lock, how long the link waits, whether the wait
// is stopped; what the transaction does.
struct WaitCase {
  // Becomes the end of the generated test name, so it must be unique and hold only letters, digits
  // and underscores.
  const char* name;
  int held_elsewhere;  // tries answered "held elsewhere"; -1 for ever
  std::uint32_t lock_wait_ms;
  int stop_after_looks;  // -1: never stopped
  // The clock's value when the transaction begins. 0xFFFFFFF0 is 16 ticks short of the 32-bit
  // wrap, so a 40 ms wait from there ends at tick 24, and comparing plain end times would go
  // wrong.
  std::uint32_t start_tick;
  bool ok;
  std::vector<FakeClock::Taken> waits;  // before the settle wait, when there is one
};

class LockWaits : public DeviceLockTest, public ::testing::WithParamInterface<WaitCase> {};

// The lock is tried again after steps of at most 20 ms, and the last step is cut to what is left:
// a limit of 50 gives 20, 20, 10. Two refusals cost two steps of 20 before the settle wait of 8.
// In the stopped row the second look at the stop function comes after one step and ends the wait.
// With a limit of 0 the first refusal is final and the clock is not touched.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockWaits,
    ::testing::Values(
        WaitCase{"FreeAtOnce", 0, 1000, -1, 0, true, {{WaitKind::kPump, 8}}},
        WaitCase{"FreedAfterTwoLooks",
                 2,
                 1000,
                 -1,
                 0,
                 true,
                 {{WaitKind::kPump, 20}, {WaitKind::kPump, 20}, {WaitKind::kPump, 8}}},
        WaitCase{"HeldPastTheWait",
                 -1,
                 50,
                 -1,
                 0,
                 false,
                 {{WaitKind::kPump, 20}, {WaitKind::kPump, 20}, {WaitKind::kPump, 10}}},
        // The tick count wraps inside the wait: it lasts its whole time all the same.
        WaitCase{"HeldAcrossTheTickWrap",
                 -1,
                 40,
                 -1,
                 0xFFFFFFF0u,
                 false,
                 {{WaitKind::kPump, 20}, {WaitKind::kPump, 20}}},
        WaitCase{"StoppedWhileWaiting", -1, 1000, 2, 0, false, {{WaitKind::kPump, 20}}},
        WaitCase{"NoWaitAllowed", -1, 0, -1, 0, false, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(LockWaits, WaitsBoundedThenSendsOrIsBusy) {
  const WaitCase& c = GetParam();
  device->held_elsewhere = c.held_elsewhere;
  // A good reply is ready in the busy rows too, so when nothing is sent there, the lock is the
  // reason and not a lack of replies.
  device->replies = {MakeReport({0x1D, '2'})};
  clock.now = c.start_tick;
  link.LockWaitMs = c.lock_wait_ms;
  int looks = 0;
  // Rows with -1 leave the stop function unset, so they also cover a link that was given none.
  if (c.stop_after_looks >= 0) {
    link.StopLockWait = [&] { return ++looks >= c.stop_after_looks; };
  }
  int after = 0;
  link.AfterTransaction = [&] { ++after; };
  // A pattern no reply here contains, so that clearing or overwriting the buffer on the busy path
  // would show in the last check.
  Report earlier{};
  earlier.fill(0xEE);
  link.ReportOut = earlier;

  const TransactionResult result = link.Run(Identify());
  EXPECT_EQ(result.ok(), c.ok);
  EXPECT_EQ(clock.waits, c.waits);
  // The callback runs exactly once per transaction, also when the transaction never got to send.
  EXPECT_EQ(after, 1);
  EXPECT_EQ(device->locks_held, 0);
  if (c.ok) {
    EXPECT_EQ(device->sent.size(), 1u);
    EXPECT_TRUE(log.lines.empty());
  } else {
    EXPECT_TRUE(device->sent.empty()) << "nothing goes out past another program's lock";
    EXPECT_EQ(device->receive_calls, 0);
    EXPECT_EQ(result, (TransactionResult{LinkError::kBusy, EBUSY}));
    EXPECT_TRUE(result.HeldElsewhere());
    EXPECT_FALSE(result.DeviceGone());
    EXPECT_EQ(result.Describe(), "busy: in use by another program");
    EXPECT_EQ(log.lines, std::vector<std::string>{"failed"});
    EXPECT_EQ(link.ReportOut, earlier) << "the buffers are left alone";
  }
}

TEST_F(DeviceLockTest, ATransactionInsideAnotherIsBusyButNotHeldElsewhere) {
  TransactionResult inner;
  // The callback runs during the outer transaction's settle wait, so the second Run enters while
  // the first is unfinished. It must come back busy without using up the single queued reply,
  // which the outer one still needs.
  clock.on_pump = [&](std::uint32_t) { inner = link.Run(Identify()); };
  device->replies = {MakeReport({0x1D, '2'})};
  ASSERT_TRUE(link.Run(Identify()));
  EXPECT_EQ(inner.error, LinkError::kBusy);
  // The error is kBusy here as in the rows above, so code that wants to blame another program must
  // ask HeldElsewhere and not compare the error alone.
  EXPECT_FALSE(inner.HeldElsewhere());
  EXPECT_EQ(inner.Describe(), "link busy");
}

TEST_F(DeviceLockTest, AWholeOperationKeepsTheLockBetweenItsTransactions) {
  DeviceHold hold;
  ASSERT_EQ(hold.Take(device, clock, 0, WaitKind::kSleep), LockWaitResult::kTaken);
  device->replies = {MakeReport({0x1D, '2'}), MakeReport({0x1D, '2'})};
  ASSERT_TRUE(link.Run(Identify()));
  EXPECT_EQ(device->locks_held, 1) << "still the operation's after its first transaction";
  ASSERT_TRUE(link.Run(Identify()));
  // The hold counts 1 and each transaction adds its own, so all four transfers see 2. The count
  // falls back to 1 between the transactions, never to 0, which is what keeps other programs out.
  EXPECT_EQ(device->locks_at_transfer, (std::vector<int>{2, 2, 2, 2}));
  hold.Release();
  EXPECT_EQ(device->locks_held, 0);
  // A hold that is already empty ignores Release; otherwise the count would drop to -1.
  hold.Release();
  EXPECT_EQ(device->locks_held, 0) << "released once only";
}

TEST_F(DeviceLockTest, HoldingAnotherDeviceReleasesTheFirst) {
  auto second = std::make_shared<testing::ScriptedDevice>();
  second->lockable = true;
  {
    // The inner scope ends the hold while the second device is still alive, so the check after it
    // sees what the destructor did.
    DeviceHold hold;
    ASSERT_EQ(hold.Take(device, clock, 0, WaitKind::kSleep), LockWaitResult::kTaken);
    ASSERT_EQ(hold.Take(second, clock, 0, WaitKind::kSleep), LockWaitResult::kTaken);
    EXPECT_EQ(device->locks_held, 0);
    EXPECT_EQ(second->locks_held, 1);
  }
  EXPECT_EQ(second->locks_held, 0) << "released with the hold";
}

TEST_F(DeviceLockTest, AHoldWaitsWithPlainSleepsAndSaysWhyItHasNone) {
  DeviceHold hold;
  device->held_elsewhere = -1;
  // The same stepping as a transaction's wait, 20 and then the remaining 10, but in the kind of
  // wait the caller asked for.
  EXPECT_EQ(hold.Take(device, clock, 30, WaitKind::kSleep), LockWaitResult::kBusy);
  EXPECT_EQ(clock.waits,
            (std::vector<FakeClock::Taken>{{WaitKind::kSleep, 20}, {WaitKind::kSleep, 10}}));
  EXPECT_FALSE(hold.Holds());
  // The lock is still held elsewhere, yet the answer is kStopped: a caller can tell an interrupted
  // wait from one that ran out.
  EXPECT_EQ(hold.Take(device, clock, 1000, WaitKind::kSleep, [] { return true; }),
            LockWaitResult::kStopped);
  EXPECT_EQ(hold.Take(nullptr, clock, 1000, WaitKind::kSleep), LockWaitResult::kUnavailable);
  device->lockable = false;
  // held_elsewhere is still -1, but a device without locks answers kUnavailable and not kBusy, the
  // same answer as for a null device.
  EXPECT_EQ(hold.Take(device, clock, 1000, WaitKind::kSleep), LockWaitResult::kUnavailable);
  EXPECT_FALSE(hold.Holds());
}

TEST_F(DeviceLockTest, ABackendWithoutLocksExchangesAsBefore) {
  device->lockable = false;
  device->replies = {MakeReport({0x1D, '2'})};
  ASSERT_TRUE(link.Run(Identify()));
  // One try is enough to learn that there is no lock. Where a hold reports kUnavailable, a
  // transaction goes ahead, with its settle wait as the only wait.
  EXPECT_EQ(device->lock_tries, 1);
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kPump, 8}}));
}

}  // namespace
}  // namespace kv318
