/*
 * Derives a unit's display name, location and key from its UnitInfo, and judges whether ports
 * separate two units sharing a number.
 */
#include "cli/unit.h"

#include "cli/unit_ref.h"

namespace kv318::cli {

const char* Name(FirmwareKind firmware) {
  return firmware == FirmwareKind::kApplication ? "application" : "bootloader";
}

std::string UnitName(const UnitInfo& unit) {
  if (!unit.unique) return unit.path;
  // NameTwinsByPort sets this flag, so the name can change as twins come and go; UnitKey ignores
  // it.
  if (unit.named_by_port && !unit.port.empty()) return FormatUnique(*unit.unique) + "@" + unit.port;
  return FormatUnique(*unit.unique);
}

std::string SlotOf(const UnitInfo& unit) { return unit.slot.empty() ? unit.port : unit.slot; }

std::string UnitKey(const UnitInfo& unit) {
  return unit.unique ? FormatUnique(*unit.unique) + "@" + unit.port : unit.path;
}

bool PortsTellApart(const UnitInfo& a, const UnitInfo& b) {
  return !a.port.empty() && !b.port.empty() && a.port != b.port;
}

bool CannotTellApart(const UnitInfo& a, const UnitInfo& b) {
  // Equal numbers on "1-2" and an empty port give true; a missing number gives false.
  return a.unique && b.unique && *a.unique == *b.unique && !PortsTellApart(a, b);
}

}  // namespace kv318::cli
