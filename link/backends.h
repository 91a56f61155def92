#pragma once

#include <QObject>
#include <memory>
#include <string>

#include "link/hid_device_controller.h"

// Which backend a program talks through, and the settings of the environment that choose it.
namespace kv318 {

// Whether a program waits for devices to come, or looks at those present once and ends.
enum class DeviceWait { kWaits, kLooksOnce };

// The controller a program uses: the virtual-device client when the environment variable
// KV318_VIRTUAL_DEVICE names a socket path, the hidraw backend otherwise. A program that looks
// once is not told that a missing virtual-device server is tried again.
std::unique_ptr<HidDeviceController> CreateHidDeviceController(
    QObject* parent = nullptr, DeviceWait wait = DeviceWait::kWaits);

// The manufacturer string the programs require of the device: the environment variable
// KV318_VENDOR_NAME when set, else the value the build was configured with.
std::string ExpectedVendorName();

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
