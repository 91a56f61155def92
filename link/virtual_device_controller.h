#pragma once

#include <memory>
#include <string>

#include "hid_device_controller.h"

namespace kv318 {

// The client of a virtual-device server on a Unix stream socket (see docs/virtual-device.md).
// Connects at once, takes the devices announced up to "ready" (waiting at most 1 s) as present at
// start, and reconnects about once a second while the server is away; a lost connection removes
// every device it had reported.
std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(const std::string& socket_path,
                                                                   QObject* parent = nullptr);

}  // namespace kv318
