/*
 * Runs commands through the link against scripted devices and a fake clock, and checks what went
 * out, what was waited for, what was logged and what result came back. A test queues outcomes and
 * replies first, then calls link.Run, which sets a report, settles, gets the reply, checks it and
 * tries again on failure. The queues are used up from the front across tries and across runs, so
 * their order is the order of the transfers. Two further device classes replace the scripted one
 * where a transfer must throw or give an errno.
 */
#include "link/device_link.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "tests/support/fake_clock.h"
#include "tests/support/link_rig.h"
#include "tests/support/recording_log.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"

namespace kv318 {
namespace {

using testing::FakeClock;
using testing::MakeReport;
using testing::RecordingLog;
using testing::ScriptedDevice;

// MakeReport puts the report id 0 in front, so these values land in bytes 1 to 3: code, page and
// status.
const Report kGoodPage = MakeReport({0xF0, 7, 1});

// The base rig supplies the link, device, clock and log. GoogleTest builds a new fixture for each
// test, so queues and recorded calls start fresh.
class DeviceLinkTest : public ::testing::Test, protected testing::ScriptedRig {
 protected:
  // Builds the command that most tests run. Page(0xF0, 7) sends 0xF0 7 and accepts 0xF0 7 1; it
  // refuses 0xF1 7 1 for the echoed code and 0xF0 7 0 for the status. The number of tries is left
  // at its default, which the tables below show to be three.
  Command Page(std::uint8_t code, std::uint8_t page) {
    Command c;
    c.code = code;
    c.args = {page};
    // Taken between the set and the get, and pumped, so event handlers can run in the middle of a
    // transaction.
    c.settle = {8, WaitKind::kPump};
    c.check = [](const Report& out, const Report& in) {
      return in[1] == out[1] && in[2] == out[2] && in[3] == 1;
    };
    // Differs from the settle time so that tests can tell the two waits apart by their length.
    c.retry_wait_ms = 20;
    c.failure_line = "failed";
    return c;
  }
};

TEST_F(DeviceLinkTest, RequestHasReportIdZeroAndUnusedBytesZero) {
  // The visible filler would show up in the sent report if the link wrote only the bytes that the
  // command uses.
  link.ReportOut.fill(0xEE);  // left over from an earlier transaction
  link.ReportIn.fill(0xEE);
  device->replies.push_back(MakeReport({0xF0, 7, 1}));
  ASSERT_TRUE(link.Run(Page(0xF0, 7)));
  ASSERT_EQ(device->sent.size(), 1u);
  EXPECT_EQ(device->sent[0], (Report{0, 0xF0, 7, 0, 0, 0, 0, 0, 0}));
}

// A backend that takes a set and its get in one exchange is given them so whenever nothing is to
// happen between the two: no settle wait, and a reply expected. Otherwise the two calls, as ever.
TEST_F(DeviceLinkTest, ASetAndItsGetGoTogetherOnlyWhenNothingHappensBetweenThem) {
  struct Case {
    const char* name;
    std::uint32_t settle_ms;
    bool expect_reply;
    std::deque<bool> send_results;
    // Counts combined calls; the two counts after it are the sets and gets made in either way.
    int together;
    std::size_t sets;
    int gets;
  };
  // In the last row the first combined call fails at its set and makes no get, and the second does
  // both: two calls, two sets, one get. Without an expected reply the set alone completes the
  // command.
  const Case cases[] = {
      {"no settle wait", 0, true, {}, 1, 1, 1},
      {"a settle wait between", 8, true, {}, 0, 1, 1},
      {"no reply expected", 0, false, {}, 0, 1, 0},
      {"a failed set is not followed by its get, and tried again", 0, true, {false}, 2, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scripted = std::make_shared<ScriptedDevice>();
    scripted->sets_then_gets = true;
    scripted->send_results = c.send_results;
    scripted->replies.push_back(kGoodPage);
    link.AttachedDevice = scripted;
    Command command = Page(0xF0, 7);
    command.settle.ms = c.settle_ms;
    command.expect_reply = c.expect_reply;
    EXPECT_TRUE(link.Run(command));
    EXPECT_EQ(scripted->set_then_get_calls, c.together);
    EXPECT_EQ(scripted->sent.size(), c.sets);
    EXPECT_EQ(scripted->receive_calls, c.gets);
    // Without a get the reply buffer was not filled by this command, so there is nothing to
    // compare.
    if (c.gets > 0) {
      EXPECT_EQ(link.ReportIn, kGoodPage);
    }
  }
}

// Each row scripts the device's answers and names the exchanges and waits that must follow.
struct TryCase {
  const char* name;
  std::vector<bool> send_results;
  std::vector<std::optional<Report>> replies;
  bool ok;
  std::size_t sends;
  // In the order taken, settle and retry waits mixed, so a wait that is missing, extra or
  // misplaced fails the comparison.
  std::vector<FakeClock::Taken> waits;
  std::vector<std::string> lines;
};

class TransactionTable : public DeviceLinkTest, public ::testing::WithParamInterface<TryCase> {};

const Report kGood = MakeReport({0xF0, 7, 1});
const Report kBadStatus = MakeReport({0xF0, 7, 0});
const Report kBadEcho = MakeReport({0xF1, 7, 1});
// These two must match the waits set in Page.
constexpr FakeClock::Taken kSettle{WaitKind::kPump, 8};
constexpr FakeClock::Taken kRetry{WaitKind::kPump, 20};

// A settle wait follows each good send, and a retry wait follows each refused reply, the last one
// too: three bad replies take 8, 20, 8, 20, 8 and 20 ms. A failed transfer goes straight to the
// next try. However many tries fail, one line is logged.
INSTANTIATE_TEST_SUITE_P(
    Tries, TransactionTable,
    ::testing::Values(
        TryCase{"FirstTryGood", {}, {kGood}, true, 1, {kSettle}, {}},
        TryCase{"FailedSendCostsATryWithoutWait", {false}, {kGood}, true, 2, {kSettle}, {}},
        TryCase{"FailedReceiveCostsATryWithoutWait",
                {},
                {std::nullopt, kGood},
                true,
                2,
                {kSettle, kSettle},
                {}},
        TryCase{"BadReplyTakesRetryWait",
                {},
                {kBadEcho, kGood},
                true,
                2,
                {kSettle, kRetry, kSettle},
                {}},
        TryCase{"ThreeBadRepliesFailWithOneLine",
                {},
                {kBadStatus, kBadEcho, kBadStatus},
                false,
                3,
                {kSettle, kRetry, kSettle, kRetry, kSettle, kRetry},
                {"failed"}},
        TryCase{"ThreeFailedSendsNoWaits", {false, false, false}, {}, false, 3, {}, {"failed"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(TransactionTable, SendsWaitsAndLogs) {
  const TryCase& c = GetParam();
  device->send_results.assign(c.send_results.begin(), c.send_results.end());
  device->replies.assign(c.replies.begin(), c.replies.end());
  EXPECT_EQ(link.Run(Page(0xF0, 7)).ok(), c.ok);
  EXPECT_EQ(device->sent.size(), c.sends);
  EXPECT_EQ(clock.waits, c.waits);
  EXPECT_EQ(log.lines, c.lines);
}

TEST_F(DeviceLinkTest, HooksRunAroundEveryTransactionAlsoAFailedOne) {
  std::vector<std::string> events;
  link.BeforeTransaction = [&] { events.push_back("before"); };
  link.AfterTransaction = [&] { events.push_back("after"); };
  // Exactly one failure for each of the three tries, so the second run starts with an empty list
  // and its send succeeds.
  device->send_results = {false, false, false};
  EXPECT_FALSE(link.Run(Page(0xF0, 1)));
  device->replies.push_back(MakeReport({0xF0, 2, 1}));
  EXPECT_TRUE(link.Run(Page(0xF0, 2)));
  // One pair per transaction and not per try, since the first one failed three times inside a
  // single pair.
  EXPECT_EQ(events, (std::vector<std::string>{"before", "after", "before", "after"}));
}

// The buffers belong to one transaction until it returns. A command that a pumped wait lets in
// (a handler run from the event loop) is refused without a byte on the wire, and the outer one
// goes on with its own request and judges its own reply.
TEST_F(DeviceLinkTest, ATransactionStartedInsideAnotherSendsNothingAndLeavesItAlone) {
  Command outer = Page(0xF0, 7);
  device->replies = {MakeReport({0xF0, 7, 1})};
  TransactionResult inner;
  int hooks = 0;
  link.BeforeTransaction = [&] { ++hooks; };
  // The hook runs in the outer command's settle wait, after its request was sent and before its
  // reply is read. The inner command is refused before any wait of its own, so the hook does not
  // call itself again.
  clock.on_pump = [&](std::uint32_t) {
    EXPECT_TRUE(link.Busy());
    inner = link.Run(Page(0xF1, 9));
  };
  EXPECT_FALSE(link.Busy());
  ASSERT_TRUE(link.Run(outer));
  EXPECT_FALSE(inner);
  EXPECT_EQ(inner.error, LinkError::kBusy);
  EXPECT_FALSE(link.Busy());
  EXPECT_EQ(device->sent, std::vector<Report>{MakeReport({0xF0, 7})});
  EXPECT_EQ(link.ReportOut, MakeReport({0xF0, 7}));
  EXPECT_EQ(hooks, 1) << "the refused command is no transaction";
  EXPECT_EQ(log.lines, std::vector<std::string>{"failed"}) << "the refused command's line";
}

TEST_F(DeviceLinkTest, NoDeviceFailsEveryTryWithoutTouchingAnything) {
  // Only the link lets go; the fixture still holds the device, so its record can be read below.
  link.AttachedDevice.reset();
  EXPECT_FALSE(link.SendReport());
  EXPECT_FALSE(link.ReceiveReport());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(link.Run(Page(0xF0, 1)));
  EXPECT_TRUE(device->sent.empty());
  EXPECT_TRUE(clock.waits.empty());
  EXPECT_EQ(log.lines, std::vector<std::string>{"failed"});
}

TEST_F(DeviceLinkTest, RemovalDuringAWaitFailsTheRemainingTries) {
  // The good replies stay unused: the later tries fail because the device is gone and not because
  // the script ran out.
  device->replies = {kBadStatus, kGood, kGood};
  clock.on_pump = [&](std::uint32_t ms) {
    // 20 ms is the retry wait; the 8 ms settle wait before it passes untouched, so the first try
    // runs to its bad reply.
    if (ms == 20) link.AttachedDevice.reset();  // removal handled inside the retry wait
  };
  EXPECT_FALSE(link.Run(Page(0xF0, 7)));
  EXPECT_EQ(device->sent.size(), 1u);
  EXPECT_EQ(log.lines, std::vector<std::string>{"failed"});
}

// Throws from both transfers and succeeds in everything else, so a failure can come only from the
// exception.
class ThrowingDevice final : public HidDevice {
 public:
  std::string VendorName() const override { return {}; }
  std::string ProductName() const override { return {}; }
  std::string Path() const override { return {}; }
  bool OpenFile() override { return true; }
  bool CloseFile() override { return true; }
  bool IsOpen() const override { return true; }
  bool SetFeature(const Report&) override { throw std::runtime_error("gone"); }
  bool GetFeature(Report&) override { throw std::runtime_error("gone"); }
};

TEST_F(DeviceLinkTest, PlatformErrorsBecomeFalse) {
  link.AttachedDevice = std::make_shared<ThrowingDevice>();
  // The exception must stop inside the link. The single calls report false and log nothing; the
  // failure line belongs to Run.
  EXPECT_FALSE(link.SendReport());
  EXPECT_FALSE(link.ReceiveReport());
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(DeviceLinkTest, CopyOutSeesEveryReplyBeforeTheCheck) {
  std::vector<std::uint8_t> seen;
  Command c;
  c.code = 0xE0;
  c.args = {4};
  // Runs before the check, so a handler that stores data also sees bytes of replies that are then
  // refused. Here the first has the wrong code and the other two the wrong argument, yet all three
  // are seen.
  c.on_reply = [&](const Report& in) { seen.push_back(in[3]); };
  c.check = EchoAndArgs(1);
  device->replies = {MakeReport({0xE1, 4, 10}), MakeReport({0xE0, 5, 11}),
                     MakeReport({0xE0, 9, 12})};
  EXPECT_FALSE(link.Run(c));
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{10, 11, 12}));
}

TEST_F(DeviceLinkTest, PlainSleepSettleAndSendOnlyCommands) {
  Command convert;
  convert.code = 0xBD;
  convert.settle = {10, WaitKind::kSleep};
  convert.tries = 1;
  convert.failure_line = "convert failed";
  device->send_results = {false};
  EXPECT_FALSE(link.Run(convert));
  EXPECT_EQ(device->sent.size(), 1u);  // a single try, also when its send fails
  EXPECT_EQ(log.lines, std::vector<std::string>{"convert failed"});

  device->replies = {MakeReport({0xBD, 1})};
  EXPECT_TRUE(link.Run(convert));
  // Only the second run waited: the first failed at its send, before the settle wait.
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kSleep, 10}}));

  Command reboot;
  reboot.code = 0xAA;
  reboot.expect_reply = false;
  device->sent.clear();
  // With no reply expected, success depends on the send alone, and a failed send still costs one
  // try.
  device->send_results = {false, true};
  EXPECT_TRUE(link.Run(reboot));
  EXPECT_EQ(device->sent.size(), 2u);
  EXPECT_EQ(device->receive_calls, 1);  // only the convert's receive
}

// A device whose every transfer is scripted: its outcome and, for a failure, the errno it gives.
class ErrnoDevice final : public HidDevice {
 public:
  // One entry stands for one SetFeature or GetFeature call, not for a whole try. The entries kOk,
  // Failed(EIO) make one try whose set succeeds and whose get fails.
  struct Transfer {
    bool ok;
    int error;  // LastErrno after a failure
  };

