#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "hid_device.h"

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

// The controller a program uses: the virtual-device client when the environment variable
// KV318_VIRTUAL_DEVICE names a socket path, the hidraw backend otherwise.
std::unique_ptr<HidDeviceController> CreateHidDeviceController(QObject* parent = nullptr);

// The manufacturer string the programs require of the device: the environment variable
// KV318_VENDOR_NAME when set, else the value the build was configured with.
std::string ExpectedVendorName();
// The web address shown to the user for updates and support.
std::string SupportSiteAddress();

// The environment variables above and KV318_TRACE, as both programs' --help lists them.
inline constexpr const char* kEnvironmentHelp =
    "Environment:\n"
    "  KV318_VIRTUAL_DEVICE  socket path of a virtual device server (kv318-sim) to use instead\n"
    "                        of real hardware\n"
    "  KV318_VENDOR_NAME     the USB manufacturer string the device must report\n"
    "  KV318_TRACE           when set, every feature-report exchange goes to standard error\n"
    "  KV318_HOTPLUG         monitor or poll: how plug-ins and removals of real devices are\n"
    "                        noticed (default: the udev monitor where udevd runs, else a poll)\n";

}  // namespace kv318

Q_DECLARE_METATYPE(kv318::HidDevicePtr)
