/*
 * Takes one look at the hidraw nodes through libudev and works out how it differs from what the
 * caller already knows. EnumerateHidraw turns each udev entry into a HidrawNode, with the USB
 * strings read from its usb_device ancestor. CompareEnumeration works on plain values and needs no
 * udev. Nothing is remembered here between calls: the caller keeps the known map and applies the
 * returned changes to it.
 */
#include "link/hidraw/enumeration.h"

#include <libudev.h>

#include "link/device_name.h"

namespace kv318 {

namespace {

std::string SysAttribute(udev_device* device, const char* name) {
  // A null device (a node without a USB ancestor) and an absent attribute both end as an empty
  // string.
  const char* value = device != nullptr ? udev_device_get_sysattr_value(device, name) : nullptr;
  return value != nullptr ? value : std::string();
}

// Digits, in groups separated by single dots when `dots`.
bool PortNumbers(const std::string& text, bool dots) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Index i - 1 is in range, because a leading dot was refused above. In "1..2" the second dot
    // falls through to the digit test and fails there.
    if (c == '.' && dots && text[i - 1] != '.') continue;
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string UsbPortPath(const std::string& busnum, const std::string& devpath) {
  // A root hub's devpath is "0": it is no port.
  if (!PortNumbers(busnum, false) || !PortNumbers(devpath, true) || devpath == "0") return {};
  return busnum + "-" + devpath;
}

std::vector<HidrawNode> EnumerateHidraw(udev* context) {
  std::vector<HidrawNode> nodes;
  if (context == nullptr) return nodes;
  udev_enumerate* enumerate = udev_enumerate_new(context);
  if (enumerate == nullptr) return nodes;
  udev_enumerate_add_match_subsystem(enumerate, "hidraw");
  udev_enumerate_scan_devices(enumerate);
  udev_list_entry* entry = nullptr;
  udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate)) {
    udev_device* device = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
    // A device can vanish between the scan and this lookup; it is then left out of the look.
    if (device == nullptr) continue;
    const char* node = udev_device_get_devnode(device);
    if (node != nullptr) {
      // Owned by `device`.
      udev_device* usb = udev_device_get_parent_with_subsystem_devtype(device, "usb", "usb_device");
      HidrawNode info;
      info.node = node;
      // Without a USB ancestor this ends in " :", and the syspath alone tells two enumerations
      // apart.
      info.identity = std::string(udev_device_get_syspath(device)) + " " +
                      SysAttribute(usb, "busnum") + ":" + SysAttribute(usb, "devnum");
      info.vendor = QString::fromStdString(SysAttribute(usb, "manufacturer"));
      info.product = QString::fromStdString(SysAttribute(usb, "product"));
      info.port = UsbPortPath(SysAttribute(usb, "busnum"), SysAttribute(usb, "devpath"));
      nodes.push_back(std::move(info));
    }
    // Ends the life of `usb` and of the strings udev returned too; `info` holds copies.
    udev_device_unref(device);
  }
  udev_enumerate_unref(enumerate);
  return nodes;
}

EnumerationChanges CompareEnumeration(const std::map<std::string, std::string>& known,
                                      std::vector<HidrawNode> present) {
  std::map<std::string, HidrawNode> by_node;
  for (HidrawNode& info : present) {
    // The names come from the device itself: one that could forge log lines is passed over.
    if (!IsPresentableDeviceName(info.vendor) || !IsPresentableDeviceName(info.product)) continue;
    // Copied first, so that the key does not depend on when `info` is moved from.
    std::string node = info.node;
    by_node.emplace(std::move(node), std::move(info));
  }
  EnumerationChanges changes;
  for (const auto& [node, identity] : known) {
    const auto now = by_node.find(node);
    if (now == by_node.end() || now->second.identity != identity) changes.removed.push_back(node);
  }
  // With hidraw0=A known and a look of hidraw0=B and hidraw1=C, `removed` is hidraw0 and `arrived`
  // is hidraw0, hidraw1. The order is that of text: hidraw10 comes before hidraw2.
  for (auto& [node, info] : by_node) {
    const auto before = known.find(node);
    if (before == known.end() || before->second != info.identity) {
      changes.arrived.push_back(std::move(info));
    }
  }
  return changes;
}

}  // namespace kv318
