#include "link/hidraw/hidraw_controller.h"

#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <sys/file.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <QString>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "link/hidraw/enumeration.h"

namespace kv318 {

namespace {

// Without a udev monitor: how often the enumeration is compared. A removal shows within this.
constexpr std::chrono::milliseconds kPollInterval{250};

class HidrawDevice final : public HidDevice {
 public:
  HidrawDevice(std::string path, std::string vendor, std::string product, std::string port)
      : path_(std::move(path)),
        vendor_(std::move(vendor)),
        product_(std::move(product)),
        port_(std::move(port)) {}
  ~HidrawDevice() override {
    if (handle_ != nullptr) hid_close(handle_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  std::string Port() const override { return port_; }
  bool IsOpen() const override { return handle_ != nullptr; }
  bool AccessDenied() const override { return access_denied_; }
  // hidapi's hidraw backend keeps nothing per thread: a handle may be used from any thread.

  bool OpenFile() override {
    if (handle_ != nullptr) return true;
    handle_ = hid_open_path(path_.c_str());
    access_denied_ = handle_ == nullptr && ::access(path_.c_str(), F_OK) == 0 &&
                     ::access(path_.c_str(), R_OK | W_OK) != 0;
    return handle_ != nullptr;
  }

  bool CloseFile() override {
    // hid_close reports nothing; closing an open handle cannot fail here.
    if (handle_ != nullptr) hid_close(handle_);
    handle_ = nullptr;
    std::lock_guard guard(lock_mutex_);
    CloseIdleLockFile();
    return true;
  }

  bool SetFeature(const Report& report) override {
    if (!Open()) return false;
    const int sent = hid_send_feature_report(handle_, report.data(), report.size());
    return Moved(sent, report.size());
  }

  bool GetFeature(Report& report) override {
    if (!Open()) return false;
    Report buffer{};  // byte 0 asks for report id 0
    const int got = hid_get_feature_report(handle_, buffer.data(), buffer.size());
    if (!Moved(got, buffer.size())) return false;
    report = buffer;
    return true;
  }

  int LastErrno() const override { return last_errno_; }

  // An flock of the node, on a descriptor of its own: hidapi keeps its handle's descriptor to
  // itself, and flock's exclusion is between open files of the same node, whichever process or
  // handle they belong to. So the lock is held apart from OpenFile/CloseFile, and a program that
  // closes and opens the node inside an operation keeps it. The descriptor stays open between
  // locks only while the handle is (a transaction each time would otherwise open the node
  // anew); an open file keeps the node's minor taken, so it never outlives the handle. A node
  // that has gone (or is not ours to open) has nothing to lock: its exchanges fail on their own.
  LockState TryLock() override {
    std::lock_guard guard(lock_mutex_);
    if (lock_count_ > 0) {
      ++lock_count_;
      return LockState::kTaken;
    }
    if (lock_fd_ < 0) lock_fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (lock_fd_ < 0) return LockState::kUnavailable;
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      CloseIdleLockFile();
      return error == EWOULDBLOCK ? LockState::kHeldElsewhere : LockState::kUnavailable;
    }
    lock_count_ = 1;
    return LockState::kTaken;
  }

  void Unlock() override {
    std::lock_guard guard(lock_mutex_);
    if (lock_count_ == 0 || --lock_count_ > 0) return;
    if (::flock(lock_fd_, LOCK_UN) != 0 || handle_ == nullptr) {
      // Closing the only descriptor of the open file releases its flock in any case.
      ::close(lock_fd_);
      lock_fd_ = -1;
    }
  }

 private:
  // The lock's descriptor, unless it holds the lock. With lock_mutex_ held.
  void CloseIdleLockFile() {
    if (lock_count_ > 0 || lock_fd_ < 0) return;
    ::close(lock_fd_);
    lock_fd_ = -1;
  }

  // hidapi's hidraw backend leaves the ioctl's errno in place when a transfer fails (-1).
  bool Moved(int result, std::size_t size) {
    last_errno_ = result < 0 ? errno : 0;
    return result == static_cast<int>(size);
  }

  // Leaves errno 0 for the transfer that follows.
  bool Open() {
    errno = 0;
    if (OpenFile()) return true;
    last_errno_ = errno != 0 ? errno : ENODEV;
    return false;
  }

  std::string path_;
  std::string vendor_;
  std::string product_;
  std::string port_;
  hid_device* handle_ = nullptr;
  bool access_denied_ = false;
  int last_errno_ = 0;
  std::mutex lock_mutex_;
  int lock_fd_ = -1;
  int lock_count_ = 0;
};

// How the controller learns of plug-ins and removals: KV318_HOTPLUG=monitor or poll forces one;
// otherwise the udev monitor where udevd runs (without it a monitor receives nothing, silently),
// the poll elsewhere.
bool UseUdevMonitor() {
  const char* forced = std::getenv("KV318_HOTPLUG");
  if (forced != nullptr && std::strcmp(forced, "monitor") == 0) return true;
  if (forced != nullptr && std::strcmp(forced, "poll") == 0) return false;
  return ::access("/run/udev/control", F_OK) == 0;
}

class HidrawController final : public HidDeviceController {
 public:
  HidrawController(QObject* parent, HidrawEnumerator enumerate) : HidDeviceController(parent) {
    hid_init();
    udev_ = udev_new();
    enumerate_ = enumerate ? std::move(enumerate) : [this] { return EnumerateHidraw(udev_); };
    StartWatching(/*udev_events=*/!enumerate);
    // Devices present now are reported once the event loop runs.
    QTimer::singleShot(0, this, [this] { Rescan(); });
  }

