#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "link/report.h"

namespace kv318::testing {

// A 9-byte feature report, request or reply, as the tests write it: byte 0 (the report number)
// is 0, `from_byte1` fills bytes 1.. (the command code first, then its arguments or data), the
// rest stays 0. MakeReport({}) is the all-zero report.
inline Report MakeReport(const std::vector<std::uint8_t>& from_byte1) {
  Report report{};
  for (std::size_t i = 0; i < from_byte1.size() && i + 1 < report.size(); ++i)
    report[i + 1] = from_byte1[i];
  return report;
}

// A request of the application firmware in words, as the tests of the configurator's file and
// panel work list what went out: "ReadLedT", "WriteEeprom 5=7", "WriteRgb 2 1,2,3",
// "ReadDigit 3", ...; any other code as "unknown 0x.." .
inline std::string DescribeRequest(const Report& r) {
  const auto list = [&r](int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(r[2 + i]);
    return s;
  };
  const int code = r[1];
  if (code == 0x06) return "ReadLedT";
  if (code == 0x60) return "WriteLedT " + list(5);
  if (code == 0xE0) return "ReadEeprom " + std::to_string(r[2]);
  if (code == 0x0E) return "WriteEeprom " + std::to_string(r[2]) + "=" + std::to_string(r[3]);
  if ((code & 0x0F) == 0x06 && code >= 0x16 && code <= 0x56) {
    return "ReadRgb " + std::to_string(code >> 4);
  }
  if (code >= 0x61 && code <= 0x65)
    return "WriteRgb " + std::to_string(code - 0x60) + " " + list(3);
  if (code == 0x76 || code == 0x86 || code == 0x96) {
    return "ReadDigit " + std::to_string((code >> 4) - 6);
  }
  if (code >= 0x67 && code <= 0x69) {
    return "WriteDigit " + std::to_string(code - 0x66) + " " + list(5);
  }
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02X", code);
  return std::string("unknown ") + hex;
}

}  // namespace kv318::testing
