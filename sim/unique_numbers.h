#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv318::sim {

// The unique numbers of the simulator programs' boards, as --unique gives them: one number, or
// one per board separated by commas, each decimal or 0x-hexadecimal and at most 0xFFFFFFFF.
// Nothing when `text` is not such a list.
std::optional<std::vector<std::uint32_t>> ParseUniqueList(const std::string& text);

// One unique number for each of `boards` (at least 1) boards from `given` (at least one number):
// a single number is board 1's and the
// others count up from it; a longer list must name every board (a number may repeat, to make
// units that share one). Nothing, with `error` set to a one-line reason, when the list is of
// another length or the count goes beyond 0xFFFFFFFF.
std::optional<std::vector<std::uint32_t>> UniqueNumbersOfBoards(
    const std::vector<std::uint32_t>& given, int boards, std::string& error);

}  // namespace kv318::sim
