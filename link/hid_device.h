#pragma once

#include <memory>
#include <string>

#include "link/report.h"

namespace kv318 {

// One HID device as the programs see it. Objects are shared: the controller hands out the same
// object for a device's arrival and its removal, and a window may keep it after the removal, so
// every method must stay safe to call after the device has gone (the exchanges then fail).
// Its calls may come from any thread, one at a time: kv318ctl's workers exchange with their units
// from threads of their own. Every backend keeps this: a hidraw node is called from any thread,
// the virtual-device client gives each thread a connection of its own, the in-process board
// holds a mutex of its own for each transfer.
class HidDevice {
 public:
  virtual ~HidDevice() = default;

  // USB manufacturer and product strings as UTF-8; empty when they cannot be read. Both are read
  // when the device is found and stay readable after it has gone.
  virtual std::string VendorName() const = 0;
  virtual std::string ProductName() const = 0;
  // Where the device lives (a hidraw node, a virtual id); for messages and traces only.
  virtual std::string Path() const = 0;
  // Where the device is plugged in, the same across its restarts into the other firmware (a new
  // enumeration on the same port): on USB the bus and port chain as the kernel writes it
  // ("1-2.3"), on the virtual device the board's port as the server names it. Empty when the
  // backend cannot tell.
  virtual std::string Port() const { return {}; }

  // True when the device is open for feature-report exchanges (also when it already was).
  [[nodiscard]] virtual bool OpenFile() = 0;
  // Closes the device. False when the platform reported an error while closing; the device is
  // closed all the same.
  [[nodiscard]] virtual bool CloseFile() = 0;
  virtual bool IsOpen() const = 0;
  // True when the last OpenFile failed because the caller lacks the right to open the node.
  virtual bool AccessDenied() const { return false; }

  // Sends the 9 bytes as a set-feature request. Opens the device first when it is not open.
  // True only when all 9 bytes moved.
  [[nodiscard]] virtual bool SetFeature(const Report& report) = 0;
  // Reads the device's feature report into all 9 bytes. Same opening rule and result.
  [[nodiscard]] virtual bool GetFeature(Report& report) = 0;
  // A set-feature and, when it went, the get-feature that reads the device's answer to it, with
  // nothing between them: what a transaction without a settle wait does. A backend that can carry
  // both out in one exchange with its device says so in SetsThenGets() and does it here; for the
  // others it is the two calls in turn. `in` is left as GetFeature would leave it.
  struct SetGetResult {
    bool set_ok = false;
    bool get_ok = false;  // false whenever set_ok is: the get was not carried out
  };
  virtual bool SetsThenGets() const { return false; }
  [[nodiscard]] virtual SetGetResult SetThenGetFeature(const Report& out, Report& in) {
    if (!SetFeature(out)) return {};
    return {true, GetFeature(in)};
  }
  // Why the last SetFeature or GetFeature that returned false failed: the platform's errno
  // (ENODEV once the device has gone, ETIMEDOUT when it did not answer in time), or 0 when the
  // backend cannot tell (fewer than 9 bytes moved, or no reason was given).
  virtual int LastErrno() const { return 0; }

  // The device's advisory lock, one holder at a time among every program on the machine (on a
  // hidraw node an flock of the node; on the virtual device the server's lock of the device, held
  // by one connection). Advisory: it keeps out only those who ask for it, and the exchanges
  // themselves never look at it. The lock is counted within this object: every TryLock that
  // returns kTaken is matched by one Unlock, and the lock goes when the count is back at 0 (or
  // with the object, or the program). It never waits: waiting is the caller's (link/device_lock.h).
  enum class LockState {
    kTaken,          // this object holds the lock now (or already did: counted once more)
    kHeldElsewhere,  // another program (or another object on the same node) holds it
    kUnavailable,    // there is nothing to lock (the device has gone, the backend knows no locks):
                     // the caller goes on without it, and has nothing to release
  };
  [[nodiscard]] virtual LockState TryLock() { return LockState::kUnavailable; }
  virtual void Unlock() {}
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

}  // namespace kv318
