#pragma once

#include <QEventLoop>
#include <QTimer>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "cli/job_pool.h"
#include "cli/options.h"
#include "cli/run_inputs.h"
#include "cli/runner.h"
#include "cli/unit_directory.h"
#include "cli/unit_records.h"

namespace kv318::cli {

// The station: every unit that is plugged in, in either firmware, gets the image and the settings
// file, once per plug: a unit is taken again only after it has left the bus. Ends after --count
// units, or at a signal: the first lets the units at work finish, a second stops them between two
// exchanges. Every unit taken ends with a result, a report row and a history record: one that
// waits for a job slot when the station is stopped ends as failed, "not started". The report and
// the metrics are written after every unit, so that a station that dies keeps what it did. Lives on
// the main thread; everything it does comes from its event loop: the directory's changes, the jobs'
// ends, the signals.
class Station {
 public:
  Station(const CliOptions& options, RunContext& context, UnitDirectory& directory,
          std::shared_ptr<const RunInputs> inputs);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Runs until the station ends; returns the exit status.
  [[nodiscard]] int Run();

 private:
  // Takes every unit present that is a new plug, as far as the count and a stop let it.
  void Look();
  void HearSignal();
  // `stopped`: a stop of the station cut the unit's operation short, or kept it from starting.
  void Ended(const JobResult& result, bool stopped);
  // A unit taken that never got a job slot ends as failed with `error`, recorded as interrupted
  // or not like any other.
  void EndUnstarted(UnitJob job, const std::string& error, bool stopped);
  void Counts();
  // Says once that the history's server went away, or came back (its records sent).
  void TellServerChange();
  // No unit is to be taken any more.
  bool Closed() const { return draining_ || (options_.count > 0 && taken_ >= options_.count); }
  bool Over() const { return Closed() && pool_.Idle(); }

  const CliOptions& options_;
  RunContext& context_;
  Reporter& reporter_;
  UnitDirectory& directory_;
  std::shared_ptr<const RunInputs> inputs_;
  UnitRecords records_;
  QEventLoop loop_;
  JobPool pool_;
  std::set<std::string> busy_;  // units at work, by UnitKey
  std::set<std::string> done_;  // units done with and still on the bus
  // Units that share a unique number and that no port tells apart, as told to the operator (the
  // number and the ports): each such set is told once while it lasts, and none of them is taken.
  std::set<std::string> told_twins_;
  // Units on ports that are no slot, as told to the operator: each plug is told once.
  std::set<HidDevicePtr> told_outside_;
  // Nodes that could not be opened or asked, by path, each with the time it must stay. A unit in
  // the middle of a restart may come and go before it can be opened: such a node is taken (and
  // fails, telling why) only once its timer has run out, so that the comings and goings of a unit
  // at work are never counted as units of their own.
  std::map<std::string, std::unique_ptr<QTimer>> unanswered_;
  int taken_ = 0;
  bool draining_ = false;
  bool outputs_ok_ = true;
  // A station runs for hours: records that wait for the shared history's server are sent once
  // it is back, not only at the next command.
  QTimer resend_;
};

}  // namespace kv318::cli
