#pragma once

#include <functional>

#include "cli/history.h"
#include "cli/options.h"
#include "cli/reporter.h"

namespace kv318::cli {

// `history`: the records of the local store, oldest first, one line each (--json: one history
// event each), those of the --unit units and from --since on. `history sync`: the records waiting
// for the server sent; says how many went and how many still wait, or, once `stop_asked` says so
// (a signal), stops waiting for the server (exit 130). Returns the exit status.
int RunHistoryCommand(const CliOptions& options, History& history, Reporter& reporter,
                      const Reporter::Writer& out, const std::function<bool()>& stop_asked = {});

// The --unit names as the records carry them.
std::vector<std::string> HistoryUnitNames(const std::vector<UnitRef>& units);

}  // namespace kv318::cli
