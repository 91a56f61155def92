#include "sim/hidraw/hidraw_testbed.h"

#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace kv318::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";
// hidraw's character major is dynamic; any value serves for stat().
constexpr int kHidrawMajor = 241;
constexpr int kBusNumber = 1;

// One vendor-defined collection with an 8-byte feature report, like the device's.
constexpr std::uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x02,        //   Usage (2)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x08,        //   Report Count (8)
    0xB1, 0x02,        //   Feature (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Hexadecimal as sysfs and the hid core write it: `digits` wide, lower or upper case.
std::string Hex(unsigned value, int digits = 4, bool upper = false) {
  char text[16];
  std::snprintf(text, sizeof text, upper ? "%0*X" : "%0*x", digits, value);
  return text;
}

// A GObject reference released with its owner.
struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

}  // namespace

struct HidrawTestbed::Impl {
  // One enumeration of a board: from its arrival to its departure. The ioctl handler of the node
  // belongs to it, so that handles opened during an earlier stay fail as the kernel fails them.
  struct Stay {
    Impl* impl = nullptr;
    int board = 0;
    bool alive = true;
    std::string node;
    std::string usb, interface, hid, hidraw;  // sysfs paths
    std::unique_ptr<UMockdevIoctlBase, GObjectUnref> handler;
  };

  struct Board {
    BoardOptions options;
    std::unique_ptr<VirtualKv318> model;
    std::string port;            // the devpath: "3", "2.3"
    std::shared_ptr<Stay> stay;  // while on the bus
    int last_minor = -1;
    int arrivals = 0;
    int departures = 0;
    Clock::time_point last_departure{};
    std::deque<IoctlFault> faults;
    unsigned generation = 0;  // bumped by plug and unplug: a return scheduled before is dropped
  };

  UMockdevTestbed* testbed = nullptr;
  std::string root;

  mutable std::mutex mutex;  // the boards, their models and stays
  mutable std::condition_variable changed;
  std::vector<std::unique_ptr<Board>> boards;
  std::vector<std::shared_ptr<Stay>> past_stays;  // their handlers may still serve old handles
  std::set<int> minors_in_use;
  int next_device_number = 2;  // 1 is the root hub
  unsigned next_hid_instance = 1;
  // The hubs made so far, by devpath ("2", "2.3"), with their sysfs paths; the bus thread only.
  std::map<std::string, std::string> hubs;

  // The testbed is changed on one thread only, in order: plug, leave, return.
  std::mutex bus_mutex;
  std::condition_variable bus_wake;
  std::multimap<Clock::time_point, std::function<void()>> bus_tasks;
  bool stopping = false;
  std::thread bus;

  void Post(std::function<void()> task, Clock::duration after = {}) {
    {
      std::lock_guard lock(bus_mutex);
      bus_tasks.emplace(Clock::now() + after, std::move(task));
    }
    bus_wake.notify_all();
  }

