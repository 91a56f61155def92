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
};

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
