#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "link/hid_device.h"

namespace kv318::testing {

// A stand-in for the application firmware that answers the level and memory requests from its
// own state, the way the device does, and records every request it is sent. Requests listed in
// `unanswered` (counted from 0 over all requests) get no reply: the receive after them fails.
class FirmwareFake final : public HidDevice {
 public:
  std::array<std::uint8_t, 5> temp{};
  std::array<std::uint8_t, 15> rgb{};
  std::array<std::array<std::uint8_t, 5>, 3> digits{};
  std::array<std::uint8_t, 256> eeprom{};

  std::vector<Report> requests;
  std::set<std::size_t> unanswered;
  // Replies to these requests come back with bytes 2 and 3 changed (a reply about another
  // address, carrying another value).
  std::set<std::size_t> wrong_address;

  std::string VendorName() const override { return "www.kv318.example"; }
  std::string ProductName() const override { return "KV318"; }
  std::string Path() const override { return "firmware-fake"; }
  bool OpenFile() override { return true; }
  bool CloseFile() override { return true; }
  bool IsOpen() const override { return true; }

  bool SetFeature(const Report& request) override {
    const std::size_t index = requests.size();
    requests.push_back(request);
    pending_ = Answer(request);
    if (unanswered.count(index) != 0) pending_.reset();
    if (pending_ && wrong_address.count(index) != 0) {
      (*pending_)[2] ^= 0x40;
      (*pending_)[3] ^= 0x80;
    }
    return true;
  }
  bool GetFeature(Report& reply) override {
    if (!pending_) return false;
    reply = *pending_;
    pending_.reset();
    return true;
  }

  // The requests in words: "ReadLedT", "WriteEeprom 5=7", "WriteRgb 2 1,2,3", ...
  std::vector<std::string> Described() const {
    std::vector<std::string> out;
    for (const Report& r : requests) out.push_back(Describe(r));
    return out;
  }

  static std::string Describe(const Report& r) {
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

 private:
  std::optional<Report> Answer(const Report& q) {
    Report a{};
    a[1] = q[1];
    const int code = q[1];
    if (code == 0x06) {
      for (int i = 0; i < 5; ++i) a[2 + i] = temp[i];
    } else if (code == 0x60) {
      for (int i = 0; i < 5; ++i) a[2 + i] = temp[i] = q[2 + i];
    } else if (code == 0xE0) {
      a[2] = q[2];
      a[3] = eeprom[q[2]];
    } else if (code == 0x0E) {
      a[2] = q[2];
      a[3] = eeprom[q[2]] = q[3];
    } else if (code >= 0x16 && code <= 0x56 && (code & 0x0F) == 0x06) {
      const int first = 3 * ((code >> 4) - 1);
      for (int i = 0; i < 3; ++i) a[2 + i] = rgb[first + i];
    } else if (code >= 0x61 && code <= 0x65) {
      const int first = 3 * (code - 0x61);
      for (int i = 0; i < 3; ++i) a[2 + i] = rgb[first + i] = q[2 + i];
    } else if (code == 0x76 || code == 0x86 || code == 0x96) {
      auto& row = digits[(code >> 4) - 7];
      for (int i = 0; i < 5; ++i) a[2 + i] = row[i];
    } else if (code >= 0x67 && code <= 0x69) {
      auto& row = digits[code - 0x67];
      for (int i = 0; i < 5; ++i) a[2 + i] = row[i] = q[2 + i];
    } else {
      a[1] = 0;  // not a command of this firmware
    }
    return a;
  }

  std::optional<Report> pending_;
};

}  // namespace kv318::testing
