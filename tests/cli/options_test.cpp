// kv318ctl's command line: what each form means, and what is refused before anything runs.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <functional>
#include <set>
#include <sstream>

namespace kv318::cli {
namespace {

ParseOutcome Parse(std::vector<std::string> args, const char* database_env = nullptr) {
  args.insert(args.begin(), "kv318ctl");
  return ParseCommandLine(args, database_env);
}

TEST(CliOptions, CommandsAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const CliOptions&)> check;
  };
  const std::vector<Case> cases = {
      {{"list"}, [](const CliOptions& o) { EXPECT_EQ(o.command, Command::kList); }},
      {{"--json", "info", "-u", "0x10"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kInfo);
         EXPECT_TRUE(o.json);
         ASSERT_EQ(o.units.size(), 1u);
         EXPECT_EQ(o.units[0].unique, 0x10u);
       }},
      {{"update", "fw.cbin", "--all", "--retries", "0", "--no-start", "--replug-timeout", "2.5"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kUpdate);
         EXPECT_EQ(o.file, "fw.cbin");
         EXPECT_TRUE(o.all);
         EXPECT_EQ(o.retries, 0);
         EXPECT_FALSE(o.start);
         EXPECT_DOUBLE_EQ(o.replug_timeout_seconds, 2.5);
       }},
      {{"update", "fw.bin"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.retries, 2);
         EXPECT_TRUE(o.start);
         EXPECT_DOUBLE_EQ(o.replug_timeout_seconds, 10);
         EXPECT_DOUBLE_EQ(o.wait_seconds, 0);
       }},
      {{"verify", "fw.bin", "-u", "/dev/hidraw2,0x20", "-w", "3"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kVerify);
         ASSERT_EQ(o.units.size(), 2u);
         EXPECT_EQ(o.units[0].path, "/dev/hidraw2");
         EXPECT_DOUBLE_EQ(o.wait_seconds, 3);
       }},
      {{"restart", "-p", "1-2.3,virtual-2", "-u", "0x11"},
       [](const CliOptions& o) {
         ASSERT_EQ(o.units.size(), 3u);
         EXPECT_EQ(o.units[0].unique, 0x11u);
         EXPECT_EQ(o.units[1].port, "1-2.3");
         EXPECT_FALSE(o.units[1].unique.has_value());
         EXPECT_EQ(o.units[2].port, "virtual-2");
       }},
      {{"settings", "save", "unit.ini"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSettingsSave);
         EXPECT_EQ(o.file, "unit.ini");
       }},
      {{"settings", "load", "unit.ini", "--all", "--no-verify"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSettingsLoad);
         EXPECT_FALSE(o.verify);
         EXPECT_TRUE(o.all);
       }},
      {{"get"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kGet);
         EXPECT_TRUE(o.keys.empty());
       }},
      {{"get", "led_t.state3", "SYS.TEMP_DELAY"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.keys, (std::vector<std::string>{"led_t.state3", "SYS.TEMP_DELAY"}));
       }},
      {{"set", "LED_T.STATE3=200", "LED_RGB.DEFAULT15=0x07", "SYS.TEMP_DELAY=010", "a.b=0"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSet);
         EXPECT_EQ(o.assignments,
                   (std::vector<std::pair<std::string, int>>{{"LED_T.STATE3", 200},
                                                             {"LED_RGB.DEFAULT15", 7},
                                                             {"SYS.TEMP_DELAY", 10},
                                                             {"a.b", 0}}));
       }},
      {{"station", "fw.bin", "--slots", "line.slots"},
       [](const CliOptions& o) { EXPECT_EQ(o.slots_file, "line.slots"); }},
      {{"list", "--slots", "line.slots"},
       [](const CliOptions& o) { EXPECT_EQ(o.slots_file, "line.slots"); }},
      {{"slots", "learn", "line.slots", "--force"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kSlotsLearn);
         EXPECT_EQ(o.file, "line.slots");
         EXPECT_TRUE(o.force);
       }},
      {{"restart", "--no-wait", "-q"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kRestart);
         EXPECT_FALSE(o.wait);
         EXPECT_TRUE(o.quiet);
       }},
      {{"start", "-v"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kStart);
         EXPECT_TRUE(o.wait);
         EXPECT_TRUE(o.verbose);
       }},
      {{"--report", "a.json", "station", "fw.bin", "--settings", "line.ini", "--count", "16",
        "--skip-current", "--report", "b.csv", "--jobs", "4", "--report", "c.XML"},
       [](const CliOptions& o) {
         EXPECT_EQ(o.command, Command::kStation);
         EXPECT_EQ(o.file, "fw.bin");
         EXPECT_EQ(o.settings_file, "line.ini");
         EXPECT_EQ(o.count, 16);
         EXPECT_TRUE(o.skip_current);
         EXPECT_EQ(o.jobs, 4);
         EXPECT_EQ(o.reports, (std::vector<std::string>{"a.json", "b.csv", "c.XML"}));
       }},
  };
  for (const Case& c : cases) {
    const ParseOutcome outcome = Parse(c.args);
    ASSERT_TRUE(outcome.options.has_value()) << c.args[0] << ": " << outcome.output;
    c.check(*outcome.options);
  }
}

