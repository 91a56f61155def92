#pragma once

#include <QCoreApplication>
#include <functional>
#include <string>
#include <vector>

#include "link/hid_device_controller.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"

namespace kv318::testing {

// Runs the event loop until `done` holds or the time is up; true when it holds. A real process
// on the other end of a socket gets longer than the in-process device.
inline bool RunUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
  return PumpUntil(done, timeout_ms);
}

// Everything a controller reported, in order; timers of a test may add their own marks.
struct Recorder {
  struct Entry {
    std::string what;  // "arrival", "removal" or a mark
    HidDevicePtr device;
  };
  std::vector<Entry> entries;

  void Watch(HidDeviceController& controller) {
    QObject::connect(&controller, &HidDeviceController::Arrival, [this](HidDevicePtr device) {
      entries.push_back({"arrival", device});
    });
    QObject::connect(&controller, &HidDeviceController::Removal, [this](HidDevicePtr device) {
      entries.push_back({"removal", device});
    });
  }
  void Mark(const std::string& what) { entries.push_back({what, nullptr}); }

  int Count(const std::string& what) const {
    int n = 0;
    for (const Entry& entry : entries) n += entry.what == what ? 1 : 0;
    return n;
  }
  // The device of the n-th entry of that kind (0 first), or none.
  HidDevicePtr Nth(const std::string& what, int n) const {
    for (const Entry& entry : entries) {
      if (entry.what == what && n-- == 0) return entry.device;
    }
    return nullptr;
  }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const Entry& entry : entries) kinds.push_back(entry.what);
    return kinds;
  }
};

}  // namespace kv318::testing
