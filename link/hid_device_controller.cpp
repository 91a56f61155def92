#include "hid_device_controller.h"

#include <cstdlib>

#include "hidraw_controller.h"
#include "virtual_device_controller.h"

#ifndef KV318_VENDOR_NAME
#error "KV318_VENDOR_NAME must be defined by the build"
#endif
#ifndef KV318_SUPPORT_SITE
#error "KV318_SUPPORT_SITE must be defined by the build"
#endif

namespace kv318 {

HidDeviceController::HidDeviceController(QObject* parent) : QObject(parent) {
  qRegisterMetaType<HidDevicePtr>();
}

std::unique_ptr<HidDeviceController> CreateHidDeviceController(QObject* parent) {
  const char* socket_path = std::getenv("KV318_VIRTUAL_DEVICE");
  if (socket_path != nullptr && *socket_path != '\0') {
    return CreateVirtualDeviceController(socket_path, parent);
  }
  return CreateHidrawController(parent);
}

std::string ExpectedVendorName() {
  const char* value = std::getenv("KV318_VENDOR_NAME");
  if (value != nullptr && *value != '\0') return value;
  return KV318_VENDOR_NAME;
}

std::string SupportSiteAddress() { return KV318_SUPPORT_SITE; }

}  // namespace kv318
