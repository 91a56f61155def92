#pragma once

#include <utility>

#include "link/hid_device_controller.h"

namespace kv318::testing {

// A controller the test plugs and unplugs by hand; the signals reach the window at once.
class FakeController final : public HidDeviceController {
 public:
  void Plug(HidDevicePtr device) { emit Arrival(std::move(device)); }
  void Unplug(HidDevicePtr device) { emit Removal(std::move(device)); }
};

}  // namespace kv318::testing
