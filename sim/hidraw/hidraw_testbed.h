#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/virtual_kv318.h"

namespace kv318::sim {

// Virtual KV318 boards on emulated hidraw nodes (umockdev), for the real path of the programs:
// hidapi's hidraw backend opens the node and sends its HIDIOCSFEATURE/HIDIOCGFEATURE ioctls,
// libudev enumerates the sysfs tree and its monitors receive the uevents, as on a machine with
// the device plugged in. Each board sits on a USB port of its own (a root port, or a place of a
// hub) and is built as the kernel builds it: USB device (manufacturer, product, idVendor,
// idProduct, busnum, devnum, devpath) -> interface -> hid -> hidraw node, the USB device below
// the hubs on its way (/sys/devices/usb1/1-2/1-2.3/1-2.3:1.0/0003:16C0:05DF.0001/hidraw/hidraw0).
//
// A board that restarts or starts its application leaves the bus (the remove uevent, the tree and
// the node go, its open handles fail with ENODEV) and, after its replug delay, comes back as a new
// enumeration: a new USB device number, a new hid instance, and by default the same node again
// (the kernel hands out the lowest free hidraw minor).
//
// The process must run with umockdev's preload library (umockdev-wrapper); child processes that
// should see the nodes get ChildEnvironment(). One test bed at a time in a process: it names
// itself in the process's environment (UMOCKDEV_DIR) and takes that with it when it goes. The
// boards are served on umockdev's worker thread; every method here is safe to call from any
// thread.
class HidrawTestbed {
 public:
  // The preload library is in this process: the test bed can be made.
  static bool PreloadActive();

  struct BoardOptions {
    VirtualKv318::Settings settings;
    // Absent: the USB device has no manufacturer string (hidapi then reports none).
    bool manufacturer_string = true;
    std::uint16_t usb_vendor_id = 0x16C0;
    std::uint16_t usb_product_id = 0x05DF;
    std::chrono::milliseconds replug_delay{50};
    // After a restart: the same node again (the kernel's lowest free minor), or the next free one
    // (what the kernel does while a program still holds the old node open).
    bool return_on_same_node = true;
    unsigned node_mode = 0666;  // of the /dev node: 0600 keeps everyone but root out
    bool plugged = true;
    // The USB port chain on bus 1 the board is plugged into, as the kernel's devpath writes it:
    // "2.3" is place 3 of a hub on root port 2 (the board is then USB device 1-2.3). The hubs on
    // the way are made the first time a board needs them and stay. Empty: a root port of its
    // own, the board's index + 1.
    std::string port;
  };

  // What the next ioctl of a kind does instead of reaching the board.
  struct IoctlFault {
    enum class On { kSetFeature, kGetFeature } on = On::kSetFeature;
    int error = 0;                       // the errno of a failed call (EPIPE, EIO, ETIMEDOUT...)...
    int short_length = -1;               // ...or, with error 0, the byte count of a short transfer
    std::chrono::milliseconds delay{0};  // before the answer (a time-out takes a while)
    int count = 1;                       // how many ioctls of the kind fail in a row
    int after = 0;                       // how many of the kind go through first
  };

  HidrawTestbed();
  ~HidrawTestbed();
  HidrawTestbed(const HidrawTestbed&) = delete;
  HidrawTestbed& operator=(const HidrawTestbed&) = delete;

  // The test bed's directory (what UMOCKDEV_DIR names).
  std::string RootDir() const;
  // UMOCKDEV_DIR and LD_PRELOAD, for a child process that is to see the emulated devices.
  std::vector<std::pair<std::string, std::string>> ChildEnvironment() const;

  // Adds a board on a port of its own and, unless options.plugged is false, plugs it in.
  // Returns its index.
  int AddBoard(const BoardOptions& options);
  void Plug(int board);
  // Pulls the board out; also cancels a return that a restart has scheduled.
  void Unplug(int board);

  // The node of the board while it is on the bus ("/dev/hidraw0"), else empty.
  std::string NodeOf(int board) const;
  // How often the board has come onto the bus, and left it.
  int Arrivals(int board) const;
  int Departures(int board) const;
  // When it last began to leave the bus (its handles failing from then on; the node, the tree and
  // the remove uevent follow within a few milliseconds).
  std::chrono::steady_clock::time_point LastDeparture(int board) const;
  // Waits until `condition` holds (checked whenever a board arrives or leaves, and at the end).
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  void InjectFault(int board, const IoctlFault& fault);
  // Runs `work` on the board with the board's lock held (its state, faults, flash).
  void WithBoard(int board, const std::function<void(VirtualKv318&)>& work);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv318::sim
