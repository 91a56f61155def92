#include "link/device_link.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace kv318 {

namespace {

// With KV318_TRACE set, every exchange goes to standard error in hex, for support.
bool TraceEnabled() {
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
  std::fprintf(stderr, "kv318-trace %lld.%06lld %s %s %s\n", static_cast<long long>(now / 1000000),
               static_cast<long long>(now % 1000000), direction, ToHex(report).c_str(),
               ok ? "ok" : "failed");
  std::fflush(stderr);
}

}  // namespace

bool EchoHolds(const Report& out, const Report& in) { return in[1] == out[1]; }

std::function<bool(const Report&, const Report&)> EchoAndArgs(int count) {
  return [count](const Report& out, const Report& in) {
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

bool DeviceLink::SendReport() {
  const HidDevicePtr device = AttachedDevice;  // the call must not lose it halfway
  if (!device) return false;
  bool ok = false;
  try {
    ok = device->SetFeature(ReportOut);
  } catch (const std::exception&) {
    ok = false;
  }
  if (TraceEnabled()) Trace("out", ReportOut, ok);
  return ok;
}

bool DeviceLink::ReceiveReport() {
  const HidDevicePtr device = AttachedDevice;
  if (!device) return false;
  bool ok = false;
  try {
    ok = device->GetFeature(ReportIn);
  } catch (const std::exception&) {
    ok = false;
  }
  if (TraceEnabled()) Trace("in ", ReportIn, ok);
  return ok;
}

void DeviceLink::Take(const Wait& wait) {
  if (wait.ms == 0) return;
  if (wait.kind == WaitKind::kSleep) {
    clock_.Sleep(wait.ms);
  } else {
    clock_.PumpWait(wait.ms);
  }
}

bool DeviceLink::Run(const Command& command) {
  if (depth_ > 0) {
    if (!command.failure_line.empty()) log_.Append(command.failure_line);
    return false;
  }
  ++depth_;
  if (BeforeTransaction) BeforeTransaction();
  ClearReports();
  ReportOut[1] = command.code;
  for (std::size_t i = 0; i < command.args.size() && i + 2 < kReportSize; ++i) {
    ReportOut[i + 2] = command.args[i];
  }
  bool ok = false;
  for (int tries = command.tries; tries > 0 && !ok; --tries) {
    if (!SendReport()) continue;
    if (!command.expect_reply) {
      ok = true;
      break;
    }
    Take(command.settle);
    if (!ReceiveReport()) continue;
    if (command.on_reply) command.on_reply(ReportIn);
    ok = command.check ? command.check(ReportOut, ReportIn) : EchoHolds(ReportOut, ReportIn);
    if (!ok) Take(Wait{command.retry_wait_ms, WaitKind::kPump});
  }
  if (!ok && !command.failure_line.empty()) log_.Append(command.failure_line);
  --depth_;
  if (AfterTransaction) AfterTransaction();
  return ok;
}

}  // namespace kv318
