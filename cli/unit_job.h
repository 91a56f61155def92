#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "cli/events.h"
#include "cli/unit_directory.h"
#include "configurator/settings_layout.h"
#include "link/clock.h"
#include "link/log_sink.h"
#include "updater/firmware_image.h"

namespace kv318::cli {

// One operation on one unit, as a worker thread runs it: strictly one exchange after another,
// alone on the unit's device.
struct UnitJob {
  Operation operation = Operation::kUpdate;
  UnitDirectory::Entry unit;
  const updater::FirmwareImage* image = nullptr;  // update and verify
  bool start_application = true;  // update, verify: start the application at the end
  bool wait_return = true;        // restart, start: wait for the unit to come back
  int retries = 2;                // update: runs of the whole sequence after a failed one
  bool skip_current = false;      // station: no update when the flash already holds the image
  std::chrono::milliseconds replug_timeout{10000};
  QString settings_file;  // settings save and load; station: none when empty
  bool read_back = true;  // settings load: read every value of the file back
  // set: the values to write; settings load: the values the file holds, to read back. By their
  // entries in the settings layout.
  std::vector<std::pair<const configurator::SettingEntry*, int>> values;
};

struct UnitOutcome {
  bool ok = false;
  std::string error;  // English, one line, when not ok
  bool interrupted = false;
  bool update_skipped = false;  // station: the flash already held the image
  bool lost = false;            // the unit stopped answering in the middle (pulled out, or hung)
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

}  // namespace kv318::cli
