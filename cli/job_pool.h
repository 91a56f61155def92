#pragma once

#include <QObject>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/reporter.h"
#include "cli/unit_directory.h"
#include "cli/unit_job.h"
#include "link/clock.h"
#include "link/log_sink.h"

namespace kv318::cli {

// The lines the windows would log for a unit, each with its time, for the unit's own log.
class UnitLog final : public LogSink {
 public:
  UnitLog() : LogSink(false) {}
  std::vector<std::string> lines;

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;
};

// What one unit's job left behind, handed to the main thread when it ends.
struct JobResult {
  UnitJob job;  // as it was started: the unit as found
  UnitOutcome outcome;
  std::int64_t ms = 0;             // how long it took, by the worker's clock
  std::vector<std::string> lines;  // the unit's log, each line with its time
};

// The units' jobs, each on a thread of its own, so many at once and the rest waiting their turn.
// Lives on the main thread: jobs are added, and their results and progress delivered, there. It
// only schedules: what a result means for the unit's record is its caller's.
class JobPool final : public QObject {
 public:
  // `at_once`: jobs run at the same time; 0: no limit. `worker_clock` makes each job's clock on
  // its own thread.
  JobPool(UnitDirectory& directory, std::function<std::unique_ptr<Clock>()> worker_clock,
          Reporter& reporter, int at_once);
  // Stops what still runs (between exchanges) and waits for it.
  ~JobPool() override;

  // Starts the job now, or once one that runs has ended.
  void Add(const UnitJob& job);
  int running() const { return running_; }
  int waiting() const { return int(waiting_.size()); }
  bool Idle() const { return running_ == 0 && waiting_.empty(); }

  // Jobs that wait are taken out of the queue, in their order, and handed back (their units are
  // their caller's to end); those that run go on.
  [[nodiscard]] std::vector<UnitJob> DropWaiting();
  // The waiting job of this unit (by UnitKey), taken out of the queue; none when it has none
  // waiting.
  [[nodiscard]] std::optional<UnitJob> TakeWaiting(const std::string& unit);
  // Jobs that wait are dropped; those that run stop between two exchanges.
  void Stop();
  bool stopped() const { return stop_; }

  // On the main thread: a job begins on its thread (before its first exchange), a job ended.
  std::function<void(const UnitJob&)> started;
  std::function<void(const JobResult&)> ended;

 private:
  void Launch(const UnitJob& job);
  void Work(const UnitJob& job);

  UnitDirectory& directory_;
  std::function<std::unique_ptr<Clock>()> worker_clock_;
  Reporter& reporter_;
  int at_once_;
  std::atomic<bool> stop_{false};
  std::deque<UnitJob> waiting_;
  int running_ = 0;
  std::vector<std::unique_ptr<QThread>> threads_;
};

}  // namespace kv318::cli