  // Runs `task` on the bus thread and waits for it.
  void Run(std::function<void()> task) {
    std::promise<void> done;
    Post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  void BusLoop() {
    std::unique_lock lock(bus_mutex);
    while (!stopping) {
      if (bus_tasks.empty()) {
        bus_wake.wait(lock);
        continue;
      }
      auto first = bus_tasks.begin();
      if (first->first > Clock::now()) {
        bus_wake.wait_until(lock, first->first);
        continue;
      }
      auto task = std::move(first->second);
      bus_tasks.erase(first);
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::string RootPath(const std::string& path) const { return root + path; }

  // On the bus thread.
  void Arrive(int index) {
    std::unique_lock lock(mutex);
    Board& board = *boards[index];
    if (board.stay) return;
    // The lowest free minor; the board's last one counts as taken when it is not to return there
    // (a program still holds it open).
    int minor = 0;
    while (minors_in_use.count(minor) != 0 ||
           (!board.options.return_on_same_node && minor == board.last_minor)) {
      ++minor;
    }
    minors_in_use.insert(minor);
    board.last_minor = minor;
    auto stay = std::make_shared<Stay>();
    stay->impl = this;
    stay->board = index;
    stay->node = "/dev/hidraw" + std::to_string(minor);
    const int device_number = next_device_number++;
    if (next_device_number > 127) next_device_number = 2;
    const unsigned hid_instance = next_hid_instance++;
    board.model->SetOnBus(true);
    const std::string product = board.model->ProductName();
    const std::string vendor = board.model->settings().vendor;
    const BoardOptions options = board.options;
    const std::string port = board.port;
    lock.unlock();

    // The kernel makes the node before it announces the device.
    const std::string node_file = RootPath(stay->node);
    if (FILE* file = std::fopen(node_file.c_str(), "w")) std::fclose(file);
    ::chmod(node_file.c_str(), options.node_mode);
    const std::string node_info = RootPath("/dev/.node/hidraw" + std::to_string(minor));
    const std::string major_minor = std::to_string(kHidrawMajor) + ":" + std::to_string(minor);
    ::unlink(node_info.c_str());
    if (::symlink(major_minor.c_str(), node_info.c_str()) != 0) std::perror(node_info.c_str());

    stay->handler.reset(umockdev_ioctl_base_new());
    g_signal_connect(stay->handler.get(), "handle-ioctl", G_CALLBACK(&Impl::HandleIoctl),
                     stay.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, stay->node.c_str(), stay->handler.get(), &error)) {
      std::fprintf(stderr, "hidraw testbed: cannot serve %s: %s\n", stay->node.c_str(),
                   error != nullptr ? error->message : "?");
      g_clear_error(&error);
    }
    // The preload library connects to the node's socket before it opens the node: anyone may
    // connect, so that the node's own mode decides who may open it, as on a real system.
    for (const std::string& socket : {"/ioctl" + stay->node, std::string("/ioctl/_default")}) {
      ::chmod(RootPath(socket).c_str(), 0666);
    }

    const std::string port_name = std::to_string(kBusNumber) + "-" + port;
    std::vector<std::string> attributes{"idVendor",  Hex(options.usb_vendor_id),
                                        "idProduct", Hex(options.usb_product_id),
                                        "bcdDevice", "0100",
                                        "product",   product,
                                        "busnum",    std::to_string(kBusNumber),
                                        "devnum",    std::to_string(device_number),
                                        "devpath",   port};
    if (options.manufacturer_string) {
      attributes.insert(attributes.end(), {"manufacturer", vendor});
    }
    const std::string* hub = HubAbove(port);
    stay->usb = AddDevice(
        "usb", hub != nullptr ? port_name : "usb" + std::to_string(kBusNumber) + "/" + port_name,
        hub, attributes,
        {"DEVTYPE", "usb_device", "BUSNUM", "00" + std::to_string(kBusNumber), "DEVNUM",
         std::to_string(device_number)});
    stay->interface = AddDevice("usb", port_name + ":1.0", &stay->usb,
                                {"bInterfaceNumber", "00", "bInterfaceClass", "03"},
                                {"DEVTYPE", "usb_interface", "INTERFACE", "3/0/0"});
    // The hid instance number grows with every enumeration, so the sysfs path of the node does.
    const std::string hid_name = "0003:" + Hex(options.usb_vendor_id, 4, true) + ":" +
                                 Hex(options.usb_product_id, 4, true) + "." +
                                 Hex(hid_instance & 0xFFFF, 4, true);
    stay->hid = AddDevice(
        "hid", hid_name, &stay->interface, {},
        {"HID_ID",
         "0003:" + Hex(options.usb_vendor_id, 8, true) + ":" + Hex(options.usb_product_id, 8, true),
         "HID_NAME", (options.manufacturer_string ? vendor + " " : std::string()) + product,
         "HID_PHYS", "usb-0000:00:14.0-" + port + "/input0", "HID_UNIQ", ""});
    std::uint8_t descriptor[sizeof kReportDescriptor];
    std::memcpy(descriptor, kReportDescriptor, sizeof descriptor);
    umockdev_testbed_set_attribute_binary(testbed, stay->hid.c_str(), "report_descriptor",
                                          descriptor, sizeof descriptor);
    // The "dev" attribute is written after the device is made: made with it, umockdev links the
    // node's numbers once and refuses the same node a second time.
    stay->hidraw = AddDevice("hidraw", "hidraw/hidraw" + std::to_string(minor), &stay->hid, {},
                             {"DEVNAME", stay->node, "MAJOR", std::to_string(kHidrawMajor), "MINOR",
                              std::to_string(minor)});
    umockdev_testbed_set_attribute(testbed, stay->hidraw.c_str(), "dev", major_minor.c_str());

    lock.lock();
    board.stay = stay;
    ++board.arrivals;
    changed.notify_all();
  }

  // On the bus thread: the sysfs path of the hub whose place `port` is ("2" for "2.3"), made with
  // the hubs above it the first time; none for a root port.
  const std::string* HubAbove(const std::string& port) {
    const std::size_t dot = port.rfind('.');
    if (dot == std::string::npos) return nullptr;
    const std::string hub_port = port.substr(0, dot);
    const auto known = hubs.find(hub_port);
    if (known != hubs.end()) return &known->second;
    const std::string* above = HubAbove(hub_port);
    int device_number = 0;
    {
      std::lock_guard lock(mutex);
      device_number = next_device_number++;
      if (next_device_number > 127) next_device_number = 2;
    }
    const std::string name = std::to_string(kBusNumber) + "-" + hub_port;
    const std::string path = AddDevice(
        "usb", above != nullptr ? name : "usb" + std::to_string(kBusNumber) + "/" + name, above,
        {"idVendor", "05e3", "idProduct", "0608", "bDeviceClass", "09", "product", "USB2.0 Hub",
         "busnum", std::to_string(kBusNumber), "devnum", std::to_string(device_number), "devpath",
         hub_port},
        {"DEVTYPE", "usb_device", "BUSNUM", "00" + std::to_string(kBusNumber), "DEVNUM",
         std::to_string(device_number)});
    return &hubs.emplace(hub_port, path).first->second;
  }

  // On the bus thread. The board has left the bus, or is pulled out.
  void Depart(int index) {
    std::unique_lock lock(mutex);
    Board& board = *boards[index];
    std::shared_ptr<Stay> stay = std::exchange(board.stay, nullptr);
    if (!stay) return;
    const Clock::time_point left = Clock::now();
    stay->alive = false;  // open handles fail from now on
    board.model->SetOnBus(false);
    lock.unlock();

    // As the kernel does it: the node goes and the device leaves the enumeration before the
    // remove uevent reaches anyone, so a program that rescans on the event no longer sees it.
    ::unlink(RootPath(stay->node).c_str());
    const std::string class_link =
        RootPath("/sys/class/hidraw/" + stay->hidraw.substr(stay->hidraw.rfind('/') + 1));
    ::unlink(class_link.c_str());
    umockdev_testbed_uevent(testbed, stay->hidraw.c_str(), "remove");
    for (const std::string* path : {&stay->hidraw, &stay->hid, &stay->interface, &stay->usb}) {
      umockdev_testbed_remove_device(testbed, path->c_str());
    }
    // Handles opened during this stay stay connected to its handler, which now fails them.
    umockdev_testbed_detach_ioctl(testbed, stay->node.c_str(), nullptr);

    lock.lock();
    minors_in_use.erase(std::stoi(stay->node.substr(std::strlen("/dev/hidraw"))));
    past_stays.push_back(stay);
    ++board.departures;
    board.last_departure = left;
    changed.notify_all();
  }

  std::string AddDevice(const char* subsystem, const std::string& name, const std::string* parent,
                        const std::vector<std::string>& attributes,
                        const std::vector<std::string>& properties) {
    std::vector<const char*> attribute_list;
    for (const auto& text : attributes) attribute_list.push_back(text.c_str());
    attribute_list.push_back(nullptr);
    std::vector<const char*> property_list;
    for (const auto& text : properties) property_list.push_back(text.c_str());
    property_list.push_back(nullptr);
    gchar* path = umockdev_testbed_add_devicev(
        testbed, subsystem, name.c_str(), parent != nullptr ? parent->c_str() : nullptr,
        const_cast<gchar**>(attribute_list.data()), const_cast<gchar**>(property_list.data()));
    if (path == nullptr) throw std::runtime_error("hidraw testbed: cannot add " + name);
    std::string result = path;
    g_free(path);
    return result;
  }

  // Called by the board inside a transfer (under `mutex`) when its firmware leaves the bus.
  void OnLeave(int index, bool unplugged) {
    Board& board = *boards[index];
    if (board.stay) board.stay->alive = false;
    const unsigned generation = ++board.generation;
    Post([this, index] { Depart(index); });
    if (unplugged) return;
    Post(
        [this, index, generation] {
          {
            std::lock_guard lock(mutex);
            if (boards[index]->generation != generation) return;
          }
          Arrive(index);
        },
        board.options.replug_delay);
  }

  // umockdev's worker thread: one ioctl on a node of `stay`.
  static gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
    auto* stay = static_cast<Stay*>(data);
    // The caller's buffers are copied back when the call completes: released after that.
    std::vector<std::unique_ptr<UMockdevIoctlData, GObjectUnref>> buffers;
    const long result = stay->impl->Serve(*stay, client, buffers);
    if (result >= 0) {
      umockdev_ioctl_client_complete(client, result, 0);
    } else {
      umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    }
    return TRUE;
  }

  // The ioctl's result, or minus its errno.
  long Serve(Stay& stay, UMockdevIoctlClient* client,
             std::vector<std::unique_ptr<UMockdevIoctlData, GObjectUnref>>& buffers) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* argument = umockdev_ioctl_client_get_arg(client);
    const unsigned type = _IOC_TYPE(request);
    const unsigned number = _IOC_NR(request);
    const std::size_t size = _IOC_SIZE(request);
    if (type != 'H') return -ENOTTY;

    std::unique_lock lock(mutex);
    if (!stay.alive) return -ENODEV;
    Board& board = *boards[stay.board];

    // The caller's buffer of `length` bytes that the argument points to.
    auto buffer = [&](std::size_t length) -> UMockdevIoctlData* {
      GError* error = nullptr;
      UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(argument, 0, length, &error);
      if (resolved == nullptr) {
        g_clear_error(&error);
        return nullptr;
      }
      buffers.emplace_back(resolved);
      return resolved;
    };

    if (request == HIDIOCGRDESCSIZE) {
      UMockdevIoctlData* out = buffer(sizeof(int));
      if (out == nullptr) return -EFAULT;
      const int descriptor_size = sizeof kReportDescriptor;
      std::memcpy(out->data, &descriptor_size, sizeof descriptor_size);
      return 0;
    }
    if (request == HIDIOCGRDESC) {
      UMockdevIoctlData* out = buffer(sizeof(hidraw_report_descriptor));
      if (out == nullptr) return -EFAULT;
      std::uint32_t asked = 0;
      std::memcpy(&asked, out->data, sizeof asked);
      const std::size_t length = std::min<std::size_t>(asked, sizeof kReportDescriptor);
      std::memcpy(out->data + offsetof(hidraw_report_descriptor, value), kReportDescriptor, length);
      return 0;
    }
    if (request == HIDIOCGRAWINFO) {
      UMockdevIoctlData* out = buffer(sizeof(hidraw_devinfo));
      if (out == nullptr) return -EFAULT;
      hidraw_devinfo info{};
      info.bustype = 3;  // BUS_USB
      info.vendor = static_cast<__s16>(board.options.usb_vendor_id);
      info.product = static_cast<__s16>(board.options.usb_product_id);
      std::memcpy(out->data, &info, sizeof info);
      return 0;
    }

    const bool set_feature =
        number == _IOC_NR(HIDIOCSFEATURE(0)) && _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ);
    const bool get_feature =
        number == _IOC_NR(HIDIOCGFEATURE(0)) && _IOC_DIR(request) == (_IOC_WRITE | _IOC_READ);
    if (!set_feature && !get_feature) return -ENOTTY;
    if (size == 0) return -EINVAL;
    UMockdevIoctlData* data = buffer(size);
    if (data == nullptr) return -EFAULT;

