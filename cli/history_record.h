#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/records.h"
#include "cli/unit.h"

namespace kv318::cli {

// running: begun, not yet ended; completed: ended with an outcome (ok or not); interrupted:
// stopped by a signal, or its process ended (crash, power cut) before it did.
enum class HistoryState { kRunning, kCompleted, kInterrupted };
const char* Name(HistoryState state);
std::optional<HistoryState> HistoryStateNamed(std::string_view name);

struct HistoryFirmware {
  std::optional<FirmwareKind> firmware;
  std::optional<int> version;
  bool operator==(const HistoryFirmware&) const = default;
};

// One operation of kv318ctl on one unit.
struct HistoryRecord {
  std::string id;  // a UUID made locally (Begin)
  HistoryState state = HistoryState::kRunning;
  std::int64_t started_ms = 0;           // UTC, ms since 1970 (Begin)
  std::optional<std::int64_t> ended_ms;  // (Finish); none while running or after a crash
  std::string station;                   // (Begin) the host name, or --station
  std::string unit;                      // as in the events: "0x0000ABCD", or a path
  std::string operation;                 // the events' name: "update", "settings-load", ...
  std::string image_sha256;              // empty when the operation has no image
  std::string settings_sha256;           // empty when it has no settings file
  std::string slot;                      // the unit's slot (its port where no slot is set)
  std::string port;                      // where the unit was found ("1-2.3"); may be empty
  // The firmware package flashed or compared: none, and empty, for a raw image.
  std::optional<int> package_version;
  std::string package_key_id;
  std::string payload_sha256;
  std::optional<int> downgraded_from;  // flashed over this newer version (--allow-downgrade)
  HistoryFirmware before;
  HistoryFirmware after;
  bool ok = false;
  std::string error;
  std::int64_t ms = 0;  // the operation's duration, as the result event has it
  std::string tool_version = KV318_PROJECT_VERSION;
};

// A unit's record as the runner gathers it, for the history: the file's digest is the image's
// for update and verify, the settings file's for the settings operations.
[[nodiscard]] HistoryRecord HistoryRecordOf(const UnitRecord& record);

}  // namespace kv318::cli
