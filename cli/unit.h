#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kv318::cli {

enum class FirmwareKind { kApplication, kBootloader };
const char* Name(FirmwareKind firmware);

// A unit present, as `list` shows it. A unit that could not be asked has no firmware or identity,
// and says why in `problem`.
struct UnitInfo {
  std::string path;
  std::string product;
  std::optional<FirmwareKind> firmware;
  std::optional<int> version;
  std::optional<int> group;
  std::optional<std::uint32_t> unique;
  std::string problem;  // e.g. "permission denied"; empty when the unit answered
};

// The name of a unit in events and messages: its unique number, else its path.
std::string UnitName(const UnitInfo& unit);

}  // namespace kv318::cli
