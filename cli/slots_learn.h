#pragma once

#include <string>

#include "cli/reporter.h"
#include "link/hid_device_controller.h"
#include "link/termination_signals.h"

namespace kv318::cli {

// What `slots learn` works with: the units' arrivals, the operator's answers and where it asks.
struct SlotsLearnContext {
  HidDeviceController* controller = nullptr;
  std::string expected_vendor;
  // The operator's answers, one a line, read as they come (a terminal, a pipe or a file).
  int input_fd = 0;
  // The questions and what was learnt: standard error, so that they are read in a pipe too.
  Reporter::Writer prompt;
  Reporter* reporter = nullptr;  // errors
  TerminationSignals* termination = nullptr;
};

// kv318ctl slots learn FILE: asks for a slot's name (offering the next of A1, A2, ...), says
// "plug a unit into A1…", and notes the port the next unit of ours arrives on: a unit present
// when learning starts does not count, nor does one on a port learnt already (said, and the wait
// goes on). No unit is opened. FILE is written whole after every slot learnt, so that a stop
// (Ctrl-C: exit status 130) keeps what was learnt; an empty answer or the end of the input ends
// it. An existing FILE is refused unless `force`. Returns the exit status.
[[nodiscard]] int RunSlotsLearn(const std::string& file, bool force, SlotsLearnContext& context);

// The name offered after `last` (none yet: "A1"): its trailing number one up ("A9" -> "A10"),
// else `last` with "2" added.
[[nodiscard]] std::string NextSlotName(const std::string& last);

}  // namespace kv318::cli