  std::string VendorName() const override { return {}; }
  std::string ProductName() const override { return {}; }
  std::string Path() const override { return {}; }
  bool OpenFile() override { return true; }
  bool CloseFile() override { return true; }
  bool IsOpen() const override { return true; }
  bool SetFeature(const Report&) override { return Next(); }
  bool GetFeature(Report& report) override {
    // A failed get leaves the caller's report untouched.
    if (!Next()) return false;
    report = reply;
    return true;
  }
  int LastErrno() const override { return last_errno_; }

  std::deque<Transfer> transfers;  // none left: success
  Report reply = MakeReport({0xF0, 7, 1});

 private:
  bool Next() {
    if (transfers.empty()) return true;
    const Transfer transfer = transfers.front();
    transfers.pop_front();
    // A success resets the errno, so a failure scripted with 0 really has no reason to give, even
    // after an earlier error.
    last_errno_ = transfer.ok ? 0 : transfer.error;
    return transfer.ok;
  }
  int last_errno_ = 0;
};

// Why a transaction failed: each row scripts the transfers of its three tries; the last try's
// reason is the transaction's.
struct ReasonCase {
  const char* name;
  std::vector<ErrnoDevice::Transfer> transfers;
  // Given for every get that succeeds, so with a bad reply each completed try fails its check.
  Report reply;
  TransactionResult expected;
  bool gone;
};

class FailureReasons : public DeviceLinkTest, public ::testing::WithParamInterface<ReasonCase> {};

constexpr ErrnoDevice::Transfer kOk{true, 0};
constexpr ErrnoDevice::Transfer Failed(int error) { return {false, error}; }

// In DeviceGoneOnReceive the five entries make three tries: set good and get EIO, set good and get
// ENODEV, then set ENODEV, so the result is ENODEV. In LastTryCounts two refused replies precede
// the failed set, and the result is the system error and not kBadReply. A failure with errno 0
// counts as a short transfer.
INSTANTIATE_TEST_SUITE_P(
    Reasons, FailureReasons,
    ::testing::Values(ReasonCase{"Success", {}, kGood, {}, false},
                      ReasonCase{"KernelErrorOnSend",
                                 {Failed(EIO), Failed(EIO), Failed(EPIPE)},
                                 kGood,
                                 {LinkError::kSystem, EPIPE},
                                 false},
                      ReasonCase{"DeviceGoneOnReceive",
                                 {kOk, Failed(EIO), kOk, Failed(ENODEV), Failed(ENODEV)},
                                 kGood,
                                 {LinkError::kSystem, ENODEV},
                                 true},
                      ReasonCase{"ShortTransferWithoutReason",
                                 {kOk, Failed(0), kOk, Failed(0), kOk, Failed(0)},
                                 kGood,
                                 {LinkError::kShortTransfer, 0},
                                 false},
                      ReasonCase{"TimeOut",
                                 {Failed(ETIMEDOUT), Failed(ETIMEDOUT), kOk, Failed(ETIMEDOUT)},
                                 kGood,
                                 {LinkError::kTimedOut, ETIMEDOUT},
                                 false},
                      ReasonCase{"WrongEcho", {}, kBadEcho, {LinkError::kBadReply, 0}, false},
                      ReasonCase{"FailedCheck", {}, kBadStatus, {LinkError::kBadReply, 0}, false},
                      ReasonCase{"LastTryCounts",
                                 {kOk, kOk, kOk, kOk, Failed(ENODEV)},
                                 kBadStatus,
                                 {LinkError::kSystem, ENODEV},
                                 true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_P(FailureReasons, TheResultSaysWhyAndTheLineStays) {
  const ReasonCase& c = GetParam();
  auto errno_device = std::make_shared<ErrnoDevice>();
  errno_device->transfers.assign(c.transfers.begin(), c.transfers.end());
  errno_device->reply = c.reply;
  link.AttachedDevice = errno_device;
  const TransactionResult result = link.Run(Page(0xF0, 7));
  EXPECT_EQ(result, c.expected) << result.Describe();
  EXPECT_EQ(result.DeviceGone(), c.gone);
  // The line is the same whatever the reason, which only the result carries.
  EXPECT_EQ(log.lines,
            c.expected.ok() ? std::vector<std::string>{} : std::vector<std::string>{"failed"});
}

TEST_F(DeviceLinkTest, NoDeviceAndAThrowingPlatformHaveTheirReasons) {
  link.AttachedDevice.reset();
  const TransactionResult none = link.Run(Page(0xF0, 1));
  EXPECT_EQ(none.error, LinkError::kNoDevice);
  // Having no device at all counts as gone, just as ENODEV does, so a caller can treat both alike.
  EXPECT_TRUE(none.DeviceGone());
  EXPECT_EQ(none.Describe(), "no device");
  link.AttachedDevice = std::make_shared<ThrowingDevice>();
  const TransactionResult thrown = link.Run(Page(0xF0, 1));
  // The exception brings no errno, so the result is a system error with 0, which does not count as
  // the device being gone.
  EXPECT_EQ(thrown, (TransactionResult{LinkError::kSystem, 0}));
  EXPECT_FALSE(thrown.DeviceGone());
  // The expected text is built from the constants and strerror, because errno numbers and their
  // wording differ between systems. A plain system error has no prefix, while a time-out names
  // itself first.
  EXPECT_EQ(TransactionResult({LinkError::kSystem, ENODEV}).Describe(),
            "errno " + std::to_string(ENODEV) + ", " + std::strerror(ENODEV));
  EXPECT_EQ(TransactionResult({LinkError::kTimedOut, ETIMEDOUT}).Describe(),
            "timed out, errno " + std::to_string(ETIMEDOUT) + ", " + std::strerror(ETIMEDOUT));
}

}  // namespace
}  // namespace kv318
