#pragma once

#include <cstdint>

#include "link/report.h"

namespace kv318 {

// The identify command, which the bootloader and the application firmware answer alike.
inline constexpr std::uint8_t kIdentifyCode = 0x1D;

// Who a device says it is, from its reply to the identify command.
struct Identity {
  // The firmware's group, one character: '0' for the application firmware, '2' for the
  // bootloader.
  std::uint8_t group = 0;
  std::uint16_t version = 0;
  std::uint32_t unique = 0;  // the device's own number
};

// Byte 2 the group code, bytes 3..4 the version low byte first, bytes 5..8 the unique number
// high byte first. The echo in byte 1 is the caller's check; nothing else is judged here.
Identity DecodeIdentity(const Report& reply);

}  // namespace kv318