    // An injected fault takes the place of the transfer.
    const auto on = set_feature ? IoctlFault::On::kSetFeature : IoctlFault::On::kGetFeature;
    auto fault = std::find_if(board.faults.begin(), board.faults.end(),
                              [on](const IoctlFault& f) { return f.on == on; });
    if (fault != board.faults.end() && fault->after > 0) {
      --fault->after;
      fault = board.faults.end();
    }
    if (fault != board.faults.end()) {
      const IoctlFault struck = *fault;
      if (--fault->count <= 0) board.faults.erase(fault);
      lock.unlock();
      if (struck.delay.count() > 0) std::this_thread::sleep_for(struck.delay);
      if (struck.error != 0) return -struck.error;
      return std::clamp<long>(struck.short_length, 0, static_cast<long>(size));
    }

    // The device's report is 9 bytes with its id; any other length is stalled.
    if (size != kReportSize) return -EPIPE;
    Report report{};
    std::memcpy(report.data(), data->data, kReportSize);
    if (set_feature) {
      // A refused transfer is a stalled control request.
      return board.model->SetFeature(report) ? static_cast<long>(kReportSize) : -EPIPE;
    }
    if (!board.model->GetFeature(report)) return -EPIPE;
    std::memcpy(data->data, report.data(), kReportSize);
    return static_cast<long>(kReportSize);
  }
};

