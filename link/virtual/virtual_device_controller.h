#pragma once

#include <memory>
#include <string>

#include "link/hid_device_controller.h"

namespace kv318 {

// How long the virtual-device client waits. The defaults are the protocol's; tests shorten them.
struct VirtualDeviceTimings {
  int ready_wait_ms = 1000;          // at start: for the server's "ready" after the arrivals
  int reply_timeout_ms = 2000;       // for the reply to one request
  int reconnect_interval_ms = 1000;  // between connection attempts while the server is away
  // Whether the line that says no server answers promises the next attempts: a program that
  // looks at the devices once and ends does not wait for them, and must not say it does.
  bool tell_retries = true;
};

// The client of a virtual-device server on a Unix stream socket (see docs/virtual-device.md).
// Connects at once, takes the devices announced up to "ready" (waiting at most 1 s) as present at
// start, and reconnects about once a second while the server is away; a lost connection removes
// every device it had reported.
std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(const std::string& socket_path,
                                                                   QObject* parent = nullptr);
std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(
    const std::string& socket_path, const VirtualDeviceTimings& timings, QObject* parent = nullptr);

}  // namespace kv318
