/*
 * Turns bytes into hex text and back. The Report overloads go through the span versions, so both
 * forms share one digit order.
 */
#include "link/report.h"

namespace kv318 {

std::string ToHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (std::uint8_t byte : bytes) {
    // The high half goes first: 0xA5 gives 'a' (index 10), then '5'.
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

bool FromHex(std::string_view hex, std::span<std::uint8_t> bytes) {
  // The exact length keeps index 2 * i + 1 inside the text and refuses odd lengths.
  if (hex.size() != 2 * bytes.size()) return false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

std::string ToHex(const Report& report) { return ToHex(std::span<const std::uint8_t>(report)); }

std::optional<Report> ReportFromHex(std::string_view hex) {
  Report report{};
  if (!FromHex(hex, report)) return std::nullopt;
  return report;
}

}  // namespace kv318
