/*
 * Text becomes a list of 32-bit numbers, and that list is then fitted to a count of boards. The
 * first step refuses the whole text if one piece is bad; the second either returns the list as
 * given or counts up from its single number.
 */
#include "sim/unique_numbers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kv318::sim {

namespace {

constexpr unsigned long long kLargest = 0xFFFFFFFFull;

std::optional<std::uint32_t> ParseOne(const std::string& text) {
  // strtoull negates a signed number modulo 2^64, so a large negative one could come out small and
  // valid.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  // strtoull sets errno on overflow but never clears it.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value > kLargest) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> ParseUniqueList(const std::string& text) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(',', start);
    // Without a comma the length is huge and substr stops at the end; "1," leaves an empty last
    // piece, which is refused.
    const std::optional<std::uint32_t> number = ParseOne(text.substr(start, comma - start));
    if (!number) return std::nullopt;
    numbers.push_back(*number);
    if (comma == std::string::npos) return numbers;
    start = comma + 1;
  }
}

std::optional<std::vector<std::uint32_t>> UniqueNumbersOfBoards(
    const std::vector<std::uint32_t>& given, int boards, std::string& error) {
  if (given.size() > 1) {
    if (given.size() == std::size_t(boards)) return given;
    error = "--unique lists " + std::to_string(given.size()) + " numbers for " +
            std::to_string(boards) + (boards == 1 ? " board" : " boards");
    return std::nullopt;
  }
  if (given.empty() || boards < 1) {
    error = "no unique number or no board";
    return std::nullopt;
  }
  const unsigned long long first = given[0];
  // Summed in 64 bits so that it cannot wrap: from 0xFFFFFFFE two boards fit, three do not.
  if (first + static_cast<unsigned long long>(boards) - 1 > kLargest) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08llx", first);
    error = "--unique: the unique numbers of " + std::to_string(boards) + " boards counted from " +
            hex + " go beyond 0xffffffff";
    return std::nullopt;
  }
  std::vector<std::uint32_t> numbers;
  for (int k = 0; k < boards; ++k) numbers.push_back(static_cast<std::uint32_t>(first + k));
  return numbers;
}

}  // namespace kv318::sim
