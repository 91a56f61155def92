/*
 * Polls a device's advisory lock until it is taken, proves unavailable, the time runs out or the
 * caller stops the wait, and lets a hold keep a taken lock until its release.
 */
#include "link/device_lock.h"

#include <algorithm>
#include <utility>

namespace kv318 {

LockWaitResult WaitForLock(HidDevice& device, Clock& clock, std::uint32_t wait_ms, WaitKind kind,
                           const std::function<bool()>& stop) {
  const std::uint32_t start = clock.TickMs();
  for (;;) {
    if (stop && stop()) return LockWaitResult::kStopped;
    switch (device.TryLock()) {
      case HidDevice::LockState::kTaken:
        return LockWaitResult::kTaken;
      case HidDevice::LockState::kUnavailable:
        return LockWaitResult::kUnavailable;
      case HidDevice::LockState::kHeldElsewhere:
        break;
    }
    // Unsigned arithmetic: a wrap of the tick count does not end the wait early.
    const std::uint32_t waited = clock.TickMs() - start;
    if (waited >= wait_ms) return LockWaitResult::kBusy;
    // Cannot underflow after the check above. With wait_ms 50 and exact pauses: 20, 20, 10, then a
    // last look before kBusy; with 0, one look and no pause.
    const std::uint32_t pause = std::min(kLockPollMs, wait_ms - waited);
    if (kind == WaitKind::kSleep) {
      clock.Sleep(pause);
    } else {
      clock.PumpWait(pause);
    }
  }
}

LockWaitResult DeviceHold::Take(const HidDevicePtr& device, Clock& clock, std::uint32_t wait_ms,
                                WaitKind kind, const std::function<bool()>& stop) {
  Release();
  if (!device) return LockWaitResult::kUnavailable;
  const LockWaitResult result = WaitForLock(*device, clock, wait_ms, kind, stop);
  // Stored only when taken, since Release unlocks whatever is stored and each Unlock must match
  // one kTaken.
  if (result == LockWaitResult::kTaken) device_ = device;
  return result;
}

void DeviceHold::Release() {
  // Emptied before the unlock, so a repeated Release does nothing.
  if (const HidDevicePtr device = std::exchange(device_, nullptr)) device->Unlock();
}

}  // namespace kv318
