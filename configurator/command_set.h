#pragma once

#include <array>
#include <cstdint>

#include "link/device_link.h"

namespace kv318::configurator {

// Sizes of the device's indicators.
inline constexpr int kTempLedCount = 5;   // LED_T1..LED_T5
inline constexpr int kRgbLedCount = 15;   // external LEDs 1..15
inline constexpr int kRgbGroupCount = 5;  // RGB1..RGB5, three LEDs each
inline constexpr int kRgbLedsPerGroup = 3;
inline constexpr int kDigitPositionCount = 3;  // DIG_1..DIG_3
inline constexpr int kDigitColumnCount = 5;    // columns 0..4 of one position

// The group code the application firmware answers to 0x1D with: the character '0'. The
// bootloader answers with another one.
inline constexpr std::uint8_t kApplicationGroupCode = 0x30;

// The device's non-volatile memory as the configurator uses it: one byte per one-byte address.
// Cells 0..3, 25, 26 and everything above 27 belong to the firmware and are never touched.
namespace eeprom {
// Seconds without USB traffic before the device goes into autonomous mode.
inline constexpr std::uint8_t kNotUsbDelay = 4;  // EE_INT_NOT_USB_DELAY
// Seconds for which the sensors' temperature is shown.
inline constexpr std::uint8_t kTempDelay = 27;  // EE_INT_TEMP_DELAY
// Default level of LED_Tn, n = 1..5: cells 5..9 (EE_INT_LED_T1..EE_INT_LED_T5).
constexpr std::uint8_t TempLedDefault(int n) { return static_cast<std::uint8_t>(4 + n); }
// Default level of external LED n, n = 1..15: cells 10..24.
constexpr std::uint8_t RgbDefault(int n) { return static_cast<std::uint8_t>(9 + n); }
}  // namespace eeprom

// Current level of LED_T(i+1) in element i; 0..255.
using TempLedArray = std::array<std::uint8_t, kTempLedCount>;
// Current level of external LED i+1 in element i; group g (1..5) is elements 3g-3..3g-1.
using RgbLedArray = std::array<std::uint8_t, kRgbLedCount>;
// Row p-1 is display position DIG_p (p = 1..3), columns 0..4; the window sets 0..127, the
// device may hold and report any byte.
using DigitColumnArray =
    std::array<std::array<std::uint8_t, kDigitColumnCount>, kDigitPositionCount>;

// The application firmware's command set: twelve operations, each one transaction of the
// device link (up to three tries, no pause between them, the operation's failure line logged
// once when every try failed, nothing logged on success).
//
// The object also holds the three level arrays that mirror what the device shows. The array
// operations work on them: writes send the array's current content, reads fill it. Reads of an
// array or of a memory cell copy the data bytes out of EVERY reply they receive, before the
// check, so after a failed read the destination holds the data bytes of the last reply received
// (whatever its echo), and is untouched only when no reply arrived at all. The three identity
// reads deliver only from a reply that passed the check. Nothing here clamps or checks levels.
//
// All operations act on link.AttachedDevice; with none they fail at once (Reboot silently, the
// others after their three tries with their failure line). Not thread-safe: one thread, one
// operation at a time, since the link's buffers are shared.
class ConfiguratorCommands {
 public:
  explicit ConfiguratorCommands(DeviceLink& link) : link_(link) {}

  TempLedArray TempLedLevels{};
  RgbLedArray RgbLevels{};
  DigitColumnArray DigitColumns{};

  // Identity, each read one identify request whose reply is taken apart by DecodeIdentity
  // (link/identity.h). Outputs are untouched on failure.
  [[nodiscard]] bool ReadGroupCode(std::uint8_t& code);
  [[nodiscard]] bool ReadFirmwareVersion(std::int32_t& version);
  [[nodiscard]] bool ReadUniqueNumber(std::uint32_t& number);

  // Asks the device to restart towards its bootloader: the request is sent (up to three times,
  // until one send succeeds), no reply is read and nothing is logged. The device then leaves
  // the bus.
  void Reboot();

  // One cell of the non-volatile memory. ReadEeprom stores byte 3 of every reply received into
  // value; success needs the echo and the address echoed in byte 2. WriteEeprom pauses 5 ms
  // (a plain sleep: no events run) between each send and its receive, and succeeds when the
  // reply echoes the code, the address and the value.
  [[nodiscard]] bool ReadEeprom(std::uint8_t address, std::uint8_t& value);
  [[nodiscard]] bool WriteEeprom(std::uint8_t address, std::uint8_t value);

  // All five temperature LEDs: TempLedLevels <-> reply/request bytes 2..6.
  [[nodiscard]] bool ReadLedT();
  [[nodiscard]] bool WriteLedT();

  // One group g = 1..5 of three external LEDs: RgbLevels[3g-3..3g-1] <-> bytes 2..4.
  // A group outside 1..5 sends nothing and returns false.
  [[nodiscard]] bool ReadRgb(int group);
  [[nodiscard]] bool WriteRgb(int group);

  // One display position p = 1..3: DigitColumns[p-1][0..4] <-> bytes 2..6.
  // A position outside 1..3 sends nothing and returns false.
  [[nodiscard]] bool ReadDigit(int position);
  [[nodiscard]] bool WriteDigit(int position);

  DeviceLink& link() { return link_; }

 private:
  DeviceLink& link_;
};

}  // namespace kv318::configurator
