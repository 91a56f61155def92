#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "link/clock.h"
#include "link/hid_device.h"
#include "link/log_sink.h"
#include "link/report.h"

namespace kv318 {

// How a wait is taken: PumpWait keeps the program's events flowing, Sleep dispatches nothing.
enum class WaitKind { kPump, kSleep };

struct Wait {
  std::uint32_t ms = 0;
  WaitKind kind = WaitKind::kPump;
};

// One device command, described for DeviceLink::Run. The request is built once (byte 1 the
// code, bytes 2.. the arguments, every other byte 0) and sent unchanged on every try.
struct Command {
  std::uint8_t code = 0;
  std::vector<std::uint8_t> args;  // bytes 2..8 of the request
  // Taken between a successful send and the receive; none when ms is 0.
  Wait settle;
  // False for a request that gets no reply: a try then succeeds when its send does.
  bool expect_reply = true;
  // Called with every reply received, before the check (reads that copy out of every reply).
  std::function<void(const Report& in)> on_reply;
  // The reply check; none means the echo of the code in byte 1 alone.
  std::function<bool(const Report& out, const Report& in)> check;
  // PumpWait after a reply that failed its check; never after a failed send or receive.
  std::uint32_t retry_wait_ms = 0;
  int tries = 3;
  // Logged once when every try failed; empty for commands that report nothing.
  std::string failure_line;
};

// Why a transaction failed. Each try that fails has a reason; the transaction reports its last
// try's.
enum class LinkError {
  kNone,
  kNoDevice,       // no device attached (never one, removed, or taken away between exchanges)
  kSystem,         // the platform refused the transfer; errno says why
  kShortTransfer,  // fewer than 9 bytes moved, and the backend gave no reason
  kBadReply,       // a reply came, but its echo or check failed
  kTimedOut,       // the device did not answer in time (backends that know a time-out)
  // Refused, nothing sent: another transaction of this link is running (system_errno 0), or
  // another program holds the device's lock (system_errno EBUSY).
  kBusy,
};

// The outcome of DeviceLink::Run. Reads as a bool where only success matters
// (`if (!link.Run(c))`).
struct [[nodiscard]] TransactionResult {
  LinkError error = LinkError::kNone;
  int system_errno = 0;  // with kSystem and kTimedOut: the platform's errno

  bool ok() const { return error == LinkError::kNone; }
  explicit operator bool() const { return ok(); }
  // The device is no longer there to answer: nothing attached, or the platform says ENODEV.
  bool DeviceGone() const;
  // Another program holds the device's lock: nothing was sent.
  bool HeldElsewhere() const;
  // English, a few words: "no device", "errno 5, Input/output error", "wrong reply"...
  std::string Describe() const;

  friend bool operator==(const TransactionResult&, const TransactionResult&) = default;
};

// Common reply checks.
bool EchoHolds(const Report& out, const Report& in);
// The echo, and bytes 2..1+count of the reply equal to those of the request.
std::function<bool(const Report&, const Report&)> EchoAndArgs(int count);

// The device link of one program: the two report buffers, the device they go to, and the
// transaction that every command runs. Everything runs on one thread; transactions never
// overlap, because the buffers are shared.
class DeviceLink {
 public:
  DeviceLink(Clock& clock, LogSink& log) : clock_(clock), log_(log) {}

  Report ReportOut{};
  Report ReportIn{};
  // The device every exchange goes to; none makes every exchange fail.
  HidDevicePtr AttachedDevice;

  // Run around every transaction, also a failed one (the updater switches its keep-alive timer
  // off and on with them).
  std::function<void()> BeforeTransaction;
  std::function<void()> AfterTransaction;

  // Each transaction holds the device's lock (link/device_lock.h) from before its first send to
  // its return, so that another program's exchanges cannot fall between its set and its get.
  // While another program holds it, the transaction waits up to LockWaitMs (with pumped waits),
  // then fails with kBusy, sending nothing; StopLockWait, when set and true, ends that wait early
  // the same way. A caller that holds the lock already (a whole operation) waits for nothing.
  std::uint32_t LockWaitMs = 1000;
  std::function<bool()> StopLockWait;

  void ClearReports();
  // SetFeature/GetFeature of AttachedDevice with the whole buffer. False at once without a
  // device; errors of the platform become false. Nothing is logged. LastTransfer() says why the
  // last one failed.
  [[nodiscard]] bool SendReport();
  [[nodiscard]] bool ReceiveReport();
  TransactionResult LastTransfer() const { return last_transfer_; }
  // SendReport, then ReceiveReport when it went; in one exchange with a device that can do both
  // at once (HidDevice::SetsThenGets). Traced and recorded as the two calls are.
  [[nodiscard]] bool SendAndReceiveReports();

  // One transaction: clear both buffers, fill the request, up to `tries` times send it, take the
  // settle wait, receive and check the reply (with the retry wait after a bad reply); log the
  // failure line when no try succeeded. Returns success, or the last try's reason.
  //
  // The buffers belong to one transaction until it returns. A command asked for while another
  // transaction runs (from a handler that one of its pumped waits let in) is refused: nothing is
  // sent and neither buffer is touched; it logs its failure line and fails with kBusy. The windows
  // keep their commands out of a busy link; this is the last guard. A device whose lock another
  // program keeps (see LockWaitMs) fails the same way, with EBUSY.
  TransactionResult Run(const Command& command);
  // A transaction is running (the caller is inside one of its waits).
  bool Busy() const { return depth_ > 0; }

  LogSink& log() { return log_; }

 private:
  void Take(const Wait& wait);
  // Records why a transfer of `device` failed (or that it worked).
  bool Transferred(const HidDevice* device, bool ok, bool threw);

  Clock& clock_;
  LogSink& log_;
  int depth_ = 0;
  TransactionResult last_transfer_;
};

}  // namespace kv318
