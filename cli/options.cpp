/*
 * Turns the command line into a checked CliOptions, or into the text and exit code to end with.
 * ParseCommandLine declares the options with CLI11, bound to one options object and a few raw
 * texts. Parsing fills these, the path of subcommands is then mapped to a Command, and the checks
 * between options follow in order. The first check that fails returns a ParseOutcome without
 * options, so a caller has options only when all have passed. Numeric ranges are judged inside
 * CLI11's parse, while dates, assignments, the station name and the database URL are looked at
 * after it.
 */
#include "cli/options.h"

#include <CLI/CLI.hpp>
#include <QDate>
#include <QDateTime>
#include <QRegularExpression>
#include <QSysInfo>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "cli/exit_status.h"
#include "cli/history_url.h"
#include "cli/records.h"
#include "link/device_name.h"

namespace kv318::cli {

// The pattern settles the shape, and QDate or QDateTime then the calendar: 2025-02-30 has the
// right shape and still gives none. As an example, 2025-03-01T14:30:00+01:00 is 13:30 UTC, which
// comes out as 1740835800000.
std::optional<std::int64_t> ParseSince(const std::string& text) {
  const QString value = QString::fromStdString(text);
  // The forms taken, exactly: a date, or a date and a time to the minute, second or millisecond,
  // with T or a space between, and an optional zone.
  static const QRegularExpression form(
      R"(^\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?(Z|[+-]\d{2}:?\d{2})?)?$)");
  if (!form.match(value).hasMatch()) return std::nullopt;
  // Ten characters that match the pattern can only be a bare date: the shortest time, such as
  // T14:30, adds six more.
  if (value.size() == 10) {
    const QDate date = QDate::fromString(value, Qt::ISODate);
    if (!date.isValid()) return std::nullopt;
    // Where a clock change skips midnight, startOfDay gives the first moment that day has, so such
    // a date still yields a time.
    return date.startOfDay().toMSecsSinceEpoch();
  }
  QString iso = value;
  // Index 10 is where the pattern allows T or a space; writing T there hands the parser one form
  // for both.
  iso[10] = 'T';
  const QDateTime time = QDateTime::fromString(iso, Qt::ISODateWithMs);
  if (!time.isValid()) return std::nullopt;
  return time.toMSecsSinceEpoch();
}

namespace {

// A station's name: short enough for a line, UTF-8, and nothing a device's name could not hold
// either (C0 and C1 controls, DEL, line separators, bidirectional and other format characters,
// which would break or reorder the lines and records that carry it).
bool UsableStation(const std::string& name) {
  // The limit counts bytes, not characters: 50 letters of two bytes each already fill it. An empty
  // name is refused, so a typed --station "" is an error and does not mean the host name.
  if (name.empty() || name.size() > 100) return false;
  const QString text = QString::fromStdString(name);
  // Decoding puts U+FFFD in place of malformed bytes, so the text encoded again differs from the
  // name. A name that really holds U+FFFD comes back the same and goes on to the next test.
  if (text.toStdString() != name) return false;  // bytes that are no UTF-8
  return IsPresentableDeviceName(text);
}

// The range of every numeric option, stated in its help and checked before anything runs. A
// number outside it (nan, inf and numbers too large for their type included) is a usage error
// naming the option and its range: nothing converts a value the program cannot hold.
struct NumberRange {
  double least;
  double most;
  bool whole;        // a whole number (a count), else seconds with a fraction
  const char* what;  // "seconds", "units", ...
};
constexpr NumberRange kWaitRange{0, 31536000, false, "seconds"};  // a year
constexpr NumberRange kReplugRange{0.001, 3600, false, "seconds"};
constexpr NumberRange kRetriesRange{0, 100, true, "repeats"};
// Starts at 1 because 0 is the default of CliOptions::jobs and means all units. That is had by
// leaving the option out; a typed 0 is refused.
constexpr NumberRange kJobsRange{1, 1000, true, "units"};
// The top stays below 2147483647, the largest 32-bit int, so options.count can hold whatever
// passes. Its default 0, a run without an end, cannot be typed either.
constexpr NumberRange kCountRange{1, 1000000000, true, "units"};

std::string RangeText(const NumberRange& range) {
  const auto number = [](double value) {
    std::ostringstream text;
    // With the default precision of 6 the stream would print 31536000 as 3.1536e+07 and 1000000000
    // as 1e+09; 12 digits show both bounds in full.
    text.precision(12);
    text << value;
    return text.str();
  };
  return number(range.least) + " to " + number(range.most) + " " + range.what;
}

// Checks the text as typed, before CLI11 converts it: the whole text a number (decimal; a
// fraction and an exponent only for seconds), finite and within the range.
CLI::Validator InRange(const NumberRange& range) {
  // CLI11 takes an empty string from the check as accepted and any other string as the error to
  // show. The range is captured by value, so the validator does not depend on the caller's object
  // when parsing runs later.
  return CLI::Validator(
      [range](std::string& text) -> std::string {
        const std::string refused = text + ": must be " + RangeText(range);
        // An empty text must be refused here: strtod would convert nothing, leave end at begin +
        // 0, and so look like a whole text read as 0.
        if (text.empty() || text.size() > 64) return refused;
        const char* begin = text.c_str();
        char* end = nullptr;
        // strtod sets errno on a range error but does not clear it on success, so a value left by
        // an earlier call would refuse a good number. 1e999 sets ERANGE and is refused.
        errno = 0;
        const double value = std::strtod(begin, &end);
        // strtod stops at the first character it cannot use, so the end test refuses 5s. nan needs
        // a test of its own: each comparison with a bound is false for it, so the range test alone
        // would let it through.
        const bool numeric = end == begin + text.size() && errno == 0 && std::isfinite(value);
        // strtod takes "nan", "inf" and hexadecimal: only plain decimal is a number here.
        const bool plain =
            text.find_first_not_of(range.whole ? "+-0123456789" : "+-.0123456789eE") ==
            std::string::npos;
        // For --retries, 2.5 and 1e1 fail the plain test and 101 the range; for --wait, 2.5 and
        // 1e1 pass as 2.5 and 10 seconds. Leading blanks, which strtod skips, are in neither set
        // of characters and are refused too.
        if (!numeric || !plain || value < range.least || value > range.most) return refused;
        return {};
      },
      RangeText(range));
}

// KEY=VALUE with VALUE 0..255 (decimal, or hexadecimal after 0x).
std::optional<std::pair<std::string, int>> ParseAssignment(const std::string& text,
                                                           std::string& error) {
  // The first = splits the text, so in A=B=1 the value is B=1, which is then refused as no number.
  // An = at index 0 would leave no key. Whether the key exists is not looked at here.
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos || equals == 0) {
    error = "not KEY=VALUE: " + text;
    return std::nullopt;
  }
  const std::string key = text.substr(0, equals);
  const std::string value = text.substr(equals + 1);
  // Decimal, also with leading zeros ("010" is ten), or hexadecimal after 0x.
  const bool hex = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X');
  const std::string digits = hex ? value.substr(2) : value;
  long number = -1;
  // number stays -1 for anything but one to eight digits, so an empty value, a sign, 0x alone and
  // a longer text all end in the 0..255 error. The cap also keeps std::stol from throwing: eight
  // digits give at most 0xFFFFFFFF, which a 64-bit long holds.
  if (!digits.empty() && digits.size() <= 8 &&
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
          std::string::npos) {
    number = std::stol(digits, nullptr, hex ? 16 : 10);
  }
  // 0xFF gives 255 and passes, 0x100 gives 256 and is refused, as is the -1 left when nothing was
  // converted.
  if (number < 0 || number > 255) {
    error = "value of " + key + " must be 0..255: " + value;
    return std::nullopt;
  }
  return std::make_pair(key, int(number));
}

// A --no-... flag that clears `target`. Added as a callback, not as CLI11's negated flag, whose
// help text shows the value it sets ("--no-history{false}").
void NegatingFlag(CLI::App& app, const std::string& name, bool& target,
                  const std::string& description) {
  // The callback keeps target by reference and runs inside app.parse, so target must still be
  // alive then; the callers pass fields of ParseCommandLine's own options. The flag can only
  // clear, so such a field has to start out true.
  app.add_flag_callback(
      name, [&target] { target = false; }, description);
}

}  // namespace

