#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "link/hid_device_controller.h"
#include "link/hidraw/enumeration.h"

namespace kv318 {

// The real backend: libudev finds the hidraw nodes, hidapi talks to them. Hot-plug is woken by a
// udev monitor on the hidraw subsystem; where udevd is not running (a monitor then receives
// nothing, silently) an enumeration poll takes its place. KV318_HOTPLUG=monitor or poll forces
// one of the two.
//
// A node is one device only as long as its enumeration lasts: a device that leaves and comes back
// on the same node (the kernel hands out the lowest free minor) is a removal and a new arrival,
// however close together the two were and whether or not a look fell between them.
//
// `enumerate` replaces the libudev enumeration, for tests; the controller then polls it.
using HidrawEnumerator = std::function<std::vector<HidrawNode>()>;
std::unique_ptr<HidDeviceController> CreateHidrawController(QObject* parent = nullptr,
                                                            HidrawEnumerator enumerate = {});

// The device object the backend makes for one hidraw node; for tests of open failures.
HidDevicePtr CreateHidrawDevice(const std::string& path, const std::string& vendor,
                                const std::string& product);

}  // namespace kv318
