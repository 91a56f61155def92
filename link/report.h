#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kv318 {

// One feature report of the device: byte 0 is the report id (always 0, the report is
// unnumbered), byte 1 the command code that the reply echoes, bytes 2..8 arguments or results.
inline constexpr std::size_t kReportSize = 9;
using Report = std::array<std::uint8_t, kReportSize>;

// The value of one hexadecimal digit, either case; -1 for any other character. Every parser of
// hex text in the programs (reports, unique numbers, percent escapes) reads its digits with it.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hex digits a byte, in order.
std::string ToHex(std::span<const std::uint8_t> bytes);
// Fills `bytes` from exactly two hex digits (either case) a byte; anything else gives false, with
// `bytes` then partly written.
[[nodiscard]] bool FromHex(std::string_view hex, std::span<std::uint8_t> bytes);

// 18 lower-case hex digits, byte 0 first.
std::string ToHex(const Report& report);
// Accepts exactly 18 hex digits (either case); anything else gives nothing.
std::optional<Report> ReportFromHex(std::string_view hex);

}  // namespace kv318
