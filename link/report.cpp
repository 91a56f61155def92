#include "report.h"

namespace kv318 {

std::string ToHex(const Report& report) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kReportSize);
  for (std::uint8_t byte : report) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Report> ReportFromHex(std::string_view hex) {
  if (hex.size() != 2 * kReportSize) return std::nullopt;
  Report report{};
  for (std::size_t i = 0; i < kReportSize; ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    report[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return report;
}

}  // namespace kv318
