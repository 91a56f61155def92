#include "cli/selection.h"

#include <algorithm>
#include <map>

namespace kv318::cli {

namespace {

std::string Names(const std::vector<UnitInfo>& present, const std::vector<std::size_t>& which) {
  std::string names;
  for (const std::size_t i : which) {
    if (!names.empty()) names += ", ";
    names += UnitName(present[i]);
    if (present[i].unique) names += " (" + present[i].path + ")";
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
    for (std::size_t i = 0; i < present.size(); ++i) selection.chosen.push_back(i);
    if (!all && present.size() > 1) {
      selection.status = ExitStatus::kAmbiguous;
      selection.error = std::to_string(present.size()) +
                        (takes_all ? " units found; choose with --unit or --all: "
                                   : " units found; choose one with --unit: ") +
                        Names(present, selection.chosen);
      selection.chosen.clear();
      return selection;
    }
  } else {
    for (const UnitRef& ref : wanted) {
      std::vector<std::size_t> matches;
      for (std::size_t i = 0; i < present.size(); ++i) {
        if (ref.unique ? present[i].unique == ref.unique : present[i].path == ref.path) {
          matches.push_back(i);
        }
      }
      const std::string name = ref.unique ? FormatUnique(*ref.unique) : ref.path;
      if (matches.empty()) {
        selection.status = ExitStatus::kNoUnit;
        selection.error = "no unit " + name;
        selection.chosen.clear();
        return selection;
      }
      for (const std::size_t i : matches) {
        if (std::find(selection.chosen.begin(), selection.chosen.end(), i) ==
            selection.chosen.end()) {
          selection.chosen.push_back(i);
        }
      }
    }
    std::sort(selection.chosen.begin(), selection.chosen.end());
  }

  // A unique number present twice: the units cannot be told apart.
  std::map<std::uint32_t, std::vector<std::size_t>> by_unique;
  for (std::size_t i = 0; i < present.size(); ++i) {
    if (present[i].unique) by_unique[*present[i].unique].push_back(i);
  }
  for (const std::size_t i : selection.chosen) {
    if (!present[i].unique) continue;
    const std::vector<std::size_t>& same = by_unique[*present[i].unique];
    if (same.size() > 1) {
      selection.status = ExitStatus::kAmbiguous;
      selection.error = "unique number " + FormatUnique(*present[i].unique) + " is on " +
                        std::to_string(same.size()) + " units: " + Names(present, same);
      selection.chosen.clear();
      return selection;
    }
  }
  return selection;
}

}  // namespace kv318::cli
