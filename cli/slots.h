#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kv318::cli {

// A station's slots: the names its operators give the places units are plugged into, each bound
// to one port ("A1" is port 1-2.1). Read from a small INI file, in the file's order:
//
//   # fixture 3, left hub
//   [slots]
//   A1=1-2.1
//   A2=1-2.2
//
// Names go into file names (the units' logs), reports and metric labels: letters, digits, '-',
// '_' and '.', not starting with '.'. Each name and each port appears once.
class Slots {
 public:
  struct Slot {
    std::string name;
    std::string port;
  };

  // Reads the slots from `text`; none with `error` set ("FILE:LINE: why") for anything that is no
  // slot line of the [slots] section, a name or port given twice, or a file with no slot at all.
  [[nodiscard]] static std::optional<Slots> Parse(const std::string& text, const std::string& file,
                                                  std::string& error);
  // The same, from the file at `path`; a file that cannot be read is an error too.
  [[nodiscard]] static std::optional<Slots> Load(const std::string& path, std::string& error);

  // The slot's name at `port`; none for a port that is no slot.
  [[nodiscard]] std::optional<std::string> NameOf(const std::string& port) const;
  [[nodiscard]] const std::vector<Slot>& all() const { return slots_; }

 private:
  std::vector<Slot> slots_;
};

// A name a slot may have (see Slots).
[[nodiscard]] bool UsableSlotName(const std::string& name);

// The file's text for `learnt`, in their order, as `slots learn` writes it.
[[nodiscard]] std::string SlotsText(const std::vector<Slots::Slot>& learnt);

}  // namespace kv318::cli
