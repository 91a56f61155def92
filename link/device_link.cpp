/*
 * Runs commands as transactions of 'send a report, receive a report' on the attached device. Run
 * takes the device's lock, fills ReportOut, retries until a reply passes its check, and unlocks.
 * The transfer methods below it turn failures and exceptions into last_transfer_, which Run copies
 * into its result. Both report buffers are shared by all commands, so depth_ lets just one
 * transaction run at a time.
 */
#include "link/device_link.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "link/device_lock.h"

namespace kv318 {

namespace {

// With KV318_TRACE set, every exchange goes to standard error in hex, for support.
bool TraceEnabled() {
  // Read once, at the first exchange; changing the variable later has no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("KV318_TRACE");
    return value != nullptr && *value != '\0';
  }();
  return enabled;
}

void Trace(const char* direction, const Report& report, bool ok) {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Seconds and microseconds are split from one count: 1500000 prints as 1.500000, the padding
  // keeping leading zeros.
  std::fprintf(stderr, "kv318-trace %lld.%06lld %s %s %s\n", static_cast<long long>(now / 1000000),
               static_cast<long long>(now % 1000000), direction, ToHex(report).c_str(),
               ok ? "ok" : "failed");
  std::fflush(stderr);
}

}  // namespace

bool TransactionResult::DeviceGone() const {
  return error == LinkError::kNoDevice || (error == LinkError::kSystem && system_errno == ENODEV);
}

bool TransactionResult::HeldElsewhere() const {
  // kBusy arises in two ways: a nested Run gives errno 0, a lock held by another program gives
  // EBUSY. Only the second counts here.
  return error == LinkError::kBusy && system_errno == EBUSY;
}

std::string TransactionResult::Describe() const {
  const std::string platform = system_errno == 0 ? std::string()
                                                 : "errno " + std::to_string(system_errno) + ", " +
                                                       std::strerror(system_errno);
  switch (error) {
    case LinkError::kNone:
      return "ok";
    case LinkError::kNoDevice:
      return "no device";
    case LinkError::kSystem:
      return platform.empty() ? "platform error" : platform;
    case LinkError::kShortTransfer:
      return "short transfer";
    case LinkError::kBadReply:
      return "wrong reply";
    case LinkError::kTimedOut:
      return platform.empty() ? "timed out" : "timed out, " + platform;
    case LinkError::kBusy:
      return system_errno == EBUSY ? "busy: in use by another program" : "link busy";
  }
  return "unknown";
}

// Byte 1 carries the command code, which a valid reply repeats.
bool EchoHolds(const Report& out, const Report& in) { return in[1] == out[1]; }

std::function<bool(const Report&, const Report&)> EchoAndArgs(int count) {
  return [count](const Report& out, const Report& in) {
    // Starts at the code in byte 1, so a count of 2 compares bytes 1 to 3 and a count of 0 does
    // the same as EchoHolds. 1 + count must stay below kReportSize.
    for (int i = 1; i <= 1 + count; ++i) {
      if (in[static_cast<std::size_t>(i)] != out[static_cast<std::size_t>(i)]) return false;
    }
    return true;
  };
}

void DeviceLink::ClearReports() {
  ReportOut.fill(0);
  ReportIn.fill(0);
}

// Records the outcome of one transfer and passes ok through. The order matters: a null device has
// no errno to ask for, and after an exception the errno is not consulted. A failure with errno 0
// is taken as a short transfer.
bool DeviceLink::Transferred(const HidDevice* device, bool ok, bool threw) {
  last_transfer_ = {};
  if (ok) return true;
  if (device == nullptr) {
    last_transfer_.error = LinkError::kNoDevice;
  } else if (threw) {
    last_transfer_.error = LinkError::kSystem;
  } else {
    last_transfer_.system_errno = device->LastErrno();
    last_transfer_.error = last_transfer_.system_errno == ETIMEDOUT ? LinkError::kTimedOut
                           : last_transfer_.system_errno != 0       ? LinkError::kSystem
                                                                    : LinkError::kShortTransfer;
  }
  return false;
}

bool DeviceLink::SendReport() {
  const HidDevicePtr device = AttachedDevice;  // the call must not lose it halfway
  if (!device) return Transferred(nullptr, false, false);
  bool ok = false;
  bool threw = false;
  try {
    ok = device->SetFeature(ReportOut);
  } catch (const std::exception&) {
    threw = true;
  }
  if (TraceEnabled()) Trace("out", ReportOut, ok);
  return Transferred(device.get(), ok, threw);
}

bool DeviceLink::ReceiveReport() {
  const HidDevicePtr device = AttachedDevice;
  if (!device) return Transferred(nullptr, false, false);
  bool ok = false;
  bool threw = false;
  try {
    ok = device->GetFeature(ReportIn);
  } catch (const std::exception&) {
    threw = true;
  }
  if (TraceEnabled()) Trace("in ", ReportIn, ok);
  return Transferred(device.get(), ok, threw);
}

