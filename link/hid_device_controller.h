#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "link/hid_device.h"

namespace kv318 {

// Reports HID devices coming and going, on the thread that owns it (the UI thread).
//
// Contract, for every backend:
// - every device present when the controller is created is reported as an arrival once the
//   event loop runs: after the window's creation, before any window timer can tick;
// - every later plug-in is one arrival and every unplug one removal, each exactly once, with the
//   same object for a device's arrival and its removal;
// - a device object stays valid as long as anyone holds it (shared ownership).
class HidDeviceController : public QObject {
  Q_OBJECT

 public:
  // Registers HidDevicePtr, so that Arrival and Removal can also go through queued connections.
  explicit HidDeviceController(QObject* parent = nullptr);
  ~HidDeviceController() override = default;

 signals:
  void Arrival(kv318::HidDevicePtr device);
  void Removal(kv318::HidDevicePtr device);
};

}  // namespace kv318

Q_DECLARE_METATYPE(kv318::HidDevicePtr)
