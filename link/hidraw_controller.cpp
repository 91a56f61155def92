/*
 * Watches the hidraw nodes and announces the difference between two looks as Removal and Arrival
 * signals. A udev monitor or a timer only wakes Rescan, which lists the nodes anew through hidapi
 * and compares their paths with devices_; the content of the udev events is not used. A device
 * object opens its node on demand and keeps the handle until CloseFile or its destruction. The map
 * shares ownership with whoever receives the signals, so a removed device lives on while one of
 * them holds it.
 */
#include "hidraw_controller.h"

#include <hidapi.h>
#include <libudev.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <map>
#include <set>

#include "device_name.h"

namespace kv318 {

namespace {

QString FromWide(const wchar_t* text) {
  // hidapi can leave a string null; it becomes an empty name.
  if (text == nullptr) return {};
  return QString::fromWCharArray(text);
}

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(std::string path, std::string vendor, std::string product)
      : path_(std::move(path)), vendor_(std::move(vendor)), product_(std::move(product)) {}
  ~HidrawDevice() override {
    if (handle_ != nullptr) hid_close(handle_);
  }

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  bool IsOpen() const override { return handle_ != nullptr; }
  bool AccessDenied() const override { return access_denied_; }

  bool OpenFile() override {
    if (handle_ != nullptr) return true;
    handle_ = hid_open_path(path_.c_str());
    // True only when the open failed although the node exists and this process lacks read or write
    // rights to it. A node that has gone leaves it false, and so does a successful open.
    access_denied_ = handle_ == nullptr && ::access(path_.c_str(), F_OK) == 0 &&
                     ::access(path_.c_str(), R_OK | W_OK) != 0;
    return handle_ != nullptr;
  }

  bool CloseFile() override {
    // hid_close reports nothing; closing an open handle cannot fail here.
    if (handle_ != nullptr) hid_close(handle_);
    // Keeps the destructor from closing the handle again and lets the next transfer reopen the
    // node.
    handle_ = nullptr;
    return true;
  }

  bool SetFeature(const Report& report) override {
    if (!OpenFile()) return false;
    // Only a full-length transfer counts: a short count fails just as hidapi's -1 does.
    return hid_send_feature_report(handle_, report.data(), report.size()) ==
           static_cast<int>(report.size());
  }

  bool GetFeature(Report& report) override {
    if (!OpenFile()) return false;
    Report buffer{};  // byte 0 asks for report id 0
    const int got = hid_get_feature_report(handle_, buffer.data(), buffer.size());
    if (got != static_cast<int>(buffer.size())) return false;
    // Copied only now, so a failed or short read leaves the caller's report untouched.
    report = buffer;
    return true;
  }

 private:
  std::string path_;
  std::string vendor_;
  std::string product_;
  hid_device* handle_ = nullptr;
  bool access_denied_ = false;
};

class HidrawController final : public HidDeviceController {
 public:
  explicit HidrawController(QObject* parent) : HidDeviceController(parent) {
    hid_init();
    // Watching starts before the first scan, so a device plugged in between the two still causes a
    // later Rescan. If the first scan already saw it, the later one finds nothing new.
    StartMonitor();
    // Devices present now are reported once the event loop runs.
    QTimer::singleShot(0, this, [this] { Rescan(); });
  }

  ~HidrawController() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
  }

 private:
  void StartMonitor() {
    // Without udevd a monitor receives nothing, silently: poll the enumeration instead.
    const bool udev_running = ::access("/run/udev/control", F_OK) == 0;
    udev_ = udev_new();
    if (udev_running && udev_ != nullptr) {
      monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    }
    // The filter goes in before receiving is enabled, so that other subsystems' events do not wake
    // the notifier. When a step fails, control falls through to the timer, and a monitor already
    // created waits for the destructor.
    if (monitor_ != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor_) >= 0) {
      auto* notifier =
          new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
      connect(notifier, &QSocketNotifier::activated, this, [this] {
        // Drain every pending event, then compare the whole list once.
        while (udev_device* event = udev_monitor_receive_device(monitor_)) udev_device_unref(event);
        Rescan();
      });
      return;
    }
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] { Rescan(); });
    // Milliseconds: while polling, a change can take about a second and a half to show.
    poll->start(1500);
  }

  void Rescan() {
    std::map<std::string, std::pair<std::string, std::string>> present;
    // Zero for vendor and product id matches every HID device.
    hid_device_info* list = hid_enumerate(0, 0);
    for (hid_device_info* info = list; info != nullptr; info = info->next) {
      if (info->path == nullptr) continue;
      const QString vendor = FromWide(info->manufacturer_string);
      const QString product = FromWide(info->product_string);
      // The names come from the device itself: one that could forge log lines is passed over.
      if (!IsPresentableDeviceName(vendor) || !IsPresentableDeviceName(product)) continue;
      // A path listed more than once counts once: emplace keeps the first entry.
      present.emplace(info->path, std::make_pair(vendor.toStdString(), product.toStdString()));
    }
    hid_free_enumeration(list);

    // If devices_ holds a and b and the look shows b and c, a is removed, c is added and b keeps
    // its object.
    std::vector<HidDevicePtr> gone;
    for (auto it = devices_.begin(); it != devices_.end();) {
      if (present.count(it->first) == 0) {
        gone.push_back(it->second);
        it = devices_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<HidDevicePtr> added;
    for (auto& [path, names] : present) {
      if (devices_.count(path) != 0) continue;
      auto device = std::make_shared<HidrawDevice>(path, names.first, names.second);
      devices_.emplace(path, device);
      added.push_back(device);
    }
    // Emitted only once devices_ is up to date, and from separate lists: a slot that runs an event
    // loop may re-enter Rescan without upsetting an iteration over the map or finding the same
    // change again.
    for (const auto& device : gone) emit Removal(device);
    for (const auto& device : added) emit Arrival(device);
  }

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  std::map<std::string, HidDevicePtr> devices_;
};

}  // namespace

// The object starts closed and belongs to no controller; a bad path shows only when it is opened.
HidDevicePtr CreateHidrawDevice(const std::string& path, const std::string& vendor,
                                const std::string& product) {
  return std::make_shared<HidrawDevice>(path, vendor, product);
}

std::unique_ptr<HidDeviceController> CreateHidrawController(QObject* parent) {
  return std::make_unique<HidrawController>(parent);
}

}  // namespace kv318
