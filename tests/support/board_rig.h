#pragma once

#include <utility>

#include "sim/in_process_controller.h"
#include "tests/support/link_rig.h"

namespace kv318::testing {

namespace rig_detail {
// A base of its own, so that the board is made before the link is attached to it and goes after.
struct InProcessBoard {
  explicit InProcessBoard(sim::VirtualKv318::Settings settings) : controller(std::move(settings)) {}
  sim::InProcessController controller;
};
}  // namespace rig_detail

// The rig with the virtual KV318 in this process, on the bus from the start; the link is
// attached to its device. Tests that use it link kv318_sim.
struct BoardRig : rig_detail::InProcessBoard, LinkRig {
  explicit BoardRig(sim::VirtualKv318::Settings settings = {})
      : InProcessBoard(std::move(settings)), LinkRig(controller.device()) {}

  sim::VirtualKv318& board() { return controller.board(); }
};

}  // namespace kv318::testing
