#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/events.h"
#include "cli/unit.h"

namespace kv318::cli {

// What a command did to one unit, for the report, the metrics and the unit's log.
struct UnitRecord {
  std::string unit;  // the unit's name, as in the events
  Operation operation = Operation::kUpdate;
  bool ok = false;
  std::string error;
  std::int64_t ms = 0;
  std::string file_sha256;  // of the image or settings file; empty when the command has none
  std::int64_t file_size = -1;
  std::string settings_sha256;  // station: of the settings file loaded after the image
  std::int64_t settings_size = -1;
  bool update_skipped = false;  // station: the flash already held the image
  UnitInfo before;              // the unit as found
  UnitInfo after;               // the unit as last identified
};

// The SHA-256 (lower-case hex) and size of a file; none when it cannot be read.
struct FileDigest {
  std::string sha256;
  std::int64_t size = -1;
};
[[nodiscard]] std::optional<FileDigest> DigestFile(const QString& path);

// The report's form, from the file name's ending: .json, .csv, or .xml for JUnit; none for
// another ending.
enum class ReportForm { kJson, kCsv, kJunit };
[[nodiscard]] std::optional<ReportForm> ReportFormOf(const std::string& file_name);

// The report of every unit, written atomically in the form its name asks for: what replaces the
// file is whole or absent. False with `error` set when it cannot be written.
[[nodiscard]] bool WriteReport(const QString& path, ReportForm form, Operation operation,
                               const std::vector<UnitRecord>& records, std::string& error);
// The report's text (for tests and WriteReport).
std::string ReportText(ReportForm form, Operation operation,
                       const std::vector<UnitRecord>& records);

// The totals in Prometheus text format, for node_exporter's textfile collector; written
// atomically, as the collector may read it at any time.
std::string MetricsText(Operation operation, const std::vector<UnitRecord>& records,
                        double run_seconds, std::int64_t unix_time);
[[nodiscard]] bool WriteMetrics(const QString& path, const std::string& text, std::string& error);
// Saves `text` whole at `path`, synced, by rename: never through a link planted at the name
// (refused), and with the caller's umask, never the mode of a file left there.
[[nodiscard]] bool SaveOutputFile(const QString& path, const std::string& text, std::string& error);

// One line of a unit's own log: the local time with milliseconds, then the text.
std::string LogLine(std::chrono::system_clock::time_point at, const std::string& text);
// Makes the folder at `path` (bytes, as the system names it) and those above it that are missing;
// false when one cannot be made or is no folder.
[[nodiscard]] bool MakeFolders(const QByteArray& path);
// Appends lines to DIR/<unit>.log (made when missing; the folder too).
[[nodiscard]] bool AppendUnitLog(const QString& dir, const std::string& unit,
                                 const std::vector<std::string>& lines, std::string& error);

}  // namespace kv318::cli
