#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/events.h"
#include "cli/options.h"
#include "cli/run_inputs.h"
#include "cli/unit_directory.h"
#include "link/clock.h"
#include "link/log_sink.h"
#include "updater/firmware_image.h"

namespace kv318::cli {

// One operation on one unit, as a worker thread runs it: strictly one exchange after another,
// alone on the unit's device.
struct UnitJob {
  Operation operation = Operation::kUpdate;
  UnitDirectory::Entry unit;
  // What the run read at its start, the same for every unit: the settings file and its values,
  // the file to save, the values to set.
  std::shared_ptr<const RunInputs> inputs;
  const updater::FirmwareImage* image = nullptr;  // update, verify, station: the inputs' image
  bool start_application = true;  // update, verify: start the application at the end
  bool wait_return = true;        // restart, start: wait for the unit to come back
  int retries = 2;                // update: runs of the whole sequence after a failed one
  bool skip_current = false;      // station: no update when the flash already holds the image
  bool allow_downgrade = false;   // update, station: flash a unit newer than the package
  std::chrono::milliseconds replug_timeout{10000};
  bool read_back = true;  // settings load: read every value of the file back
};

struct [[nodiscard]] UnitOutcome {
  bool ok = false;
  std::string error;  // English, one line, when not ok
  bool interrupted = false;
  bool update_skipped = false;  // station: the flash already held the image
  // A package flashed over a newer application (--allow-downgrade): the version the unit ran.
  std::optional<int> downgraded_from;
  bool lost = false;  // the unit stopped answering in the middle (pulled out, or hung)
  // After an interruption or a failure: what state the unit is left in, for the user.
  std::string left;
  // The unit as last identified: after a restart or an update, the firmware it came back with.
  UnitInfo after;
};

// Runs the job on the calling thread. `clock` takes the protocol's waits; `log` gets the lines the
// windows would log; `progress` hears each phase and its percent; `stop`, once set, lets no
// further exchange begin (the one running ends first). The unit's return after a restart is
// awaited in `directory`.
UnitOutcome RunUnitJob(const UnitJob& job, UnitDirectory& directory, Clock& clock, LogSink& log,
                       const std::function<void(Phase, int)>& progress,
                       const std::atomic<bool>& stop);

// The job of `operation` on `unit`, with the run's inputs and the options of the command line.
[[nodiscard]] UnitJob MakeUnitJob(const CliOptions& options,
                                  const std::shared_ptr<const RunInputs>& inputs,
                                  Operation operation, const UnitDirectory::Entry& unit);

}  // namespace kv318::cli