TEST(CliOptions, UsageErrorsAreExitTwoWithAReason) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"flash"},
      {"update"},
      {"settings"},
      {"settings", "save"},
      {"slots"},
      {"slots", "learn"},
      {"slots", "learn", "x.slots", "-p", "1-2.1"},
      {"update", "fw.bin", "--slots", "line.slots"},
      {"set"},
      {"set", "LED_T.STATE3=256"},
      {"set", "LED_T.STATE3=-1"},
      {"set", "LED_T.STATE3="},
      {"set", "LED_T.STATE3=1x"},
      {"set", "LED_T.STATE3=0x"},
      {"set", "LED_T.STATE3=0x-1"},
      {"set", "LED_T.STATE3=0x100"},
      {"set", "LED_T.STATE3= 5"},
      {"set", "=5"},
      {"set", "LED_T.STATE3"},
      {"list", "-u", "hidraw0"},
      {"list", "--all"},
      {"settings", "save", "f.ini", "--all"},
      {"update", "fw.bin", "--all", "-u", "0x10"},
      {"update", "fw.bin", "--retries", "-1"},
      {"update", "fw.bin", "--replug-timeout", "0"},
      {"list", "--wait", "-1"},
      {"list", "-q", "-v"},
      {"list", "--bogus"},
      {"update", "fw.bin", "--report", "a.json", "--report", "b.txt"},
      {"station"},
      {"station", "fw.bin", "--count", "-2"},
      {"update", "fw.bin", "--all", "-p", "1-2"},
      {"restart", "--port", "1-2,"},
      {"restart", "--port", "1-2,1-2"},
      {"station", "fw.bin", "--port", "1-2"},
      {"history", "--port", "1-2"},
  };
  for (const auto& args : cases) {
    const ParseOutcome outcome = Parse(args);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_FALSE(outcome.options.has_value()) << joined;
    EXPECT_EQ(outcome.exit_code, 2) << joined;
    EXPECT_FALSE(outcome.output.empty()) << joined;
  }
}

