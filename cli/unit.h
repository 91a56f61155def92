#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv318::cli {

enum class FirmwareKind { kApplication, kBootloader };
const char* Name(FirmwareKind firmware);

// A unit present, as `list` shows it. A unit that could not be asked has no firmware or identity,
// and says why in `problem`.
struct UnitInfo {
  std::string path;
  // Where it is plugged in ("1-2.3" on USB, the board's port on the virtual device): the same
  // after a restart into the other firmware, unlike the path. Empty when the backend cannot tell.
  std::string port;
  // The name the station's slots file gives that port; empty without a slots file (or for a port
  // that is no slot).
  std::string slot;
  std::string product;
  std::optional<FirmwareKind> firmware;
  std::optional<int> version;
  std::optional<int> group;
  std::optional<std::uint32_t> unique;
  std::string problem;  // e.g. "permission denied"; empty when the unit answered
  // Another unit present shares its unique number, on another port: it is named with its port.
  bool named_by_port = false;
};

// The name of a unit in events and messages: its unique number ("0x00000011@1-2.3" when it is
// named by its port), else its path.
std::string UnitName(const UnitInfo& unit);

// Where the unit is, for the operator: its slot, else its port (empty when neither is known).
std::string SlotOf(const UnitInfo& unit);

// What tells a unit from every other one while it is plugged in: its unique number and port
// ("0x00000011@1-2.3", "0x00000011@" without a port), else its path. Units that cannot be told
// apart have the same key.
std::string UnitKey(const UnitInfo& unit);

// Two units that share a unique number are told apart by their ports only when both have one and
// the two differ.
bool PortsTellApart(const UnitInfo& a, const UnitInfo& b);
// Both have the same unique number and no port tells them apart: nothing may be written to either,
// and neither may be taken for the other's return.
bool CannotTellApart(const UnitInfo& a, const UnitInfo& b);

// Marks the units that share their unique number with another one on another port as named by
// their ports, and clears the mark of the others.
template <typename T, typename InfoOf>
void NameTwinsByPort(std::vector<T>& units, InfoOf info_of) {
  for (T& unit : units) {
    UnitInfo& info = info_of(unit);
    info.named_by_port = false;
    if (!info.unique) continue;
    for (T& other : units) {
      const UnitInfo& theirs = info_of(other);
      if (&theirs != &info && theirs.unique == info.unique && PortsTellApart(info, theirs)) {
        info.named_by_port = true;
      }
    }
  }
}

}  // namespace kv318::cli
