#pragma once

#include <QByteArray>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/events.h"
#include "cli/unit.h"

namespace kv318::cli {

// What a command did to one unit, for the report, the metrics and the unit's log.
struct UnitRecord {
  std::string unit;  // the unit's name, as in the events
  // Where the unit was plugged in: the name its station's slots file gives that port, else the
  // port itself; empty when the backend cannot tell.
  std::string slot;
  Operation operation = Operation::kUpdate;
  bool ok = false;
  std::string error;
  std::int64_t ms = 0;
  std::string file_sha256;  // of the image or settings file; empty when the command has none
  std::int64_t file_size = -1;
  std::string settings_sha256;  // station: of the settings file loaded after the image
  std::int64_t settings_size = -1;
  bool update_skipped = false;  // station: the flash already held the image
  // The firmware package flashed or compared (none for a raw image): the version it carries, its
  // signing key's id and its payload's SHA-256; file_sha256 is then the package file's.
  std::optional<int> package_version;
  std::string package_key_id;
  std::string payload_sha256;
  std::optional<int> downgraded_from;  // flashed over this newer version (--allow-downgrade)
  UnitInfo before;                     // the unit as found
  UnitInfo after;                      // the unit as last identified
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

// A report that grows by one unit at a time, for runs of any length (a station's shift): each
// unit's entry is rendered once, as the unit ends, into a spool file beside the report (unnamed,
// gone with the process), so that the memory a run holds does not grow with its units; what stays
// in memory per unit name is its count of plugs, for the JUnit case names (an .xml report only).
// Each save writes the head with the totals, the spooled entries and the tail into a new file that
// replaces the report as SaveOutputFile does. Used on one thread; the saves it makes may run on
// another.
class ReportSpool {
 public:
  ReportSpool(const QString& path, ReportForm form, Operation operation);
  ~ReportSpool();
  ReportSpool(const ReportSpool&) = delete;
  ReportSpool& operator=(const ReportSpool&) = delete;

  // The unit's entry, added; false with `error` when the spool cannot be written.
  [[nodiscard]] bool Add(const UnitRecord& record, std::string& error);
  // A save of the report as it stands now, whatever is added while it runs, for OutputWriter::Save
  // (its text is not used): it writes the report whole at the path it is given, or fails.
  [[nodiscard]] std::function<bool(const QString&, const std::string&, std::string&)> Saver() const;
  [[nodiscard]] const QString& path() const { return path_; }

 private:
  struct File;
  QString path_;
  ReportForm form_;
  Operation operation_;
  std::shared_ptr<File> file_;
  std::int64_t length_ = 0;
  std::int64_t units_ = 0;
  std::int64_t failed_ = 0;
  std::int64_t ms_ = 0;
  std::map<std::string, int> plugs_;
};

// A command's figures since it started, in Prometheus text format for node_exporter's textfile
// collector: units per slot and outcome, each slot's last result and when it came, the units on
// their first try in this run, the units at work, the run's start and length; every series
// labelled with the station and the operation. Written after every unit of a station that runs
// for hours: the text holds a few series per slot and never one per unit, and what is kept in
// memory is a tally per slot plus the unique numbers seen (four bytes each, to tell a unit's first
// try from a later one).
class LineMetrics {
 public:
  // `start`: the run's start, in seconds since the epoch.
  LineMetrics(Operation operation, std::string station, double start);

  // A unit ended at `at` (seconds since the epoch). It is on its first try unless a unit with its
  // unique number ended before in this run; a unit that was never identified has no number to
  // tell, and counts as a first try.
  void Add(const UnitRecord& record, double at);
  void set_at_work(int units) { at_work_ = units; }

  // The file's text at `now`, `run_seconds` after the start.
  [[nodiscard]] std::string Text(double run_seconds, double now) const;

 private:
  struct Slot {
    std::int64_t passed = 0;
    std::int64_t failed = 0;
    bool last_ok = false;
    double last_at = 0;
  };
  std::string labels_;  // station="…",operation="…"
  double start_;
  std::map<std::string, Slot> slots_;
  std::vector<std::uint32_t> seen_;  // sorted
  std::int64_t first_passed_ = 0;
  std::int64_t first_failed_ = 0;
  int at_work_ = 0;
};
// A label's value as the text format writes it between its quotes: backslash, double quote and
// line end escaped, bytes that are no UTF-8 replaced (the whole file would be refused for them).
std::string MetricsLabelValue(const std::string& value);
// The metrics file, written atomically: the collector may read it at any time.
[[nodiscard]] bool WriteMetrics(const QString& path, const std::string& text, std::string& error);
// Saves `text` whole at `path`, synced, by rename: never through a link planted at the name
// (refused), and with the caller's umask, never the mode of a file left there.
[[nodiscard]] bool SaveOutputFile(const QString& path, const std::string& text, std::string& error);
// The same, the file's content written to `fd` by `write` (false: the save fails).
[[nodiscard]] bool SaveOutputFileWith(const QString& path, const std::function<bool(int fd)>& write,
                                      std::string& error);

// One line of a unit's own log: the local time with milliseconds, then the text.
std::string LogLine(std::chrono::system_clock::time_point at, const std::string& text);
// Makes the folder at `path` (bytes, as the system names it) and those above it that are missing;
// false when one cannot be made or is no folder.
[[nodiscard]] bool MakeFolders(const QByteArray& path);
// Appends lines to DIR/<unit>.log, or DIR/<slot>-<unit>.log for a station's unit in its slot
// (A1-0x00000011.log, or 1-2.3-0x00000011.log named by its port), made when missing (the folder
// too).
[[nodiscard]] bool AppendUnitLog(const QString& dir, const std::string& unit,
                                 const std::vector<std::string>& lines, std::string& error,
                                 const std::string& slot = {});

}  // namespace kv318::cli
