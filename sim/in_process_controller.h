#pragma once

#include <memory>
#include <string>

#include "link/hid_device_controller.h"
#include "sim/virtual_kv318.h"

namespace kv318::sim {

// A HidDeviceController over one VirtualKv318 in the same process, for tests and benchmarks.
// Each time the board comes onto the bus it is a new HidDevice object; a restart or a start of
// the application is a removal followed, after `replug_delay_ms` of event-loop time, by the
// arrival of the other firmware. Arrivals and removals are delivered through the controller's
// event loop, never inside an exchange.
//
// The device objects may be called from any thread (kv318ctl's workers call them). Each board
// has a mutex of its own, held for a whole transfer and by every call here that touches the board:
// one board's transfers come one after another, in the order they are made, while those of other
// boards run beside them. The latency of a transfer is spent on the thread that makes it, so the
// latencies of several boards overlap. A board that leaves the bus inside a transfer made on
// another thread has its removal, and its return, queued on the controller's thread.
//
// board() gives the board itself, unguarded: set it up and look at it only while no other thread
// is calling its device.
class InProcessController final : public HidDeviceController {
 public:
  // plugged: whether the board is on the bus from the start (then reported as present at start).
  explicit InProcessController(VirtualKv318::Settings settings, bool plugged = true,
                               QObject* parent = nullptr);
  ~InProcessController() override;

  VirtualKv318& board();
  // The device object of the board while it is on the bus, else none.
  HidDevicePtr device() const;

  // The controller's thread.
  void Plug();
  void Unplug();
  int replug_delay_ms = 50;
  // The port the board is plugged into (HidDevice::Port), for the devices of its later stays;
  // empty: none known.
  std::string port;

 private:
  // With the board's mutex held, on whichever thread: the board has left the bus, so the device
  // object of its stay goes inactive. Returns that object, for its removal.
  HidDevicePtr EndStay();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv318::sim