// Every numeric option against values no run can use: each is refused before anything runs,
// naming the option and the range it takes, and the same option takes the ends of its range.
TEST(CliOptions, EveryNumberOutsideItsStatedRangeIsRefusedNamingIt) {
  struct Option {
    std::vector<std::string> before;  // the command line up to the option
    std::string name;
    std::string range;  // as said in the refusal and the help
    std::vector<std::string> good;
    std::string above;  // just past its end
  };
  const std::vector<Option> options = {
      {{}, "--wait", "0 to 31536000 seconds", {"0", "0.5", "31536000"}, "31536001"},
      {{"update", "fw.bin"},
       "--replug-timeout",
       "0.001 to 3600 seconds",
       {"0.001", "3600"},
       "3000000"},
      {{"start"}, "--replug-timeout", "0.001 to 3600 seconds", {"2.5"}, "3600.01"},
      {{"station", "fw.bin"}, "--replug-timeout", "0.001 to 3600 seconds", {"3600"}, "0.0001"},
      {{"update", "fw.bin"}, "--retries", "0 to 100 repeats", {"0", "100"}, "101"},
      {{"station", "fw.bin"}, "--retries", "0 to 100 repeats", {"7"}, "101"},
      {{}, "--jobs", "1 to 1000 units", {"1", "1000"}, "1001"},
      {{"station", "fw.bin"},
       "--count",
       "1 to 1000000000 units",
       {"1", "1000000000"},
       "1000000001"},
  };
  const std::vector<std::string> bad = {"nan", "NaN",  "inf",        "-inf",   "1e300",
                                        "-1",  "1e10", "2147483648", "1e-400", "0x10",
                                        "",    " 5",   "5s",         "1,5"};
  for (const Option& option : options) {
    const auto args = [&option](const std::string& value) {
      std::vector<std::string> line = option.before;
      if (line.empty())
        line = {option.name, value, "list"};
      else
        line.insert(line.end(), {option.name, value});
      return line;
    };
    std::vector<std::string> refused = bad;
    refused.push_back(option.above);
    for (const std::string& value : refused) {
      // "1e-400" and the fractions are numbers of seconds, but not of a count.
      const ParseOutcome outcome = Parse(args(value));
      const std::string said = option.name + " " + value;
      EXPECT_FALSE(outcome.options.has_value()) << said;
      EXPECT_EQ(outcome.exit_code, 2) << said;
      EXPECT_NE(outcome.output.find(option.name), std::string::npos) << said << outcome.output;
      EXPECT_NE(outcome.output.find(option.range), std::string::npos) << said << outcome.output;
    }
    for (const std::string& value : option.good) {
      const ParseOutcome outcome = Parse(args(value));
      EXPECT_TRUE(outcome.options.has_value()) << option.name << " " << value << outcome.output;
    }
    // Counts take whole numbers only.
    if (option.range.find("seconds") == std::string::npos) {
      EXPECT_FALSE(Parse(args("1.5")).options.has_value()) << option.name;
    }
    // The help states the range.
    std::vector<std::string> help = option.before;
    help.push_back("--help");
    const ParseOutcome shown = Parse(help);
    EXPECT_NE(shown.output.find(option.range), std::string::npos) << option.name << shown.output;
  }
  // The values as taken.
  const ParseOutcome taken =
      Parse({"--wait", "1.5", "--jobs", "3", "update", "fw.bin", "--replug-timeout", "0.25"});
  ASSERT_TRUE(taken.options.has_value()) << taken.output;
  EXPECT_DOUBLE_EQ(taken.options->wait_seconds, 1.5);
  EXPECT_EQ(taken.options->jobs, 3);
  EXPECT_DOUBLE_EQ(taken.options->replug_timeout_seconds, 0.25);
}

// settings save writes one file: a second unit would overwrite the first's settings in it.
TEST(CliOptions, SettingsSaveTakesOneUnit) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"settings", "save", "f.ini", "-u", "0x11,0x22"},
        {"settings", "save", "f.ini", "-u", "0x11,/dev/hidraw3"},
        {"settings", "save", "f.ini", "--all"}}) {
    const ParseOutcome outcome = Parse(args);
    EXPECT_FALSE(outcome.options.has_value()) << args.back();
    EXPECT_EQ(outcome.exit_code, 2) << args.back();
    EXPECT_NE(outcome.output.find("one unit"), std::string::npos) << outcome.output;
  }
  const ParseOutcome one = Parse({"settings", "save", "f.ini", "-u", "0x11"});
  ASSERT_TRUE(one.options.has_value()) << one.output;
  EXPECT_EQ(one.options->units.size(), 1u);
  // Other commands go on taking several.
  EXPECT_TRUE(Parse({"settings", "load", "f.ini", "-u", "0x11,0x22"}).options.has_value());
  EXPECT_TRUE(Parse({"history", "-u", "0x11,0x22"}).options.has_value());
}

// A station's name goes into every record and line: what a device's name may not hold, it may
// not hold either.
TEST(CliOptions, StationNamesRefuseWhatDeviceNamesRefuse) {
  const std::vector<std::string> refused = {
      "",
      std::string(101, 's'),
      "line\n3",
      "line\x7f",
      "bench \xc2\x85 B",  // NEL, a C1 control
      "bench \xc2\x9b"
      "31m",                   // CSI, a C1 control
      "bench \xe2\x80\xae B",  // RIGHT-TO-LEFT OVERRIDE
      "bench \xe2\x81\xa6 B",  // LEFT-TO-RIGHT ISOLATE
      "bench \xe2\x80\xa8 B",  // LINE SEPARATOR
      "bench \xef\xbb\xbf",    // ZERO WIDTH NO-BREAK SPACE, a format character
      "bench \xff B",          // no UTF-8
  };
  for (const std::string& name : refused) {
    const ParseOutcome outcome = Parse({"--station", name, "update", "fw.bin"});
    EXPECT_FALSE(outcome.options.has_value()) << name;
    EXPECT_EQ(outcome.exit_code, 2) << name;
    EXPECT_NE(outcome.output.find("--station"), std::string::npos) << outcome.output;
  }
  for (const std::string& name :
       {std::string("line 3 / bench B"), std::string("Линия 3 \xe2\x80\x94 стенд Б"),
        std::string(100, 's')}) {
    const ParseOutcome outcome = Parse({"--station", name, "update", "fw.bin"});
    ASSERT_TRUE(outcome.options.has_value()) << name << outcome.output;
    EXPECT_EQ(outcome.options->station, name);
  }
}

