// The settings-file reader and writer on arbitrary bytes: no crash, the text comes back byte for
// byte when nothing changed, a value that was set reads back after a second parse, and values
// that were not set keep reading as before.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "configurator/ini_file.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Name {
  std::string_view section;
  std::string_view key;
};

// Names of the configurator's file, one that is no section of it, and spellings in other cases.
constexpr std::array<Name, 8> kNames{{{"LED_T", "STATE1"},
                                      {"led_t", "Default5"},
                                      {"LED_D", "STATE35"},
                                      {"LED_RGB", "STATE15"},
                                      {"SYS", "NOT_USB_DELAY"},
                                      {"Sys", "temp_delay"},
                                      {"", "KEY"},
                                      {"NEW SECTION", "A B"}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  kv318::configurator::IniFile ini(bytes);
  KV318_FUZZ_CHECK(ini.Text() == bytes);

  std::array<std::optional<std::string>, kNames.size()> before;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    before[i] = ini.ReadString(kNames[i].section, kNames[i].key);
    const std::int32_t number = ini.ReadInteger(kNames[i].section, kNames[i].key);
    const std::optional<std::int32_t> parsed =
        before[i] ? kv318::configurator::ParseIniInteger(*before[i]) : std::nullopt;
    KV318_FUZZ_CHECK(number == parsed.value_or(-1));
  }

  // The last byte chooses which names get a value, so the fuzzer explores every mix.
  const unsigned chosen = size > 0 ? data[size - 1] : 0u;
  std::array<std::optional<long long>, kNames.size()> set;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if ((chosen >> i & 1u) == 0) continue;
    set[i] = static_cast<long long>(i) * 37 + static_cast<long long>(size % 1000) - 300;
    ini.SetInteger(kNames[i].section, kNames[i].key, *set[i]);
  }
  // Setting twice keeps one entry with the last value.
  if (set[0]) {
    set[0] = *set[0] + 1;
    ini.SetInteger(kNames[0].section, kNames[0].key, *set[0]);
  }

  const std::string written = ini.Text();
  const kv318::configurator::IniFile reread(written);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    const std::optional<std::string> now = reread.ReadString(kNames[i].section, kNames[i].key);
    if (set[i]) {
      KV318_FUZZ_CHECK(now == std::to_string(*set[i]));
    } else {
      KV318_FUZZ_CHECK(now == before[i]);
    }
  }
  // What was written reads as it stands: a second file over it gives the same bytes back.
  KV318_FUZZ_CHECK(kv318::configurator::IniFile(written).Text() == written);
  return 0;
}
