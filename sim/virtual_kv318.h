#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "link/report.h"

namespace kv318::sim {

enum class Firmware { kApplication, kBootloader };

inline constexpr int kPageSize = 256;
inline constexpr int kPageCount = 224;
inline constexpr int kFlashSize = kPageSize * kPageCount;  // 57,344 bytes

// Faults to inject. Counters count down as they are used; 0 means none.
struct Faults {
  int fail_sends = 0;     // the next N set-feature transfers fail
  int fail_receives = 0;  // the next N get-feature transfers fail
  int wrong_echo = 0;     // the next N replies carry a wrong byte 1
  int wrong_value = 0;    // the next N replies carry a wrong byte 2 (the first echoed value)
  int silent = 0;         // the next N requests are swallowed: the get-feature that follows fails
  std::set<int> erase_fails;             // pages whose erase (and erase check) reports failure
  std::set<int> write_fails;             // pages whose write reports failure
  std::set<int> verify_fails;            // pages whose write check reports failure
  int unplug_after = -1;                 // leave the bus after N more transfers (-1: never)
  std::chrono::microseconds latency{0};  // added to every transfer
  int fail_closes = 0;  // the next N CloseFile calls of the device object report an error
  // Requests picked by number, for a fault in the middle of a sequence: 0 is the next
  // set-feature that reaches the board on the bus, and every one of them counts the numbers down.
  std::set<int> silent_at;       // swallowed as `silent` swallows them
  std::set<int> wrong_value_at;  // their answer carries byte 2 inverted, however often it is read
};

// One exchange as the device saw it, for tests.
struct TraceEntry {
  bool set_feature = false;  // false: get-feature
  Report report{};
  bool ok = false;
  std::chrono::steady_clock::time_point at;
};

// The virtual KV318: both firmwares, their state, and the faults above, in plain C++.
// See docs/virtual-device-model.md for the command tables, the faults, the .cbin page conversion
// and the state file.
//
// A set-feature hands the board a request, which it answers at once; the following
// get-feature reads that answer (again and again, until the next request). A get-feature with
// no answer pending (nothing asked yet since the board came onto the bus, or the request was
// swallowed) fails, and so does every transfer while the board is off the bus. An unknown
// command is answered with an all-zero report: byte 1 is then 0, which no command echoes.
class VirtualKv318 {
 public:
  struct Settings {
    Firmware firmware = Firmware::kApplication;
    std::uint16_t application_version = 1;
    std::uint16_t bootloader_version = 2;
    // When set, the application reports as its version the two bytes (low byte first) its flash
    // holds at this address, as a firmware that carries its version in its image does; an update
    // then changes what it reports. Otherwise application_version. Not kept in the state file.
    std::optional<std::uint32_t> application_version_at;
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
  // Which firmware runs the next time the board comes onto the bus (for the owner while the board
  // is off the bus, and for set-up).
  void SetFirmware(Firmware firmware);
  std::string ProductName() const;  // of the running firmware

  // Whether the board is on the bus. It leaves by itself (restart, start of the application, an
  // injected unplug: on_leave tells the owner) and through SetOnBus(false); it comes back only
  // through SetOnBus(true), which starts the running firmware afresh: no answer pending, the page
  // buffer all 0xFF. Neither call invokes on_leave.
  bool OnBus() const;
  void SetOnBus(bool on_bus);
  const Settings& settings() const;
  Settings& settings();

  // Called when the running firmware leaves the bus (restart, start of the application, an
  // injected unplug). The owner removes the device and, unless it was an unplug, lets it arrive
  // again running `next`.
  std::function<void(Firmware next, bool unplugged)> on_leave;

  // How a transfer's latency (Faults::latency) is spent: by default the calling thread sleeps,
  // the sleeps kept to the latency on average. Tests put their own wait here to see which thread
  // waits when, without real time passing; it is called with the latency, on the calling thread,
  // in the middle of the transfer.
  std::function<void(std::chrono::microseconds)> latency_wait;

  Faults& faults();
  std::vector<TraceEntry>& trace();
  // On by default. Long runs (the soak) turn it off: the trace grows with every transfer.
  void SetTraceEnabled(bool enabled);

  // Device state, for tests and the state file.
  std::array<std::uint8_t, kFlashSize>& flash();
  std::array<std::uint8_t, 256>& eeprom();  // the non-volatile memory, one byte per address
  std::array<std::uint8_t, 5>& temp_leds();
  std::array<std::uint8_t, 15>& rgb_leds();
  std::array<std::array<std::uint8_t, 5>, 3>& digits();
  std::array<std::uint8_t, kPageSize>& page_buffer();  // the bootloader's page buffer

  // The state file keeps the running firmware, the versions, the unique number, the flash, the
  // non-volatile memory and the levels. SaveState writes a new file (owner-only) and renames it
  // into place; LoadState changes nothing unless the whole file is well-formed. Both give false on
  // failure.
  bool SaveState(const std::string& path) const;
  bool LoadState(const std::string& path);

 private:
  // What the work of one transfer gives: the report and the success to record, and where the
  // board goes once the transfer is recorded.
  struct TransferResult {
    Report recorded{};
    bool ok = false;
    std::optional<Firmware> leave;
  };
  // What both transfers share: the off-bus check, the latency, an injected unplug (before the
  // work: `attempted` is recorded as failed; after it: it wins over the work's leaving), the
  // record, and leaving the bus last.
  // `work` is called at most once; a template, so that the work of every transfer is called
  // directly.
  template <typename Work>
  bool Transfer(bool set_feature, const Report& attempted, const Work& work);
  void Leave(Firmware next, bool unplugged);

  struct State;
  std::shared_ptr<State> state_;
};

// The reversible page conversion of .cbin files: ConvertPage turns a .cbin page into flash
// content (what the bootloader does on command 0xBD); UnconvertPage makes a .cbin page of flash
// content, so tests can build .cbin files from .bin files. The conversion does not depend on the
// page number. MakeCbin pads the image with 0xFF to whole pages (at most kPageCount) and
// unconverts each page, so a .cbin file is always a whole number of pages long.
// Writes `bytes` to a new file and renames it to `path`: a link planted at `path` is replaced,
// never written through, and no half-written file is ever seen there. The file is the owner's
// only, or, unless `owner_only`, as open to others as the umask lets a new file be. False on
// failure, with `path` as it was.
bool ReplaceFile(const std::string& path, std::string_view bytes, bool owner_only = false);

void ConvertPage(std::uint8_t* page256);
void UnconvertPage(std::uint8_t* page256);
std::vector<std::uint8_t> MakeCbin(const std::vector<std::uint8_t>& bin);

}  // namespace kv318::sim
