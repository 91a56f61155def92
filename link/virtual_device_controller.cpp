#include "virtual_device_controller.h"

// Placeholder until the socket client lands: a controller that reports no device.
namespace kv318 {
std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(const std::string&,
                                                                   QObject* parent) {
  return std::make_unique<HidDeviceController>(parent);
}
}  // namespace kv318
