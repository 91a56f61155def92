/*
 * Parses the comma-separated values of --unit and --port into UnitRef entries, and formats entries
 * for messages. Each parsed entry has just one of its three fields set, which RefName relies on.
 * Both parsers are all or nothing: the first bad item sets the error and discards the entries
 * before it.
 */
#include "cli/unit_ref.h"

#include <algorithm>
#include <cstdio>

#include "link/report.h"

namespace kv318::cli {

namespace {

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
    // The limit counts leading zeros too, so nine digits are refused whatever their value.
    if (text.size() > 8) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexDigitValue(c);
    // The base test turns down hex letters in a decimal number: in "12A" the A gives 10, which is
    // not below 10.
    if (digit < 0 || digit >= base) return std::nullopt;
    value = value * base + std::uint64_t(digit);
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is;
    // 4294967296 is refused.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string FormatUnique(std::uint32_t unique) {
  // The prefix, eight digits and the terminator take 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(unique));
  return text;
}

std::optional<std::vector<UnitRef>> ParseUnitRefs(std::string_view text, std::string& error) {
  std::vector<UnitRef> refs;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    UnitRef ref;
    // A trailing comma ends up here as well: "17," leaves an empty text for the second round.
    if (item.empty()) {
      error = "empty unit in --unit";
      return std::nullopt;
    }
    if (item.front() == '/') {
      ref.path = std::string(item);
    } else if (auto number = ParseNumber(item)) {
      ref.unique = number;
    } else {
      error = "not a unit: \"" + std::string(item) +
              "\" (give its unique number, 0x and up to 8 hex digits or decimal, or its device "
              "path)";
      return std::nullopt;
    }
    // Numbers are compared by value, so "0x11,17" is a duplicate; paths are compared as text.
    if (std::find(refs.begin(), refs.end(), ref) != refs.end()) {
      error = "unit given twice: " + std::string(item);
      return std::nullopt;
    }
    refs.push_back(std::move(ref));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return refs;
}

std::optional<std::vector<UnitRef>> ParsePortRefs(std::string_view text, std::string& error) {
  std::vector<UnitRef> refs;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (item.empty()) {
      error = "empty port in --port";
      return std::nullopt;
    }
    UnitRef ref;
    ref.port = std::string(item);
    if (std::find(refs.begin(), refs.end(), ref) != refs.end()) {
      error = "port given twice: " + std::string(item);
      return std::nullopt;
    }
    refs.push_back(std::move(ref));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return refs;
}

std::string RefName(const UnitRef& ref) {
  if (ref.unique) return FormatUnique(*ref.unique);
  if (!ref.port.empty()) return "at port " + ref.port;
  return ref.path;
}

}  // namespace kv318::cli
