/*
 * Picks the backend and the expected vendor from the environment, treating an empty variable like
 * an unset one.
 */
#include "link/backends.h"

#include <cstdlib>

#include "link/hidraw/hidraw_controller.h"
#include "link/virtual/virtual_device_controller.h"

#ifndef KV318_VENDOR_NAME
#error "KV318_VENDOR_NAME must be defined by the build"
#endif

namespace kv318 {

std::unique_ptr<HidDeviceController> CreateHidDeviceController(QObject* parent, DeviceWait wait) {
  const char* socket_path = std::getenv("KV318_VIRTUAL_DEVICE");
  if (socket_path != nullptr && *socket_path != '\0') {
    VirtualDeviceTimings timings;
    // Only a program that waits for devices has its user told about retries, since one that looks
    // once ends before they matter.
    timings.tell_retries = wait == DeviceWait::kWaits;
    return CreateVirtualDeviceController(socket_path, timings, parent);
  }
  return CreateHidrawController(parent);
}

std::string ExpectedVendorName() {
  const char* value = std::getenv("KV318_VENDOR_NAME");
  if (value != nullptr && *value != '\0') return value;
  // The build's value is the fallback; the check above stops compilation when it is missing.
  return KV318_VENDOR_NAME;
}

}  // namespace kv318
