#pragma once

#include <QString>
#include <map>
#include <string>
#include <vector>

struct udev;

namespace kv318 {

// What the kernel and udev say of one hidraw node at one look.
struct HidrawNode {
  std::string node;  // "/dev/hidraw0"
  // Changes with every enumeration of the device behind the node, also when it comes back on the
  // same node: the sysfs path holds the hid instance number, which grows with each, and the USB
  // device number changes too.
  std::string identity;
  QString vendor;
  QString product;
  // The USB port the device is plugged into: the bus number and the port chain (the USB device's
  // busnum and devpath), "1-2.3" as the kernel names the device. Kept across a re-enumeration on
  // the same port. Empty for a device that is not on USB.
  std::string port;
};

// "BUS-DEVPATH" from a USB device's busnum and devpath attributes ("1" and "2.3": "1-2.3"); empty
// when either is missing or is not made of digits (and dots between them, for the port chain).
std::string UsbPortPath(const std::string& busnum, const std::string& devpath);

// Every hidraw node present, as libudev enumerates them (the strings hidapi would give: the USB
// device's manufacturer and product; none for a device that has none or is not on USB).
std::vector<HidrawNode> EnumerateHidraw(udev* context);

// What changed between the devices known (identity by node) and a new look.
struct EnumerationChanges {
  std::vector<std::string> removed;  // nodes whose device has gone, in node order
  std::vector<HidrawNode> arrived;   // devices new at this look, in node order
};

// Compares a look with what is known. A node whose identity changed is a removal and an arrival:
// the kernel hands a returning device the lowest free node, often the one it had. A device whose
// names could forge log lines is passed over, as if absent.
EnumerationChanges CompareEnumeration(const std::map<std::string, std::string>& known,
                                      std::vector<HidrawNode> present);

}  // namespace kv318
