/*
 * Converts between history states and their names, and builds a history record from what the
 * runner gathered on one unit. The id, times and station are left unset here, for History to fill
 * in.
 */
#include "cli/history_record.h"

namespace kv318::cli {

namespace {

HistoryFirmware FirmwareOf(const UnitInfo& unit) { return {unit.firmware, unit.version}; }

}  // namespace

const char* Name(HistoryState state) {
  switch (state) {
    case HistoryState::kRunning:
      return "running";
    case HistoryState::kCompleted:
      return "completed";
    case HistoryState::kInterrupted:
      return "interrupted";
  }
  return "?";
}

std::optional<HistoryState> HistoryStateNamed(std::string_view name) {
  for (const HistoryState state :
       {HistoryState::kRunning, HistoryState::kCompleted, HistoryState::kInterrupted}) {
    // Compares with Name() itself, so both directions share one spelling; an unknown name, "?"
    // included, gives none.
    if (name == Name(state)) return state;
  }
  return std::nullopt;
}

HistoryRecord HistoryRecordOf(const UnitRecord& unit) {
  HistoryRecord record;
  // Completed even when unit.ok is false: a failure is an outcome too.
  record.state = HistoryState::kCompleted;
  record.unit = unit.unit;
  record.operation = Name(unit.operation);
  if (unit.operation == Operation::kUpdate || unit.operation == Operation::kVerify) {
    record.image_sha256 = unit.file_sha256;
  } else if (unit.operation == Operation::kSettingsLoad ||
             unit.operation == Operation::kSettingsSave) {
    // The same file_sha256 is a settings digest here; an operation outside these branches leaves
    // both digests empty.
    record.settings_sha256 = unit.file_sha256;
  } else if (unit.operation == Operation::kStation) {
    record.image_sha256 = unit.file_sha256;
    record.settings_sha256 = unit.settings_sha256;
  }
  record.slot = unit.slot;
  // With no port known before, as for {"", "1-2.3"}, the one seen after is taken: "1-2.3".
  record.port = unit.before.port.empty() ? unit.after.port : unit.before.port;
  record.package_version = unit.package_version;
  record.package_key_id = unit.package_key_id;
  record.payload_sha256 = unit.payload_sha256;
  record.downgraded_from = unit.downgraded_from;
  record.before = FirmwareOf(unit.before);
  record.after = FirmwareOf(unit.after);
  record.ok = unit.ok;
  record.error = unit.error;
  record.ms = unit.ms;
  return record;
}

}  // namespace kv318::cli
