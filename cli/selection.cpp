/*
 * Turns the references given to a command into indexes of the units present, or into one status
 * and message that stops it. With no references every unit is a candidate; with them, each must
 * match exactly one unit. Both ways then meet in a last check for units that cannot be told apart.
 * Every refusal leaves `chosen` empty, so a caller never gets part of a choice.
 */
#include "cli/selection.h"

#include <algorithm>

namespace kv318::cli {

namespace {

std::string Names(const std::vector<UnitInfo>& present, const std::vector<std::size_t>& which) {
  std::string names;
  for (const std::size_t i : which) {
    if (!names.empty()) names += ", ";
    names += UnitName(present[i]);
    if (!present[i].unique) continue;
    names += " (" + present[i].path;
    names += present[i].port.empty() ? std::string(", no port") : ", port " + present[i].port;
    names += ")";
  }
  return names;
}

}  // namespace

Selection SelectUnits(const std::vector<UnitInfo>& present, const std::vector<UnitRef>& wanted,
                      bool all, bool takes_all) {
  Selection selection;
  if (wanted.empty()) {
    if (present.empty()) {
      selection.status = ExitStatus::kNoUnit;
      selection.error = "no KV318 unit found";
      return selection;
    }
    // Filled before the count is judged, because the message for several units takes their names
    // from this list.
    for (std::size_t i = 0; i < present.size(); ++i) selection.chosen.push_back(i);
    if (!all && present.size() > 1) {
      selection.status = ExitStatus::kAmbiguous;
      selection.error = std::to_string(present.size()) +
                        (takes_all ? " units found; choose with --unit, --port or --all: "
                                   : " units found; choose one with --unit or --port: ") +
                        Names(present, selection.chosen);
      selection.chosen.clear();
      return selection;
    }
  } else {
    for (const UnitRef& ref : wanted) {
      std::vector<std::size_t> matches;
      for (std::size_t i = 0; i < present.size(); ++i) {
        // The first of number, port and path that the reference has decides alone. A unit without
        // a number matches no number asked for.
        const bool match = ref.unique          ? present[i].unique == ref.unique
                           : !ref.port.empty() ? present[i].port == ref.port
                                               : present[i].path == ref.path;
        if (match) matches.push_back(i);
      }
      const std::string name = RefName(ref);
      if (matches.empty()) {
        selection.status = ExitStatus::kNoUnit;
        selection.error = "no unit " + name;
        selection.chosen.clear();
        return selection;
      }
      // A number or a port that names several units is no choice of one: which was meant is not
      // guessed.
      if (matches.size() > 1) {
        selection.status = ExitStatus::kAmbiguous;
        selection.error = (ref.unique ? "unique number " + name : "port " + ref.port) + " is on " +
                          std::to_string(matches.size()) + " units: " + Names(present, matches) +
                          (ref.unique ? "; choose one with --port" : "");
        selection.chosen.clear();
        return selection;
      }
      for (const std::size_t i : matches) {
        // Two references may mean one unit, say its number and its port: index 0 found twice still
        // leaves one 0 in `chosen`.
        if (std::find(selection.chosen.begin(), selection.chosen.end(), i) ==
            selection.chosen.end()) {
          selection.chosen.push_back(i);
        }
      }
    }
    // The references come in the order they were given: units 2 and 0, asked for so, are returned
    // as 0, 2.
    std::sort(selection.chosen.begin(), selection.chosen.end());
  }

  // A unique number present twice where no port tells the units apart: they cannot be told apart.
  for (const std::size_t i : selection.chosen) {
    // Compared with every unit present, not just the chosen ones, so picking one of such a pair by
    // its path is refused as well.
    std::vector<std::size_t> same;
    for (std::size_t j = 0; j < present.size(); ++j) {
      if (CannotTellApart(present[i], present[j])) same.push_back(j);
    }
    if (same.size() > 1) {
      selection.status = ExitStatus::kAmbiguous;
      selection.error = "unique number " + FormatUnique(*present[i].unique) + " is on " +
                        std::to_string(same.size()) +
                        " units that no port tells apart: " + Names(present, same);
      selection.chosen.clear();
      return selection;
    }
  }
  return selection;
}

}  // namespace kv318::cli
