#pragma once

#include <memory>

#include "link/hid_device_controller.h"
#include "sim/virtual_kv318.h"

namespace kv318::sim {

// A HidDeviceController over one VirtualKv318 in the same process, for tests and benchmarks.
// Each time the board comes onto the bus it is a new HidDevice object; a restart or a start of
// the application is a removal followed, after `replug_delay_ms` of event-loop time, by the
// arrival of the other firmware. Arrivals and removals are delivered through the event loop,
// never inside an exchange.
class InProcessController final : public HidDeviceController {
 public:
  // plugged: whether the board is on the bus from the start (then reported as present at start).
  explicit InProcessController(VirtualKv318::Settings settings, bool plugged = true,
                               QObject* parent = nullptr);
  ~InProcessController() override;

  VirtualKv318& board();
  // The device object of the board while it is on the bus, else none.
  HidDevicePtr device() const;

  void Plug();
  void Unplug();
  int replug_delay_ms = 50;

 private:
  // The board has left the bus: its device object goes inactive and its removal is queued.
  void EndStay();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv318::sim
