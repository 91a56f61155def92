/*
 * Construction registers the signals' argument type with Qt before any backend can emit.
 */
#include "link/hid_device_controller.h"

namespace kv318 {

HidDeviceController::HidDeviceController(QObject* parent) : QObject(parent) {
  qRegisterMetaType<HidDevicePtr>();
}

}  // namespace kv318