TEST(CliOptions, TheHistoryItsStationItsDatabaseAndItsFilters) {
  const ParseOutcome plain = Parse({"history"});
  ASSERT_TRUE(plain.options.has_value()) << plain.output;
  EXPECT_EQ(plain.options->command, Command::kHistory);
  EXPECT_TRUE(plain.options->history);
  EXPECT_EQ(plain.options->database, "");
  EXPECT_EQ(plain.options->station, "");
  EXPECT_FALSE(plain.options->since_ms.has_value());

  const ParseOutcome filtered =
      Parse({"--json", "history", "-u", "0x11,/dev/hidraw2", "--since", "2025-03-01T14:30Z"});
  ASSERT_TRUE(filtered.options.has_value()) << filtered.output;
  EXPECT_EQ(filtered.options->units.size(), 2u);
  EXPECT_EQ(filtered.options->since_ms, 1740839400000);
  EXPECT_TRUE(filtered.options->history_slots.empty());
  const ParseOutcome in_slots = Parse({"history", "--slot", "A1,A2", "--slot", "B1"});
  ASSERT_TRUE(in_slots.options.has_value()) << in_slots.output;
  EXPECT_EQ(in_slots.options->history_slots, (std::vector<std::string>{"A1", "A2", "B1"}));

  const ParseOutcome sync =
      Parse({"--database", "postgresql://u:pw@db/history", "history", "sync"});
  ASSERT_TRUE(sync.options.has_value()) << sync.output;
  EXPECT_EQ(sync.options->command, Command::kHistorySync);
  EXPECT_EQ(sync.options->database, "postgresql://u:pw@db/history");

  // KV318_DATABASE when --database is not given; --database wins over it.
  const ParseOutcome from_env = Parse({"history", "sync"}, "postgresql://env@db/history");
  ASSERT_TRUE(from_env.options.has_value()) << from_env.output;
  EXPECT_EQ(from_env.options->database, "postgresql://env@db/history");
  const ParseOutcome both =
      Parse({"--database=postgresql://flag@db/h", "update", "fw.bin"}, "postgresql://env@db/h");
  ASSERT_TRUE(both.options.has_value()) << both.output;
  EXPECT_EQ(both.options->database, "postgresql://flag@db/h");
  // A command may do without the history though the environment names a server.
  const ParseOutcome without = Parse({"--no-history", "update", "fw.bin"}, "postgresql://e@db/h");
  ASSERT_TRUE(without.options.has_value()) << without.output;
  EXPECT_FALSE(without.options->history);

  const ParseOutcome station = Parse({"--station", "line 3 / bench B", "start", "--all"});
  ASSERT_TRUE(station.options.has_value()) << station.output;
  EXPECT_EQ(station.options->station, "line 3 / bench B");
}

TEST(CliOptions, SinceTakesIsoDatesAndTimes) {
  // In local time unless a zone is given.
  const auto local = [](int y, int mo, int d, int h, int mi, int s, int ms) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms)).toMSecsSinceEpoch();
  };
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"2025-03-01", local(2025, 3, 1, 0, 0, 0, 0)},
      {"2025-03-01T14:30", local(2025, 3, 1, 14, 30, 0, 0)},
      {"2025-03-01 14:30:15", local(2025, 3, 1, 14, 30, 15, 0)},
      {"2025-03-01T14:30:15.250", local(2025, 3, 1, 14, 30, 15, 250)},
      {"2025-03-01T14:30:00Z", 1740839400000},
      {"2025-03-01T16:30:00+02:00", 1740839400000},
      {"2025-03-01T09:30:00-0500", 1740839400000},
      {"2025-02-30", std::nullopt},
      {"2025-03-01T25:00", std::nullopt},
      {"2025-3-1", std::nullopt},
      {"01.03.2025", std::nullopt},
      {"2025-03-01T14", std::nullopt},
      {"2025-03-01T14:30:00+2", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseSince(text), expected) << text;
}