bool HidrawTestbed::PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

HidrawTestbed::HidrawTestbed() : impl_(std::make_unique<Impl>()) {
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);
  // Readable by everyone: a program run as another user must see the tree (not the nodes).
  ::chmod(impl_->root.c_str(), 0755);
  for (const char* dir : {"/dev", "/dev/.node"}) ::mkdir(impl_->RootPath(dir).c_str(), 0755);
  impl_->bus = std::thread([this] { impl_->BusLoop(); });
}

HidrawTestbed::~HidrawTestbed() {
  for (int i = 0; i < static_cast<int>(impl_->boards.size()); ++i) Unplug(i);
  {
    std::lock_guard lock(impl_->bus_mutex);
    impl_->stopping = true;
  }
  impl_->bus_wake.notify_all();
  impl_->bus.join();
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& board : impl_->boards) board->model->on_leave = nullptr;
  }
  g_object_unref(impl_->testbed);
}

std::string HidrawTestbed::RootDir() const { return impl_->root; }

std::vector<std::pair<std::string, std::string>> HidrawTestbed::ChildEnvironment() const {
  std::string preload = kPreloadLibrary;
  if (const char* current = std::getenv("LD_PRELOAD"); current != nullptr && *current != 0) {
    preload = current;
    if (preload.find("libumockdev-preload") == std::string::npos) {
      preload = std::string(kPreloadLibrary) + ":" + preload;
    }
  }
  return {{"UMOCKDEV_DIR", impl_->root}, {"LD_PRELOAD", preload}};
}

