#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv318::cli {

// A unit as the user names it with --unit: by its unique number (which the identify reply carries
// in both firmwares), or by its device node, for a unit that cannot identify itself; or with
// --port, by the port it is plugged into.
struct UnitRef {
  std::optional<std::uint32_t> unique;
  std::string path;  // set when neither `unique` nor `port` is
  std::string port;  // --port

  bool operator==(const UnitRef&) const = default;
};

// "0x" and eight upper-case hexadecimal digits: how units are shown everywhere.
std::string FormatUnique(std::uint32_t unique);

// One --unit value: "0x1234ABCD" (1 to 8 hex digits, either case), a plain decimal number below
// 2^32, or a path ("/dev/hidraw3": anything starting with '/'). Several are separated by commas.
// Returns nothing, with `error` set to a one-line reason, for anything else, an empty item, or
// the same unit twice.
std::optional<std::vector<UnitRef>> ParseUnitRefs(std::string_view text, std::string& error);

// One --port value: port paths as `list` shows them ("1-2.3", "virtual-2"), separated by commas.
// Returns nothing, with `error` set, for an empty item or the same port twice.
std::optional<std::vector<UnitRef>> ParsePortRefs(std::string_view text, std::string& error);

// How a unit asked for is named in messages: "0x00000011", "/dev/hidraw3", "port 1-2.3".
std::string RefName(const UnitRef& ref);

}  // namespace kv318::cli
