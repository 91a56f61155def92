#pragma once

#include <QByteArray>
#include <string>

#include "cli/history_record.h"

// What `kv318ctl history` prints of a record.
namespace kv318::cli {

// One line of `history --json` (no line end): the members of a result event and the record's own.
[[nodiscard]] QByteArray HistoryEvent(const HistoryRecord& record);
// One line of `history` for a person, times in local time (no line end).
[[nodiscard]] std::string HistoryLine(const HistoryRecord& record);

}  // namespace kv318::cli