  ~HidrawController() override {
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
  }

 private:
  void StartWatching(bool udev_events) {
    if (udev_events && udev_ != nullptr && UseUdevMonitor()) {
      monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    }
    if (monitor_ != nullptr &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor_) >= 0) {
      auto* notifier =
          new QSocketNotifier(udev_monitor_get_fd(monitor_), QSocketNotifier::Read, this);
      connect(notifier, &QSocketNotifier::activated, this, [this] {
        // Drain every pending event, then compare the whole list once: a device that left and
        // came back on the same node between two looks differs in its identity.
        while (udev_device* event = udev_monitor_receive_device(monitor_)) udev_device_unref(event);
        Rescan();
      });
      return;
    }
    auto* poll = new QTimer(this);
    connect(poll, &QTimer::timeout, this, [this] { Rescan(); });
    poll->start(kPollInterval);
  }

  void Rescan() {
    std::map<std::string, std::string> known;
    for (const auto& [node, entry] : devices_) known.emplace(node, entry.identity);
    EnumerationChanges changes = CompareEnumeration(known, enumerate_());

    std::vector<HidDevicePtr> gone;
    for (const std::string& node : changes.removed) {
      const auto it = devices_.find(node);
      gone.push_back(it->second.device);
      devices_.erase(it);
    }
    std::vector<HidDevicePtr> added;
    for (HidrawNode& info : changes.arrived) {
      auto device = std::make_shared<HidrawDevice>(info.node, info.vendor.toStdString(),
                                                   info.product.toStdString(), info.port);
      devices_.emplace(info.node, Known{std::move(info.identity), device});
      added.push_back(device);
    }
    for (const auto& device : gone) emit Removal(device);
    for (const auto& device : added) emit Arrival(device);
  }

  struct Known {
    std::string identity;
    HidDevicePtr device;
  };

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  HidrawEnumerator enumerate_;
  std::map<std::string, Known> devices_;  // by node
};

}  // namespace

HidDevicePtr CreateHidrawDevice(const std::string& path, const std::string& vendor,
                                const std::string& product) {
  return std::make_shared<HidrawDevice>(path, vendor, product, std::string());
}

std::unique_ptr<HidDeviceController> CreateHidrawController(QObject* parent,
                                                            HidrawEnumerator enumerate) {
  return std::make_unique<HidrawController>(parent, std::move(enumerate));
}

}  // namespace kv318
