#include "cli/unit.h"

#include "cli/unit_ref.h"

namespace kv318::cli {

const char* Name(FirmwareKind firmware) {
  return firmware == FirmwareKind::kApplication ? "application" : "bootloader";
}

std::string UnitName(const UnitInfo& unit) {
  return unit.unique ? FormatUnique(*unit.unique) : unit.path;
}

}  // namespace kv318::cli
