#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "link/device_link.h"
#include "link/hid_device.h"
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

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Byte 2 the group code, bytes 3..4 the version low byte first, bytes 5..8 the unique number
// high byte first. The echo in byte 1 is the caller's check; nothing else is judged here.
[[nodiscard]] Identity DecodeIdentity(const Report& reply);

// Logged by an identification whose every try went unanswered; both programs have always said it
// so.
inline constexpr const char* kIdentifyFailedLine = "Ошибка чтения группового кода";

// How an identification of an arriving device ended.
enum class IdentifyOutcome {
  kOtherVendor,  // another vendor's HID device: neither opened nor remembered
  kOpenFailed,   // ours by its vendor string, but it could not be opened
  kNoAnswer,     // open, but no try of the identify command got its echo back
  kAnswered,     // open, and `identity` holds its reply
};

// What the identification found: a value the caller decides on.
struct [[nodiscard]] Identification {
  IdentifyOutcome outcome = IdentifyOutcome::kOtherVendor;
  bool access_denied = false;  // kOpenFailed: the node's rights kept us out
  bool busy = false;           // kNoAnswer: another program held the device; nothing was asked
  Identity identity;           // kAnswered only; zero otherwise
  // Where the device is plugged in (HidDevice::Port), for every device of ours: with the unique
  // number it finds a unit again after its restart.
  std::string port;

  bool Answered() const { return outcome == IdentifyOutcome::kAnswered; }
};

// The one identification of an arriving HID device, for the windows' attachment and for
// kv318ctl's unit directory alike:
// - the vendor string is compared with `expected_vendor` exactly (case-sensitively); another
//   vendor's device is left alone: not opened, and the link is not touched;
// - otherwise the device becomes the link's AttachedDevice and stays so whatever follows (reads
//   can still reach it), and is opened;
// - an open device is asked the identify command once: up to three tries, each accepted on the
//   echo alone, with `retry_wait_ms` pumped after a reply without it (the bootloader needs 10 ms;
//   the application firmware answers at once). When no try succeeds, kIdentifyFailedLine goes to
//   the link's log. The exchange holds the device's lock (DeviceLink::LockWaitMs): a device that
//   another program keeps is not asked at all, and is kNoAnswer with `busy`.
// The device is left open whatever it answered: closing it is the caller's decision. The
// exchange is a transaction of `link`, so this must not run inside another one; a removal during
// its waits that clears the link's device fails the remaining tries.
Identification IdentifyArrival(DeviceLink& link, const HidDevicePtr& device,
                               std::string_view expected_vendor, std::uint32_t retry_wait_ms);

}  // namespace kv318
