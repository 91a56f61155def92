/*
 * Merges several in-process boards into one controller by re-emitting each member's arrival and
 * removal signals as its own, and builds board settings with consecutive unique numbers.
 */
#include "sim/controller_group.h"

namespace kv318::sim {

ControllerGroup::ControllerGroup(const std::vector<VirtualKv318::Settings>& boards, QObject* parent,
                                 const std::vector<std::string>& ports)
    : HidDeviceController(parent) {
  for (const VirtualKv318::Settings& settings : boards) {
    // Starts unplugged, so the port and both connections are in place before Plug() can announce
    // anything.
    auto member = std::make_unique<InProcessController>(settings, /*plugged=*/false);
    // The size is this board's index until the push_back below: with two ports, the third board
    // keeps its default.
    if (members_.size() < ports.size()) member->port = ports[members_.size()];
    // Queued on the members already: passed straight on, in the order they come.
    connect(member.get(), &HidDeviceController::Arrival, this, &HidDeviceController::Arrival);
    connect(member.get(), &HidDeviceController::Removal, this, &HidDeviceController::Removal);
    member->Plug();
    members_.push_back(std::move(member));
  }
}

std::vector<VirtualKv318::Settings> CountedBoards(int count, std::uint32_t first_unique,
                                                  Firmware firmware) {
  std::vector<VirtualKv318::Settings> boards;
  for (int i = 0; i < count; ++i) {
    VirtualKv318::Settings settings;
    settings.firmware = firmware;
    // Unsigned, so it wraps past 0xFFFFFFFF to 0.
    settings.unique_number = first_unique + std::uint32_t(i);
    boards.push_back(settings);
  }
  return boards;
}

}  // namespace kv318::sim
