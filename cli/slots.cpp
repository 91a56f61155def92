/*
 * Reads and writes the text that binds slot names to ports. Load takes the whole file into a
 * string and hands it to Parse, which stops at the first line it cannot take, so a table comes
 * back complete or not at all. SlotsText writes the same form but checks nothing: its names and
 * ports must already keep Parse's rules if the file is to be read again.
 */
#include "cli/slots.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace kv318::cli {

namespace {

std::string Trimmed(const std::string& text) {
  // The carriage return counts as blank, so a file with CRLF line ends reads like one with plain
  // ones.
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// A port as the backends name it: the USB chain ("1-2.3") or a virtual board's; nothing that
// could break a line or a field.
bool UsablePort(const std::string& port) {
  if (port.empty() || port.size() > 64) return false;
  for (const char c : port) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '.' || c == '_' || c == ':';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

bool UsableSlotName(const std::string& name) {
  // The empty test comes first because front() needs a character. Letters outside ASCII are
  // refused: their UTF-8 bytes fall in none of the ranges below.
  if (name.empty() || name.size() > 32 || name.front() == '.') return false;
  for (const char c : name) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

std::optional<Slots> Slots::Parse(const std::string& text, const std::string& file,
                                  std::string& error) {
  Slots table;
  std::set<std::string> names;
  std::set<std::string> ports;
  bool in_section = false;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  // Holds `number` by reference, so the message names the line reached when it is called.
  const auto refuse = [&](const std::string& why) {
    error = file + ":" + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (std::getline(lines, raw)) {
    ++number;
    const std::string line = Trimmed(raw);
    // A comment needs a line of its own: in "A1=1-2 # left" the port would be "1-2 # left",
    // refused for its spaces.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line != "[slots]") return refuse("only a [slots] section is known: " + line);
      if (in_section) return refuse("a second [slots] section");
      in_section = true;
      continue;
    }
    if (!in_section) return refuse("a line before the [slots] section");
    // The first '=' divides the line, so "A1=1=2" gives the port "1=2", which UsablePort refuses.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) return refuse("not NAME=PORT: " + line);
    const std::string name = Trimmed(line.substr(0, equals));
    const std::string port = Trimmed(line.substr(equals + 1));
    if (!UsableSlotName(name)) {
      return refuse("slot name \"" + name +
                    "\": 1 to 32 letters, digits, '-', '_' or '.', not starting with '.'");
    }
    if (!UsablePort(port)) return refuse("slot " + name + ": not a port: \"" + port + "\"");
    // Names are compared byte for byte: "A1" and "a1" are two slots.
    if (!names.insert(name).second) return refuse("slot " + name + " is named twice");
    if (!ports.insert(port).second) {
      return refuse("port " + port + " is given twice (slot " + name + ")");
    }
    table.slots_.push_back({name, port});
  }
  if (table.slots_.empty()) {
    number = std::max(number, 1);
    return refuse("no slot: the file needs [slots] and NAME=PORT lines");
  }
  return table;
}

std::optional<Slots> Slots::Load(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  return Parse(text, path, error);
}

std::optional<std::string> Slots::NameOf(const std::string& port) const {
  if (port.empty()) return std::nullopt;
  for (const Slot& slot : slots_) {
    if (slot.port == port) return slot.name;
  }
  return std::nullopt;
}

std::string SlotsText(const std::vector<Slots::Slot>& learnt) {
  std::string text = "# kv318ctl slots: NAME=PORT, in the order the station shows them\n[slots]\n";
  for (const Slots::Slot& slot : learnt) text += slot.name + "=" + slot.port + "\n";
  return text;
}

}  // namespace kv318::cli