ParseOutcome ParseCommandLine(const std::vector<std::string>& argv, const char* database_env) {
  ParseOutcome outcome;
  // CLI11 keeps references to this object and to the raw texts declared below, and writes through
  // them in app.parse. They must outlive that call, and options may be moved from only after it.
  CliOptions options;
  std::string unit_text;

  CLI::App app{"kv318ctl: KV318 units from the command line, for scripts and production lines",
               "kv318ctl"};
  app.set_version_flag("--version", std::string("kv318ctl ") + KV318_PROJECT_VERSION);
  // Exactly one subcommand per run. That is why several subcommands can share a field: IMAGE, FILE
  // and NAME are all bound to options.file, and only one of them is filled.
  app.require_subcommand(1);
  // Lets the program's own options follow the subcommand, as in kv318ctl list --json. Subcommands
  // take this setting over when they are added, so it has to come before the first add_subcommand.
  app.fallthrough();
  app.footer(
      "Exit status: 0 success, 1 failed on a unit, 2 usage, 3 no unit, 4 ambiguous selection, "
      "5 bad input file, 6 permission denied, 7 unit busy (in use by another program), 130 "
      "interrupted.\nEvery operation on a unit is "
      "recorded in the unit history (kv318ctl history).\nSee kv318ctl(1) and "
      "/usr/share/doc/kv318-tools/docs/cli.md.");
  app.add_option(
      "-u,--unit", unit_text,
      "unit(s) by unique number (0x1234ABCD or decimal) or device path, comma-separated");
  // Kept as raw text until the command is known, because some commands refuse --port outright,
  // whatever it holds.
  std::string port_text;
  app.add_option("-p,--port", port_text,
                 "unit(s) by the port they are plugged into, as list shows it (1-2.3), "
                 "comma-separated");
  app.add_flag("--all", options.all, "every unit present (commands acting on several units)");
  app.add_option("-w,--wait", options.wait_seconds, "seconds to wait for the units to appear")
      ->check(InRange(kWaitRange));
  app.add_flag("--json", options.json, "one JSON object per line on standard output");
  app.add_flag("-q,--quiet", options.quiet, "print only errors");
  app.add_flag("-v,--verbose", options.verbose, "hex trace of every transfer on standard error");
  app.add_option("--jobs", options.jobs, "units worked on at once (default: all)")
      ->check(InRange(kJobsRange));
  // A vector option takes the words after it as further values, so --report a.json fw.bin would
  // swallow the image. expected(1) limits each use to one value, and TakeAll gathers the values of
  // repeated uses.
  app.add_option("--report", options.reports,
                 "the outcome of every unit, as .json, .csv or .xml (JUnit) by the name; "
                 "repeatable")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--log-dir", options.log_dir, "one log per unit, DIR/<unit>.log, appended");
  app.add_option("--metrics", options.metrics,
                 "the run's figures per slot in Prometheus text format (node_exporter's textfile "
                 "collector)");
  app.add_option("--station", options.station,
                 "the station named in the unit history and the metrics (default: the host name)");
  // The URL's password must not show in the help or an error: the option's value is never
  // echoed (CLI11 prints no values of options it takes).
  app.add_option("--database", options.database,
                 "PostgreSQL server for the shared unit history, postgresql://USER@HOST/DB "
                 "(default: KV318_DATABASE)");
  NegatingFlag(app, "--no-history", options.history, "record nothing in the unit history");

  auto* list = app.add_subcommand("list", "every KV318 present");
  app.add_subcommand("info", "list, with the levels and settings of the application");
  auto* update = app.add_subcommand("update", "write a firmware image (.bin or .cbin)");
  auto* verify = app.add_subcommand("verify", "compare the flash with a firmware image");
  for (CLI::App* sub : {update, verify}) {
    sub->add_option("IMAGE", options.file, "firmware package (.kvfw), or image (.bin or .cbin)")
        ->required();
    sub->add_option("--replug-timeout", options.replug_timeout_seconds,
                    "seconds to wait for a unit to come back after a restart")
        ->check(InRange(kReplugRange));
    NegatingFlag(*sub, "--no-start", options.start, "leave the unit in its bootloader");
  }
  update->add_option("--retries", options.retries, "repeats of a failed update")
      ->check(InRange(kRetriesRange));
  auto* settings = app.add_subcommand("settings", "save or load a settings file");
  settings->require_subcommand(1);
  auto* save = settings->add_subcommand("save", "the unit's settings into FILE");
  auto* load = settings->add_subcommand("load", "FILE into the units, then read back");
  save->add_option("FILE", options.file, "settings file")->required();
  load->add_option("FILE", options.file, "settings file")->required();
  NegatingFlag(*load, "--no-verify", options.verify, "do not read the values back");
  auto* get = app.add_subcommand("get", "values by SECTION.KEY (all without keys)");
  get->add_option("KEY", options.keys, "LED_T.STATE3, LED_RGB.DEFAULT15, SYS.TEMP_DELAY, ...");
  auto* set = app.add_subcommand("set", "values: SECTION.KEY=VALUE, VALUE 0..255");
  // CLI11 only collects these texts; ParseAssignment reads them after the parse, so a bad value is
  // reported in this program's own words.
  std::vector<std::string> assignments;
  set->add_option("KEY=VALUE", assignments, "settings to write")->required();
  auto* station = app.add_subcommand(
      "station",
      "production: update, and load settings into, every unit plugged in, until stopped");
  station->add_option("IMAGE", options.file, "firmware package (.kvfw), or image (.bin or .cbin)")
      ->required();
  station->add_option("--settings", options.settings_file,
                      "settings file loaded into every unit after the image, then read back");
  for (CLI::App* sub : {list, station}) {
    sub->add_option("--slots", options.slots_file,
                    "slots file: [slots] then NAME=PORT lines; units are named by their slot, "
                    "and a unit on a port that is no slot is left untouched");
  }
  station->add_option("--count", options.count, "end after this many units")
      ->check(InRange(kCountRange));
  station->add_flag("--skip-current", options.skip_current,
                    "leave a unit that already holds the image (and, for a package, reports its "
                    "version) as it is");
  station->add_option("--retries", options.retries, "repeats of a failed update")
      ->check(InRange(kRetriesRange));
  station
      ->add_option("--replug-timeout", options.replug_timeout_seconds,
                   "seconds to wait for a unit to come back after a restart")
      ->check(InRange(kReplugRange));
  // The trusted keys of firmware packages, for the commands that flash and for inspect.
  const auto add_trusted_key = [&options](CLI::App* sub, const std::string& description) {
    sub->add_option("--trusted-key", options.trusted_keys, description)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  for (CLI::App* sub : {update, verify, station}) {
    add_trusted_key(sub,
                    "a trusted public key (NAME.pub) beside those of KV318_TRUSTED_KEYS or "
                    "/etc/kv318/trusted-keys; repeatable");
    sub->add_flag("--require-signed", options.require_signed,
                  "refuse a raw image: only a signed package is flashed");
  }
  for (CLI::App* sub : {update, station}) {
    sub->add_flag("--allow-downgrade", options.allow_downgrade,
                  "flash a unit whose application is newer than the package");
  }
  auto* package = app.add_subcommand("package", "signed firmware packages (.kvfw)");
  package->require_subcommand(1);
  auto* keygen = package->add_subcommand("keygen", "a signing key pair: NAME.secret, NAME.pub");
  keygen->add_option("NAME", options.file, "the key files' name, without ending")->required();
  auto* create = package->add_subcommand("create", "a signed package of a firmware image");
  create->add_option("IMAGE", options.file, "firmware image, .bin or .cbin")->required();
  // Has the same name as the program's --version flag. CLI11 looks in the subcommand first, so
  // after package create the word takes a number, and elsewhere it prints the program's version.
  create
      ->add_option("--version", options.package_version,
                   "the version the application reports in its identify reply, 0..65535")
      ->required()
      ->check(CLI::Range(0, 65535));
  create
      ->add_option("--min-bootloader", options.min_bootloader,
                   "the lowest bootloader version the image needs (default 0: any)")
      ->check(CLI::Range(0, 65535));
  create->add_option("--notes", options.notes_file, "release notes, UTF-8 text");
  create->add_option("--key", options.secret_key, "the signing key, NAME.secret (mode 0600)")
      ->required();
  create->add_option("-o,--output", options.output, "the package written")->required();
  auto* inspect = package->add_subcommand("inspect", "a package's fields and its signature");
  inspect->add_option("FILE", options.file, "firmware package (.kvfw)")->required();
  add_trusted_key(inspect, "a trusted public key beside those of the folder; repeatable");
  auto* slots_command = app.add_subcommand("slots", "a station's slots file");
  slots_command->require_subcommand(1);
  auto* learn = slots_command->add_subcommand(
      "learn", "FILE, by asking for each slot's name and noting the port a unit arrives on");
  learn->add_option("FILE", options.file, "slots file written")->required();
  learn->add_flag("--force", options.force, "replace FILE when it exists");
  auto* restart = app.add_subcommand("restart", "application -> bootloader");
  auto* start = app.add_subcommand("start", "bootloader -> application");
  auto* history = app.add_subcommand("history", "the unit history, oldest first (-u: those units)");
  std::string since;
  history->add_option("--since", since, "records begun at or after DATE[THH:MM[:SS]][zone]");
  history->add_option("--slot", options.history_slots, "records of units in these slots")
      ->delimiter(',');
  // Unlike settings, package and slots, history does not require a subcommand: history alone is a
  // command, and history sync another.
  history->add_subcommand("sync", "send the records waiting for the database");
  for (CLI::App* sub : {restart, start}) {
    NegatingFlag(*sub, "--no-wait", options.wait, "do not wait for the unit to come back");
    sub->add_option("--replug-timeout", options.replug_timeout_seconds,
                    "seconds to wait for the unit to come back")
        ->check(InRange(kReplugRange));
  }

  // The reverse range starts at the last argument, and rend() - 1 leaves out argv[0], so argv must
  // hold at least the program's name. kv318ctl get A B becomes B, A, get.
  std::vector<std::string> args(argv.rbegin(), argv.rend() - 1);  // CLI11 takes them reversed
  try {
    app.parse(args);
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    // Help and version arrive as the same kind of exception as errors; app.exit gives 0 for them
    // and writes their text to out. CLI11's various error codes are folded into the one usage
    // status.
    outcome.exit_code = app.exit(error, out, err) == 0 ? 0 : Code(ExitStatus::kUsage);
    outcome.output = outcome.exit_code == 0 ? out.str() : err.str();
    // CLI11 quotes arguments it did not expect: a URL's password there is not shown.
    // Each such argument (or its value after "--option=") is replaced whole by its masked form,
    // never the password searched for by its text.
    for (const std::string& arg : argv) {
      if (PasswordSpans(arg).empty()) continue;
      std::string masked = arg;
      MaskPasswordInArgument(masked.data());
      std::vector<std::pair<std::string, std::string>> forms = {{arg, masked}};
      const std::size_t equals = arg.find('=');
      // With --option=URL, CLI11 may quote the whole argument or the value alone, so the value
      // becomes a second form to replace. The = must come before ://, or one inside the URL would
      // be taken for the separator. Masking writes within the string's own buffer, so its length
      // stays and the same offset cuts both texts.
      if (arg.rfind("--", 0) == 0 && equals != std::string::npos && equals < arg.find("://")) {
        forms.emplace_back(arg.substr(equals + 1), masked.substr(equals + 1));
      }
      for (const auto& [given, shown] : forms) {
        // The search goes on behind the replacement, so masked text is not searched again and the
        // loop ends even if the masked form contains the given one.
        for (std::size_t at = outcome.output.find(given); at != std::string::npos;
             at = outcome.output.find(given, at + shown.size())) {
          outcome.output.replace(at, given.size(), shown);
        }
      }
    }
    return outcome;
  }

  // The command is the path of subcommands parsed, by its name in the table.
  std::string typed;
  // get_subcommands() without arguments lists only the subcommands parsed, so this walks down the
  // path typed: settings, then save, gives "settings save". The words have to match the command
  // table, where CommandNamed looks them up.
  for (const CLI::App* sub = &app; !sub->get_subcommands().empty();) {
    sub = sub->get_subcommands().front();
    typed += (typed.empty() ? "" : " ") + sub->get_name();
  }
  const std::optional<Command> command = CommandNamed(typed);
  if (!command) {
    outcome.output = "kv318ctl: no command " + typed + "\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  options.command = *command;
  const CommandSpec spec = CommandSpecOf(options.command);
  // Returns a copy of outcome, whose options are still unset, so that return usage(...) both words
  // the error and ends the parse.
  const auto usage = [&outcome](const std::string& text) {
    outcome.output = "kv318ctl: " + text + "\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  };

  std::string error;
  if (!unit_text.empty()) {
    auto units = ParseUnitRefs(unit_text, error);
    if (!units) {
      outcome.output = "kv318ctl: " + error + "\n";
      outcome.exit_code = Code(ExitStatus::kUsage);
      return outcome;
    }
    options.units = std::move(*units);
  }
  // The raw texts are tested because --port has not been parsed yet and options.units would miss
  // it. --wait 0 equals the default and passes.
  if (spec.work == CommandWork::kSlots &&
      (!unit_text.empty() || !port_text.empty() || options.all || options.wait_seconds > 0)) {
    return usage(
        "slots learn takes the units as they are plugged in: no --unit, --port, --all or "
        "--wait");
  }
  if (spec.work == CommandWork::kPackage &&
      (!unit_text.empty() || !port_text.empty() || options.all || options.wait_seconds > 0)) {
    return usage("package works on files only: no --unit, --port, --all or --wait");
  }
  if (!port_text.empty()) {
    // Refused before ParsePortRefs runs, so even a malformed port gets this reason with history.
    if (spec.work == CommandWork::kHistory) {
      return usage("--port does not go with history: its records name units by number (-u)");
    }
    auto ports = ParsePortRefs(port_text, error);
    if (!ports) return usage(error);
    // Ports follow the --unit entries whatever the order typed. Nothing is merged here: a unit
    // named both by number and by port gives two entries.
    options.units.insert(options.units.end(), ports->begin(), ports->end());
  }
  // Comes before the general --all check so that station answers with its own reason. It has to
  // follow the port parsing, as options.units must hold the --port entries by now.
  if (options.command == Command::kStation &&
      (options.all || !options.units.empty() || options.wait_seconds > 0)) {
    outcome.output =
        "kv318ctl: station takes every unit plugged in, and waits for them: no --unit, --port, "
        "--all or --wait\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  if (options.all && !spec.several) {
    outcome.output = "kv318ctl: --all does not go with this command: it acts on one unit\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  // settings save writes one file: a second unit's settings would replace the first's.
  if (spec.operation && !spec.several && options.units.size() > 1) {
    return usage(std::string(spec.name) +
                 " writes one unit's file: name one unit with --unit, and save each unit to a "
                 "file of its own");
  }
  if (options.all && !options.units.empty()) {
    outcome.output = "kv318ctl: --all excludes --unit and --port\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  for (const std::string& report : options.reports) {
    if (ReportFormOf(report)) continue;
    outcome.output =
        "kv318ctl: --report " + report + ": the name must end in .json, .csv or .xml (JUnit)\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  if (options.quiet && options.verbose) {
    outcome.output = "kv318ctl: --quiet and --verbose exclude each other\n";
    outcome.exit_code = Code(ExitStatus::kUsage);
    return outcome;
  }
  if (!since.empty()) {
    // --since belongs to history, but history sync can reach it too through the fallthrough to its
    // parent, and that is a different Command.
    if (options.command != Command::kHistory) return usage("--since goes with history only");
    options.since_ms = ParseSince(since);
    if (!options.since_ms) {
      return usage("--since " + since +
                   ": not an ISO 8601 date or date and time (2025-03-01, 2025-03-01T14:30, "
                   "2025-03-01T14:30:00+01:00)");
    }
  }
  if (!options.history_slots.empty() && options.command != Command::kHistory) {
    return usage("--slot goes with history only");
  }
  // count tells a typed empty name from none at all. The first is refused; the second leaves the
  // field empty, and StationName then takes the host name.
  if (app.count("--station") > 0 && !UsableStation(options.station)) {
    return usage(
        "--station: 1 to 100 bytes of printable UTF-8 text (no control or format characters)");
  }
  const bool database_given = app.count("--database") > 0;
  if (database_given && options.database.empty()) return usage("--database: an empty URL");
  // A typed --database wins over the environment. An empty KV318_DATABASE leaves the URL empty and
  // so counts as none, whereas an empty --database was refused just above.
  if (!database_given && database_env != nullptr) options.database = database_env;
  if (!options.database.empty()) {
    // The reason never quotes the URL: it may hold a password.
    if (!ParseDatabaseUrl(options.database, error)) {
      return usage(std::string(database_given ? "--database" : "KV318_DATABASE") + ": " + error);
    }
  }
  if (!options.history) {
    if (spec.work == CommandWork::kHistory) {
      return usage("--no-history does not go with history");
    }
    // Only a typed --database clashes. KV318_DATABASE may be set for a whole session, so it does
    // not stop --no-history, though its URL has been checked above all the same.
    if (database_given) return usage("--no-history and --database exclude each other");
  }
  // Has to follow the fallback to KV318_DATABASE, so that a URL from either place will do.
  if (options.command == Command::kHistorySync && options.database.empty()) {
    return usage("history sync needs a database: --database URL or KV318_DATABASE");
  }
  if (options.command == Command::kHistorySync && !options.units.empty()) {
    return usage("history sync sends every waiting record: --unit and --port do not go with it");
  }
  // Only the set command fills this list. Order and repeated keys are kept, and the first bad
  // entry ends the parse; the good ones before it are dropped with options.
  for (const std::string& text : assignments) {
    auto assignment = ParseAssignment(text, error);
    if (!assignment) {
      outcome.output = "kv318ctl: " + error + "\n";
      outcome.exit_code = Code(ExitStatus::kUsage);
      return outcome;
    }
    options.assignments.push_back(std::move(*assignment));
  }
  outcome.options = std::move(options);
  return outcome;
}

// ParseCommandLine refuses a typed empty name, so after it an empty field can only mean that
// --station was not given.
std::string StationName(const CliOptions& options) {
  return options.station.empty() ? QSysInfo::machineHostName().toStdString() : options.station;
}

}  // namespace kv318::cli