TEST(CliOptions, HistoryUsageErrorsNeverShowThePassword) {
  const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
      {{"history", "--since", "yesterday"}, nullptr},
      {{"update", "fw.bin", "--since", "2025-03-01"}, nullptr},
      {{"history", "--since", "2025-03-01", "sync"}, "postgresql://db/h"},
      {{"history", "--slot", "A1", "sync"}, "postgresql://db/h"},
      {{"update", "fw.bin", "--slot", "A1"}, nullptr},
      {{"history", "sync"}, nullptr},
      {{"history", "sync", "-u", "0x11"}, "postgresql://db/h"},
      {{"history", "--all"}, nullptr},
      {{"--no-history", "history"}, nullptr},
      {{"--no-history", "--database", "postgresql://db/h", "update", "fw.bin"}, nullptr},
      {{"--station", "", "update", "fw.bin"}, nullptr},
      {{"--station", "line\n3", "update", "fw.bin"}, nullptr},
      {{"--station", std::string(101, 's'), "update", "fw.bin"}, nullptr},
      {{"--database", "", "update", "fw.bin"}, nullptr},
      {{"--database", "mysql://u:Hunter2x@db/h", "update", "fw.bin"}, nullptr},
      {{"--database", "postgresql://u:Hunter2x@db:99999/h", "update", "fw.bin"}, nullptr},
      {{"update", "fw.bin"}, "postgresql://u:Hunter2x@db/h?Hunter2x"},
      // CLI11 quotes what it did not expect
      {{"--databse", "postgresql://u:Hunter2x@db/h", "update", "fw.bin"}, nullptr},
      {{"update", "fw.bin", "postgresql://u@db/h?password=Hunter2x"}, nullptr},
  };
  for (const auto& [args, env] : cases) {
    const ParseOutcome outcome = Parse(args, env);
    std::string joined;
    for (const auto& arg : args) joined += arg + " ";
    EXPECT_FALSE(outcome.options.has_value()) << joined;
    EXPECT_EQ(outcome.exit_code, 2) << joined;
    EXPECT_FALSE(outcome.output.empty()) << joined;
    EXPECT_EQ(outcome.output.find("Hunter"), std::string::npos) << outcome.output;
  }
}

// Every command has its row in the table, and the command line names each by the row's name.
TEST(CliOptions, TheTableHasARowForEveryCommandAndParsingFollowsIt) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kAllCommands.size(); ++i) {
    const Command command = kAllCommands[i];
    EXPECT_EQ(static_cast<std::size_t>(command), i) << "in the order of the enumeration";
    const CommandSpec spec = CommandSpecOf(command);
    EXPECT_EQ(spec.command, command) << spec.name;
    EXPECT_FALSE(spec.name.empty()) << i;
    EXPECT_TRUE(names.insert(spec.name).second) << spec.name;
    // Jobs on units have an operation, and only they and the station.
    const bool works_on_units =
        spec.work == CommandWork::kJobs || spec.work == CommandWork::kStation;
    EXPECT_EQ(spec.operation.has_value(), works_on_units) << spec.name;
    EXPECT_EQ(spec.recorded, works_on_units) << spec.name;
    // Several units are worked on in jobs, or read one after another.
    if (spec.several) {
      EXPECT_TRUE(spec.work == CommandWork::kJobs || spec.work == CommandWork::kRead) << spec.name;
    }

    // Its name, with what the command needs, parses to it; --all goes with it only when the row
    // says it acts on several units.
    std::vector<std::string> args;
    std::istringstream words{std::string(spec.name)};
    for (std::string word; words >> word;) args.push_back(word);
    if (spec.image) args.push_back("fw.bin");
    if (spec.work == CommandWork::kStation) {
      args.insert(args.end(), {"--settings", "unit.ini"});
    } else if (spec.settings_file || command == Command::kSettingsSave) {
      args.push_back("unit.ini");
    }
    if (spec.values) args.push_back("SYS.TEMP_DELAY=3");
    if (command == Command::kPackageKeygen) args.push_back("release");
    if (command == Command::kPackageCreate) {
      args.insert(args.end(), {"fw.bin", "--version", "4", "--key", "k.secret", "-o", "fw.kvfw"});
    }
    if (command == Command::kPackageInspect) args.push_back("fw.kvfw");
    if (command == Command::kSlotsLearn) args.push_back("line.slots");
    const char* database = "postgresql://u@db/h";
    const ParseOutcome parsed = Parse(args, database);
    ASSERT_TRUE(parsed.options.has_value()) << spec.name << ": " << parsed.output;
    EXPECT_EQ(parsed.options->command, command) << spec.name;
    args.push_back("--all");
    EXPECT_EQ(Parse(args, database).options.has_value(), spec.several) << spec.name;
  }
  // No command past the last one in the list: a command added to the enumeration is in it.
  EXPECT_TRUE(CommandSpecOf(static_cast<Command>(kAllCommands.size())).name.empty());
  EXPECT_EQ(CommandNamed("settings load"), Command::kSettingsLoad);
  EXPECT_EQ(CommandNamed("settings"), std::nullopt);
}

