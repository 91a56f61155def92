// A unit as kv318ctl finds one running its application on /dev/hidraw0.
#pragma once

#include <cstdint>

#include "cli/unit.h"

namespace kv318::cli::testing {

inline UnitInfo ApplicationUnit(std::uint32_t unique) {
  UnitInfo unit;
  unit.path = "/dev/hidraw0";
  unit.product = "KV318";
  unit.firmware = FirmwareKind::kApplication;
  unit.version = 1;
  unit.group = 48;
  unit.unique = unique;
  return unit;
}

}  // namespace kv318::cli::testing
