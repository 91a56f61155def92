#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "report.h"

namespace kv318::sim {

enum class Firmware { kApplication, kBootloader };

inline constexpr int kPageSize = 256;
inline constexpr int kPageCount = 224;
inline constexpr int kFlashSize = kPageSize * kPageCount;  // 57,344 bytes

// Faults to inject. Counters count down as they are used; 0 means none.
struct Faults {
  int fail_sends = 0;        // the next N set-feature transfers fail
  int fail_receives = 0;     // the next N get-feature transfers fail
  int wrong_echo = 0;        // the next N replies carry a wrong byte 1
  int wrong_value = 0;       // the next N replies carry a wrong byte 2 (the first echoed value)
  int silent = 0;            // the next N requests are swallowed: the get-feature that follows fails
  std::set<int> erase_fails;   // pages whose erase (and erase check) reports failure
  std::set<int> write_fails;   // pages whose write reports failure
  std::set<int> verify_fails;  // pages whose write check reports failure
  int unplug_after = -1;       // leave the bus after N more transfers (-1: never)
  std::chrono::microseconds latency{0};  // added to every transfer
};

// One exchange as the device saw it, for tests.
struct TraceEntry {
  bool set_feature = false;  // false: get-feature
  Report report{};
  bool ok = false;
  std::chrono::steady_clock::time_point at;
};

// The virtual KV318: both firmwares, their state, and the faults above, in plain C++.
// See docs/virtual-device.md for the command tables and the .cbin page conversion.
class VirtualKv318 {
 public:
  struct Settings {
    Firmware firmware = Firmware::kApplication;
    std::uint16_t application_version = 1;
    std::uint16_t bootloader_version = 2;
    std::uint32_t unique_number = 0x12345678;
    std::string vendor = "www.kv318.example";
    std::string application_product = "KV318";
    std::string bootloader_product = "KV318 Bootloader";
  };

  explicit VirtualKv318(Settings settings);

  // The two transfers of the device end. False when a fault or an unplug makes them fail.
  [[nodiscard]] bool SetFeature(const Report& request);
  [[nodiscard]] bool GetFeature(Report& reply);

  Firmware firmware() const;
  std::string ProductName() const;  // of the running firmware
  const Settings& settings() const;
  Settings& settings();

  // Called when the running firmware leaves the bus (restart, start of the application, an
  // injected unplug). The owner removes the device and, unless it was an unplug, lets it arrive
  // again running `next`.
  std::function<void(Firmware next, bool unplugged)> on_leave;

  Faults& faults();
  std::vector<TraceEntry>& trace();

  // Device state, for tests and the state file.
  std::array<std::uint8_t, kFlashSize>& flash();
  std::array<std::uint8_t, 256>& eeprom();  // the non-volatile memory, one byte per address
  std::array<std::uint8_t, 5>& temp_leds();
  std::array<std::uint8_t, 15>& rgb_leds();
  std::array<std::array<std::uint8_t, 5>, 3>& digits();

  bool SaveState(const std::string& path) const;
  bool LoadState(const std::string& path);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The reversible page conversion of .cbin files: ConvertPage turns a .cbin page into flash
// content (what the bootloader does on command 0xBD); UnconvertPage makes a .cbin page of flash
// content, so tests can build .cbin files from .bin files.
void ConvertPage(std::uint8_t* page256);
void UnconvertPage(std::uint8_t* page256);
std::vector<std::uint8_t> MakeCbin(const std::vector<std::uint8_t>& bin);

}  // namespace kv318::sim
