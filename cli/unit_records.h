#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/job_pool.h"
#include "cli/output_writer.h"
#include "cli/records.h"
#include "cli/run_inputs.h"
#include "cli/runner.h"
#include "cli/unit_directory.h"

namespace kv318::cli {

// The one place a unit's record is made, on the main thread: its history record begun as its job
// starts; and as its result arrives, the record built (the unit before and after, the outcome,
// the run's files), the result told, the history record finished and the unit's own log
// appended; its report entries added. Writes the reports and the metrics.
class UnitRecords {
 public:
  UnitRecords(Operation operation, std::shared_ptr<const RunInputs> inputs,
              const CliOptions& options, RunContext& context);

  // A unit's job begins (before its first exchange).
  void Begin(const UnitJob& job);
  // A unit's job ended; `stopped`: a stop of the whole run cut it short. Returns its record (valid
  // until the next unit's end).
  const UnitRecord& Finish(const JobResult& result, bool stopped);

  [[nodiscard]] int count() const { return count_; }
  [[nodiscard]] int passed() const { return passed_; }
  [[nodiscard]] int failed() const { return count_ - passed_; }

  // The report and the metrics, as they stand, queued to the output writer's thread; false when
  // a write failed so far, or the history could not be written on this machine (each said once).
  [[nodiscard]] bool WriteOutputs();
  // Waits for every queued write (reports, metrics, units' logs); false when one failed.
  [[nodiscard]] bool FinishOutputs();

 private:
  void TellFailures();
  // The metrics as they stand, queued to the output writer's thread.
  void SaveMetrics();

  Operation operation_;
  std::shared_ptr<const RunInputs> inputs_;
  const CliOptions& options_;
  RunContext& context_;
  Reporter& reporter_;
  std::chrono::milliseconds run_start_;
  // A run keeps no unit's record once it is told, reported and recorded: the reports grow in
  // their spools, on disk, so that a station's memory stays flat over a shift.
  std::vector<std::unique_ptr<ReportSpool>> reports_;
  LineMetrics metrics_;
  int at_work_ = 0;  // units begun and not yet ended
  UnitRecord last_;
  int count_ = 0;
  int passed_ = 0;
  std::map<std::string, std::string> history_ids_;  // the running units' records, by unit name
  bool history_error_told_ = false;
  bool outputs_failed_ = false;
  // Last, so that it is gone (its queue written) before the records it writes from.
  OutputWriter writer_;
};

// The way out for a node this user may not open (nothing for any other node).
void TellAccessHint(Reporter& reporter, const UnitDirectory::Entry& entry);

}  // namespace kv318::cli
