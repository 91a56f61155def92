#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/commands.h"
#include "cli/unit_ref.h"

namespace kv318::cli {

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
  int jobs = 0;                      // --jobs: units worked on at once; 0: all of them
  std::vector<std::string> reports;  // --report FILE (repeatable): .json, .csv or .xml (JUnit)
  std::string log_dir;               // --log-dir DIR: DIR/<unit>.log
  std::string metrics;               // --metrics FILE: Prometheus text
  // station: the settings file loaded into every unit after the image (none when empty), how many
  // units end the run (0: no end but a signal), and whether a unit whose flash already holds the
  // image is left as it is.
  std::string settings_file;
  // station and list: the slots file (docs/cli.md), naming the ports units are plugged into.
  std::string slots_file;
  // slots learn: FILE (in `file`) is written afresh even when it exists.
  bool force = false;
  int count = 0;
  bool skip_current = false;
  // The unit history (docs/cli.md): where the records say they were made, the shared server, and
  // --no-history for a command that records nothing.
  std::string station;   // --station NAME; empty: the host name
  std::string database;  // --database URL, else KV318_DATABASE; empty: the local store only
  bool history = true;   // --no-history: this command records nothing
  std::optional<std::int64_t> since_ms;  // history --since, UTC ms since 1970
  // history --slot: the records of units in these slots; empty: every slot
  std::vector<std::string> history_slots;
  // Firmware packages (docs/firmware-package.md). update, verify, station and package inspect:
  // trusted public keys beside those of the folder; update, verify and station: refuse a raw
  // image; update and station: flash a unit whose application is newer than the package.
  std::vector<std::string> trusted_keys;  // --trusted-key FILE (repeatable)
  bool require_signed = false;            // --require-signed
  bool allow_downgrade = false;           // --allow-downgrade
  // package create: IMAGE in `file`, the version the application reports, the lowest bootloader,
  // the release notes' file, the secret key and the package written. package keygen: NAME in
  // `file`.
  int package_version = -1;
  int min_bootloader = 0;
  std::string notes_file;
  std::string secret_key;
  std::string output;
};

struct [[nodiscard]] ParseOutcome {
  std::optional<CliOptions> options;  // none: print `output`, exit with `exit_code`
  std::string output;                 // help or version text (stdout), or the error (stderr)
  int exit_code = 0;                  // 0 after --help/--version, 2 for a usage error
};

// Parses argv (argv[0] is the program). Values are checked here: a --unit that names no unit, a
// set value outside 0..255, a negative wait, a database URL that cannot be used are usage errors
// (exit status 2) and nothing runs. `database_env` is KV318_DATABASE, taken when --database is
// not given (null or empty: none).
[[nodiscard]] ParseOutcome ParseCommandLine(const std::vector<std::string>& argv,
                                            const char* database_env = nullptr);

// --since: an ISO 8601 date (its midnight) or date and time, in local time unless it carries a
// zone (Z, +02:00). None for anything else.
[[nodiscard]] std::optional<std::int64_t> ParseSince(const std::string& text);

// The station's name in the history and the metrics: --station, else the host name.
[[nodiscard]] std::string StationName(const CliOptions& options);

}  // namespace kv318::cli
