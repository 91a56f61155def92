#pragma once

#include <memory>
#include <string>
#include <vector>

#include "link/hid_device_controller.h"
#include "sim/in_process_controller.h"

namespace kv318::sim {

// Several in-process boards behind one controller, as several units on one bus: every board's
// arrivals and removals come out of this one. For tests and benchmarks of what works on many
// units at once.
class ControllerGroup final : public HidDeviceController {
 public:
  // One board per entry of `boards`, each plugged in from the start; board k on port `ports[k]`
  // when the list names one (none beyond it).
  explicit ControllerGroup(const std::vector<VirtualKv318::Settings>& boards,
                           QObject* parent = nullptr, const std::vector<std::string>& ports = {});

  int size() const { return static_cast<int>(members_.size()); }
  InProcessController& member(int index) { return *members_.at(std::size_t(index)); }
  VirtualKv318& board(int index) { return member(index).board(); }

 private:
  std::vector<std::unique_ptr<InProcessController>> members_;
};

// Settings for `count` boards whose unique numbers count up from `first_unique`.
std::vector<VirtualKv318::Settings> CountedBoards(int count, std::uint32_t first_unique,
                                                  Firmware firmware = Firmware::kApplication);

}  // namespace kv318::sim
