#pragma once

#include "cli/history.h"
#include "cli/options.h"
#include "cli/reporter.h"

namespace kv318::cli {

// `history`: the records of the local store, oldest first, one line each (--json: one history
// event each), those of the --unit units and from --since on. `history sync`: the records waiting
// for the server sent; says how many went and how many still wait. Returns the exit status.
int RunHistoryCommand(const CliOptions& options, History& history, Reporter& reporter,
                      const Reporter::Writer& out);

// The --unit names as the records carry them.
std::vector<std::string> HistoryUnitNames(const std::vector<UnitRef>& units);

}  // namespace kv318::cli
