#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/exit_status.h"
#include "cli/unit.h"
#include "cli/unit_ref.h"

namespace kv318::cli {

struct [[nodiscard]] Selection {
  ExitStatus status = ExitStatus::kOk;
  std::vector<std::size_t> chosen;  // indexes into the units present, in the order present
  std::string error;                // one line, when status is not kOk
};

// Which of the units present a command acts on. Never guesses:
// - nothing asked for (`wanted` empty, not `all`): the one unit present; none is kNoUnit, several
//   is kAmbiguous, naming them, with the way to choose: --unit or --port, and --all for a command
//   that `takes_all`;
// - `all`: every unit present; none is kNoUnit;
// - `wanted`: exactly those (by number, path or port), each found once; one not present is
//   kNoUnit, one that names several units (a number on two ports, two units on one port) is
//   kAmbiguous;
// - any choice that touches a unique number present on two units that no port tells apart (both
//   without a port, or on the same one) is kAmbiguous: nothing may be written to either. Units
//   that share a number on two different ports are two units.
Selection SelectUnits(const std::vector<UnitInfo>& present, const std::vector<UnitRef>& wanted,
                      bool all, bool takes_all = true);

}  // namespace kv318::cli