// The package commands and the flashing commands' package options: --version of package create is
// the package's (0..65535), not the program's; the options go only where they mean something.
TEST(CliOptions, PackageOptionsParseWhereTheyBelong) {
  const ParseOutcome create =
      Parse({"package", "create", "fw.cbin", "--version", "65535", "--min-bootloader", "2",
             "--notes", "n.txt", "--key", "k.secret", "-o", "fw.kvfw"});
  ASSERT_TRUE(create.options.has_value()) << create.output;
  EXPECT_EQ(create.options->package_version, 65535);
  EXPECT_EQ(create.options->min_bootloader, 2);
  EXPECT_EQ(create.options->notes_file, "n.txt");
  EXPECT_EQ(create.options->secret_key, "k.secret");
  EXPECT_EQ(create.options->output, "fw.kvfw");
  const ParseOutcome station =
      Parse({"station", "fw.kvfw", "--trusted-key", "a.pub", "--trusted-key", "b.pub",
             "--require-signed", "--allow-downgrade", "--skip-current"});
  ASSERT_TRUE(station.options.has_value()) << station.output;
  EXPECT_EQ(station.options->trusted_keys, (std::vector<std::string>{"a.pub", "b.pub"}));
  EXPECT_TRUE(station.options->require_signed);
  EXPECT_TRUE(station.options->allow_downgrade);
  const std::vector<std::vector<std::string>> refused = {
      {"package", "create", "fw.bin", "--version", "65536", "--key", "k.secret", "-o", "o"},
      {"package", "create", "fw.bin", "--version", "4", "-o", "o"},     // no key
      {"package", "create", "fw.bin", "--key", "k.secret", "-o", "o"},  // no version
      {"package", "inspect", "fw.kvfw", "--all"},
      {"package", "inspect", "fw.kvfw", "-u", "0x11"},
      {"verify", "fw.kvfw", "--allow-downgrade"},  // verify flashes nothing
      {"settings", "load", "unit.ini", "--require-signed"},
  };
  for (const auto& args : refused) {
    const ParseOutcome outcome = Parse(args);
    EXPECT_FALSE(outcome.options.has_value()) << args[1];
    EXPECT_EQ(outcome.exit_code, 2) << args[1] << " " << outcome.output;
  }
}

TEST(CliOptions, HelpAndVersionPrintAndSucceed) {
  const ParseOutcome help = Parse({"--help"});
  EXPECT_FALSE(help.options.has_value());
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("update"), std::string::npos);
  EXPECT_NE(help.output.find("Exit status"), std::string::npos);
  // A --no-... flag is shown as it is typed, with no value of its own, in every command's help.
  EXPECT_NE(help.output.find("--no-history "), std::string::npos) << help.output;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"},
                                               {"update", "--help"},
                                               {"restart", "--help"},
                                               {"settings", "load", "--help"}}) {
    const ParseOutcome shown = Parse(args);
    EXPECT_EQ(shown.output.find("{false}"), std::string::npos) << shown.output;
    EXPECT_EQ(shown.output.find("{true}"), std::string::npos) << shown.output;
  }
  const ParseOutcome version = Parse({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, std::string("kv318ctl ") + KV318_PROJECT_VERSION + "\n");
}

}  // namespace
}  // namespace kv318::cli
