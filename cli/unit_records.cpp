/*
 * Turns each unit's job into one record and passes it on. Begin opens a history record under the
 * unit's name; Finish builds the full record, counts it and hands it to the metrics, the reporter,
 * the history, the reports and the unit's log. File writes are queued to writer_, so a failed one
 * surfaces only when TellFailures collects it. WriteOutputs queues the reports and metrics as they
 * stand, and FinishOutputs waits for the queue before giving the final verdict. With a history,
 * Begin must precede Finish for a unit, because Finish closes the record whose id Begin stored.
 */
#include "cli/unit_records.h"

#include <QDateTime>
#include <algorithm>

#include "cli/history.h"
#include "link/access_hint.h"
#include "link/file_name.h"

namespace kv318::cli {

namespace {

// Seconds since the epoch, to the millisecond.
double Now() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

}  // namespace

// Options and context are kept by reference and must outlive this object. The clock reading taken
// here makes run times count from construction, not from the clock's own start.
UnitRecords::UnitRecords(Operation operation, std::shared_ptr<const RunInputs> inputs,
                         const CliOptions& options, RunContext& context)
    : operation_(operation),
      inputs_(std::move(inputs)),
      options_(options),
      context_(context),
      reporter_(*context.reporter),
      run_start_(context.main_clock->Elapsed()),
      metrics_(operation, StationName(options), Now()) {
  for (const std::string& report : options_.reports) {
    // The form is dereferenced without a test, so each report name must have a recognised form by
    // the time it gets here.
    reports_.push_back(std::make_unique<ReportSpool>(
        FileNameFromBytes(QByteArray::fromStdString(report)), *ReportFormOf(report), operation_));
  }
  // A station's page shows it from its start, before its first unit.
  if (operation_ == Operation::kStation) SaveMetrics();
}

void UnitRecords::Begin(const UnitJob& job) {
  ++at_work_;
  // A station's units at work are on its page as they begin, not only when the next one ends.
  if (operation_ == Operation::kStation) SaveMetrics();
  if (context_.history == nullptr) return;
  UnitRecord begun;
  begun.unit = UnitName(job.unit.info);
  begun.operation = operation_;
  if (const auto file = inputs_->RecordFile()) begun.file_sha256 = file->sha256;
  if (const auto settings = inputs_->RecordSettings()) begun.settings_sha256 = settings->sha256;
  begun.before = job.unit.info;
  begun.slot = SlotOf(job.unit.info);
  if (inputs_->package) {
    begun.package_version = inputs_->package->version;
    begun.package_key_id = inputs_->package->key_id;
    begun.payload_sha256 = inputs_->package->payload_sha256;
  }
  // Keyed by name, so a unit may have only one job open at a time: a second Begin would replace
  // the first id.
  history_ids_[begun.unit] = context_.history->Begin(HistoryRecordOf(begun));
}

const UnitRecord& UnitRecords::Finish(const JobResult& result, bool stopped) {
  // Starts from an empty record so that no optional field, such as a package version, carries over
  // from the previous unit.
  last_ = UnitRecord{};
  UnitRecord& record = last_;
  ++count_;
  record.unit = UnitName(result.job.unit.info);
  record.operation = operation_;
  record.ok = result.outcome.ok;
  record.error = result.outcome.error;
  record.ms = result.ms;
  if (const auto file = inputs_->RecordFile()) {
    record.file_sha256 = file->sha256;
    record.file_size = file->size;
  }
  if (const auto settings = inputs_->RecordSettings()) {
    record.settings_sha256 = settings->sha256;
    record.settings_size = settings->size;
  }
  record.before = result.job.unit.info;
  record.slot = SlotOf(result.job.unit.info);
  record.after = result.outcome.after;
  record.update_skipped = result.outcome.update_skipped;
  if (inputs_->package) {
    record.package_version = inputs_->package->version;
    record.package_key_id = inputs_->package->key_id;
    record.payload_sha256 = inputs_->package->payload_sha256;
  }
  record.downgraded_from = result.outcome.downgraded_from;
  passed_ += record.ok ? 1 : 0;
  // Held at zero, so an end without a matching Begin cannot make the count negative. The new count
  // reaches the metrics file at the next SaveMetrics.
  at_work_ = std::max(0, at_work_ - 1);
  metrics_.Add(record, Now());

  // What every unit's end brings: its result for the user, its history record finished (as
  // interrupted when a stop or the unit's loss cut it short), and its own log.
  std::optional<PackageFields> package;
  if (record.package_version) {
    package = PackageFields{*record.package_version, record.package_key_id, record.payload_sha256,
                            record.downgraded_from};
  }
  // A station's lines and unit logs name the unit's slot (or port) first; other commands name
  // units alone, as they are chosen.
  const std::string slot = operation_ == Operation::kStation ? record.slot : std::string();
  reporter_.Result(record.unit, record.operation, record.ok, record.error, record.ms, package,
                   slot);
  if (context_.history != nullptr) {
    HistoryRecord ended = HistoryRecordOf(record);
    // Stopped by a signal, or the unit pulled out in the middle: the operation was cut short.
    if (!record.ok && (stopped || result.outcome.lost)) {
      ended.state = HistoryState::kInterrupted;
    }
    context_.history->Finish(history_ids_[record.unit], ended);
    // Dropping the id keeps the map to units still at work.
    history_ids_.erase(record.unit);
  }
  if (!record.ok && !result.outcome.left.empty()) {
    reporter_.Error((slot.empty() ? "" : slot + " ") + record.unit + ": " + result.outcome.left);
  }
  for (const auto& report : reports_) {
    std::string error;
    if (!report->Add(record, error)) {
      // One report's failure marks the whole run as failed, but the remaining reports still get
      // their entry.
      reporter_.Error(error);
      outputs_failed_ = true;
    }
  }
  if (!options_.log_dir.empty()) {
    // Everything is captured by value because the task runs later on the writer's thread, when
    // last_ may already describe another unit. Being minor, a failure here is told but does not
    // fail the run.
    writer_.Do([dir = FileNameFromBytes(QByteArray::fromStdString(options_.log_dir)),
                unit = record.unit, lines = result.lines,
                slot](std::string& error) { return AppendUnitLog(dir, unit, lines, error, slot); },
               /*minor=*/true);
  }
  return record;
}

bool UnitRecords::WriteOutputs() {
  if (context_.history != nullptr && !context_.history->LocalError().empty()) {
    if (!history_error_told_) reporter_.Error("history: " + context_.history->LocalError());
    history_error_told_ = true;
    // Set on each call, though the message is told once. Nothing resets the flag, so one failure
    // decides the result for good.
    outputs_failed_ = true;
  }
  // No content is passed, since the entries are in the report's spool; its own Saver does the
  // writing.
  for (const auto& report : reports_) writer_.Save(report->path(), {}, report->Saver());
  SaveMetrics();
  // Catches only the failures known by now; writes still in the queue are told by a later call or
  // by FinishOutputs.
  TellFailures();
  return !outputs_failed_;
}

void UnitRecords::SaveMetrics() {
  if (options_.metrics.empty()) return;
  // Milliseconds to seconds: 2500 ms becomes 2.5.
  const double run_seconds = double((context_.main_clock->Elapsed() - run_start_).count()) / 1000.0;
  metrics_.set_at_work(at_work_);
  // The text is made here, before queuing, so later changes to the metrics cannot alter this
  // snapshot.
  writer_.Save(FileNameFromBytes(QByteArray::fromStdString(options_.metrics)),
               metrics_.Text(run_seconds, Now()), &SaveOutputFile);
}

bool UnitRecords::FinishOutputs() {
  // The flush must come first, or failures of writes still queued would be missed.
  writer_.Flush();
  TellFailures();
  return !outputs_failed_;
}

void UnitRecords::TellFailures() {
  for (const OutputWriter::Failure& failure : writer_.TakeFailures()) {
    reporter_.Error(failure.error);
    if (!failure.minor) outputs_failed_ = true;
  }
}

void TellAccessHint(Reporter& reporter, const UnitDirectory::Entry& entry) {
  if (!entry.access_denied) return;
  reporter.Error("no access to " + entry.info.path + ": install the udev rule " + kUdevRuleName +
                 " (it gives the user at the desktop access, and the group plugdev: add "
                 "users of scripts and services to that group); see the README");
}

}  // namespace kv318::cli
