#pragma once

#include <memory>

#include "hid_device_controller.h"

namespace kv318 {

// The real backend: hidapi over hidraw. Hot-plug is woken by a udev monitor on the hidraw
// subsystem; where udev is not running (a monitor then receives nothing, silently) a slow
// enumeration poll takes its place.
std::unique_ptr<HidDeviceController> CreateHidrawController(QObject* parent = nullptr);

// The device object the backend makes for one hidraw node; for tests of open failures.
HidDevicePtr CreateHidrawDevice(const std::string& path, const std::string& vendor,
                                const std::string& product);

}  // namespace kv318
