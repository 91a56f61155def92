// A record's where and what, as the station fills it for a signed package: a unit in slot A3,
// flashed with package 7 over its newer version 9.
#pragma once

#include <string>

#include "cli/history_record.h"

namespace kv318::cli::testing {

// Slot A3 on `port`; package 7 signed with key 0123456789abcdef, its payload's SHA-256 all 'e';
// the unit had version 9 (flashed with --allow-downgrade).
inline void InSlotFromPackage(HistoryRecord& record, const std::string& port = "1-2.3") {
  record.slot = "A3";
  record.port = port;
  record.package_version = 7;
  record.package_key_id = "0123456789abcdef";
  record.payload_sha256 = std::string(64, 'e');
  record.downgraded_from = 9;
}

}  // namespace kv318::cli::testing
