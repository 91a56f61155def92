#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/options.h"
#include "cli/reporter.h"
#include "link/clock.h"
#include "link/hid_device_controller.h"
#include "link/termination_signals.h"

namespace kv318::cli {

class History;

// What a command runs with. main() passes the real controller and clocks; tests pass in-process
// boards and fake clocks.
struct RunContext {
  HidDeviceController* controller = nullptr;
  Clock* main_clock = nullptr;  // the identify exchanges' waits, on the main thread
  // Makes the clock of one worker, on the worker's own thread.
  std::function<std::unique_ptr<Clock>()> worker_clock;
  std::string expected_vendor;
  Reporter* reporter = nullptr;
  // SIGINT and SIGTERM, heard on the main thread's event loop: units stop between exchanges and
  // the command ends with 130; in the station a first one lets the units at work finish, a second
  // stops them. None: nothing stops a command.
  TerminationSignals* termination = nullptr;
  // The unit history: every unit's operation is begun there as its worker starts and finished
  // as its result arrives. None: nothing is recorded.
  History* history = nullptr;
};

// Runs the parsed command to its end, on the thread of the controller, whose event loop it keeps
// running. Returns the exit status.
[[nodiscard]] int RunCommand(const CliOptions& options, RunContext& context);

}  // namespace kv318::cli