int HidrawTestbed::AddBoard(const BoardOptions& options) {
  int index = 0;
  {
    std::lock_guard lock(impl_->mutex);
    index = static_cast<int>(impl_->boards.size());
    auto board = std::make_unique<Impl::Board>();
    board->options = options;
    board->port = options.port.empty() ? std::to_string(index + 1) : options.port;
    board->model = std::make_unique<VirtualKv318>(options.settings);
    board->model->SetOnBus(false);
    board->model->on_leave = [impl = impl_.get(), index](Firmware, bool unplugged) {
      impl->OnLeave(index, unplugged);
    };
    impl_->boards.push_back(std::move(board));
  }
  if (options.plugged) Plug(index);
  return index;
}

void HidrawTestbed::Plug(int board) {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->boards.at(board)->generation;
  }
  impl_->Run([this, board] { impl_->Arrive(board); });
}

void HidrawTestbed::Unplug(int board) {
  {
    // Off the bus at once, not only when the posted departure runs: a transfer served meanwhile
    // (a restart, say) would otherwise schedule a return that nothing cancels.
    std::lock_guard lock(impl_->mutex);
    Impl::Board& unplugged = *impl_->boards.at(board);
    ++unplugged.generation;
    if (unplugged.stay) unplugged.stay->alive = false;
  }
  impl_->Run([this, board] { impl_->Depart(board); });
}

std::string HidrawTestbed::NodeOf(int board) const {
  std::lock_guard lock(impl_->mutex);
  const auto& stay = impl_->boards.at(board)->stay;
  return stay ? stay->node : std::string();
}

int HidrawTestbed::Arrivals(int board) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boards.at(board)->arrivals;
}

int HidrawTestbed::Departures(int board) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boards.at(board)->departures;
}

std::chrono::steady_clock::time_point HidrawTestbed::LastDeparture(int board) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->boards.at(board)->last_departure;
}

bool HidrawTestbed::WaitFor(const std::function<bool()>& condition,
                            std::chrono::milliseconds timeout) const {
  // The condition usually asks this test bed again: it is checked without the lock held.
  const auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

void HidrawTestbed::InjectFault(int board, const IoctlFault& fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->boards.at(board)->faults.push_back(fault);
}

void HidrawTestbed::WithBoard(int board, const std::function<void(VirtualKv318&)>& work) {
  std::lock_guard lock(impl_->mutex);
  work(*impl_->boards.at(board)->model);
}

}  // namespace kv318::sim