bool DeviceLink::SendAndReceiveReports() {
  const HidDevicePtr device = AttachedDevice;
  if (!device) return Transferred(nullptr, false, false);
  // Devices without a combined call get two separate transfers, and a failed send skips the
  // receive.
  if (!device->SetsThenGets()) return SendReport() && ReceiveReport();
  HidDevice::SetGetResult done;
  bool threw = false;
  try {
    done = device->SetThenGetFeature(ReportOut, ReportIn);
  } catch (const std::exception&) {
    threw = true;
  }
  if (TraceEnabled()) Trace("out", ReportOut, done.set_ok);
  // After a failed set there is no reply to trace, and the failure recorded is that of the set.
  if (!done.set_ok) return Transferred(device.get(), false, threw);
  if (TraceEnabled()) Trace("in ", ReportIn, done.get_ok);
  return Transferred(device.get(), done.get_ok, threw);
}

void DeviceLink::Take(const Wait& wait) {
  if (wait.ms == 0) return;
  if (wait.kind == WaitKind::kSleep) {
    clock_.Sleep(wait.ms);
  } else {
    clock_.PumpWait(wait.ms);
  }
}

TransactionResult DeviceLink::Run(const Command& command) {
  // Waits that pump events can lead a handler back into Run. Such a call is refused at once,
  // before it can overwrite the outer command's reports, and neither transaction hook runs for it.
  if (depth_ > 0) {
    if (!command.failure_line.empty()) log_.Append(command.failure_line);
    return {LinkError::kBusy, 0};
  }
  // Raised before the hook and the lock wait, so that commands started from inside either are
  // refused too.
  ++depth_;
  if (BeforeTransaction) BeforeTransaction();
  // Held to the end of the transaction, on the device it was taken on, whatever becomes of
  // AttachedDevice meanwhile.
  const HidDevicePtr locked = AttachedDevice;
  // With no device there is nothing to lock, and the run goes on to fail as kNoDevice when it
  // sends. kUnavailable also lets a real device be used without a lock.
  const LockWaitResult lock =
      locked ? WaitForLock(*locked, clock_, LockWaitMs, WaitKind::kPump, StopLockWait)
             : LockWaitResult::kUnavailable;
  // Nothing has been sent yet. The depth is restored and AfterTransaction still runs, so the hooks
  // stay paired.
  if (lock == LockWaitResult::kBusy || lock == LockWaitResult::kStopped) {
    if (!command.failure_line.empty()) log_.Append(command.failure_line);
    --depth_;
    if (AfterTransaction) AfterTransaction();
    return {LinkError::kBusy, EBUSY};
  }
  ClearReports();
  ReportOut[1] = command.code;
  // Argument i goes into byte i + 2, after the code. Unused bytes stay zero from ClearReports, and
  // arguments past the report's end are dropped.
  for (std::size_t i = 0; i < command.args.size() && i + 2 < kReportSize; ++i) {
    ReportOut[i + 2] = command.args[i];
  }
  bool ok = false;
  // A command of no tries fails as if nothing were there to answer.
  TransactionResult result{LinkError::kNoDevice, 0};
  for (int tries = command.tries; tries > 0 && !ok; --tries) {
    // The combined exchange leaves no room for a pause, so a command with a settle time sends and
    // receives separately.
    if (command.expect_reply && command.settle.ms == 0) {
      if (!SendAndReceiveReports()) {
        result = last_transfer_;
        // A failed transfer uses up a try and goes to the next without waiting; only a wrong reply
        // is followed by retry_wait_ms.
        continue;
      }
    } else {
      if (!SendReport()) {
        result = last_transfer_;
        continue;
      }
      if (!command.expect_reply) {
        ok = true;
        break;
      }
      Take(command.settle);
      if (!ReceiveReport()) {
        result = last_transfer_;
        continue;
      }
    }
    // Called for every reply received, including those the check then rejects.
    if (command.on_reply) command.on_reply(ReportIn);
    ok = command.check ? command.check(ReportOut, ReportIn) : EchoHolds(ReportOut, ReportIn);
    if (!ok) {
      result = {LinkError::kBadReply, 0};
      Take(Wait{command.retry_wait_ms, WaitKind::kPump});
    }
  }
  // A success wipes the error an earlier failed try left in result.
  if (ok) result = {};
  if (!ok && !command.failure_line.empty()) log_.Append(command.failure_line);
  // Unlocking and lowering the depth come before AfterTransaction, so that the hook can start a
  // new command.
  if (lock == LockWaitResult::kTaken) locked->Unlock();
  --depth_;
  if (AfterTransaction) AfterTransaction();
  return result;
}

}  // namespace kv318
