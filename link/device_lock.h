#pragma once

#include <cstdint>
#include <functional>

#include "link/clock.h"
#include "link/device_link.h"
#include "link/hid_device.h"

namespace kv318 {

// How often a wait for a device's lock looks again.
inline constexpr std::uint32_t kLockPollMs = 20;

// How a wait for a device's lock ended.
enum class LockWaitResult {
  kTaken,        // held now: release it with HidDevice::Unlock (or a DeviceHold)
  kUnavailable,  // nothing to lock (device gone, backend without locks): go on, release nothing
  kBusy,         // another program held it for the whole wait
  kStopped,      // `stop` said so before the lock came free
};

// Takes the lock of `device`, looking again every kLockPollMs for at most `wait_ms` while another
// program holds it; `stop`, when given, is asked before every look and ends the wait. The waits go
// through `clock` as `kind` says, so a test's clock never sleeps and a window's keeps its events
// flowing.
[[nodiscard]] LockWaitResult WaitForLock(HidDevice& device, Clock& clock, std::uint32_t wait_ms,
                                         WaitKind kind, const std::function<bool()>& stop = {});

// The lock of one device held over a whole operation (kv318ctl holds a unit's for all of an
// update); each transaction inside it counts the lock once more and leaves it held. Released by
// Release, by taking another device, or with the hold.
class DeviceHold {
 public:
  DeviceHold() = default;
  ~DeviceHold() { Release(); }
  DeviceHold(const DeviceHold&) = delete;
  DeviceHold& operator=(const DeviceHold&) = delete;

  // Releases what is held, then waits for the lock of `device` as WaitForLock does.
  [[nodiscard]] LockWaitResult Take(const HidDevicePtr& device, Clock& clock, std::uint32_t wait_ms,
                                    WaitKind kind, const std::function<bool()>& stop = {});
  void Release();
  bool Holds() const { return device_ != nullptr; }

 private:
  HidDevicePtr device_;  // set while its lock is held
};

}  // namespace kv318
