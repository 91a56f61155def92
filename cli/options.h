#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/unit_ref.h"

namespace kv318::cli {

enum class Command {
  kList,
  kInfo,
  kUpdate,
  kVerify,
  kSettingsSave,
  kSettingsLoad,
  kGet,
  kSet,
  kRestart,
  kStart,
  kStation,
};

// kv318ctl's command line, parsed.
struct CliOptions {
  Command command = Command::kList;
  std::vector<UnitRef> units;  // --unit; empty: see SelectUnits
  bool all = false;
  double wait_seconds = 0;             // --wait: how long to wait for the units to appear
  double replug_timeout_seconds = 10;  // --replug-timeout
  int retries = 2;
  bool start = true;   // --no-start leaves an updated or verified unit in its bootloader
  bool wait = true;    // --no-wait: restart and start do not wait for the unit to come back
  bool verify = true;  // --no-verify: settings load does not read the values back
  bool json = false;
  bool quiet = false;
  bool verbose = false;
  std::string file;                                      // IMAGE or settings FILE
  std::vector<std::string> keys;                         // get
  std::vector<std::pair<std::string, int>> assignments;  // set KEY=VALUE, as typed
  int jobs = 0;         // --jobs: units worked on at once; 0: all of them
  std::string report;   // --report FILE: .json, .csv or .xml (JUnit)
  std::string log_dir;  // --log-dir DIR: DIR/<unit>.log
  std::string metrics;  // --metrics FILE: Prometheus text
  // station: the settings file loaded into every unit after the image (none when empty), how many
  // units end the run (0: no end but a signal), and whether a unit whose flash already holds the
  // image is left as it is.
  std::string settings_file;
  int count = 0;
  bool skip_current = false;
};

struct ParseOutcome {
  std::optional<CliOptions> options;  // none: print `output`, exit with `exit_code`
  std::string output;                 // help or version text (stdout), or the error (stderr)
  int exit_code = 0;                  // 0 after --help/--version, 2 for a usage error
};

// Parses argv (argv[0] is the program). Values are checked here: a --unit that names no unit, a
// set value outside 0..255, a negative wait are usage errors (exit status 2) and nothing runs.
ParseOutcome ParseCommandLine(const std::vector<std::string>& argv);

// Whether a command acts on several units at once (and so takes --all).
bool ActsOnSeveral(Command command);

}  // namespace kv318::cli
