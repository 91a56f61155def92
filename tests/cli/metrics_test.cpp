// The metrics file a station keeps for node_exporter's textfile collector: what it counts, how it
// writes labels, and that Prometheus's own checker takes it.
#include <gtest/gtest.h>

#include <QProcess>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/records.h"

namespace kv318::cli {
namespace {

// The samples of a metrics text, by series ("name{labels}") as written.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

UnitRecord Unit(const std::string& slot, std::optional<std::uint32_t> unique, bool ok,
                bool known_after_only = false) {
  UnitRecord record;
  record.slot = slot;
  record.operation = Operation::kStation;
  record.ok = ok;
  (known_after_only ? record.after : record.before).unique = unique;
  return record;
}

const std::string kLabels = R"(station="line-3",operation="station")";

std::string Series(const std::string& name, const std::string& more = "") {
  return name + "{" + kLabels + more + "}";
}

// One shift: units in three slots, a unit tried again in another slot and again in the first, one
// that never told its number.
TEST(LineMetrics, CountsSlotsLastResultsAndFirstTries) {
  LineMetrics metrics(Operation::kStation, "line-3", 1000.0);
  metrics.Add(Unit("1-1", 0x10, true), 1010.0);
  metrics.Add(Unit("1-2", 0x11, false), 1020.0);
  metrics.Add(Unit("1-2", 0x11, true), 1030.0);           // tried again: no first try
  metrics.Add(Unit("1-3", std::nullopt, false), 1040.0);  // never identified: a first try
  metrics.Add(Unit("1-1", 0x12, true), 1050.0);
  metrics.Add(Unit("1-1", 0x10, false, true), 1060.5);  // its number read only at the end
  metrics.set_at_work(2);
  const auto samples = Samples(metrics.Text(61.25, 1062.0));

  const std::map<std::string, std::string> expected{
      {Series("kv318ctl_units_total", R"(,slot="1-1",outcome="passed")"), "2"},
      {Series("kv318ctl_units_total", R"(,slot="1-1",outcome="failed")"), "1"},
      {Series("kv318ctl_units_total", R"(,slot="1-2",outcome="passed")"), "1"},
      {Series("kv318ctl_units_total", R"(,slot="1-2",outcome="failed")"), "1"},
      {Series("kv318ctl_units_total", R"(,slot="1-3",outcome="passed")"), "0"},
      {Series("kv318ctl_units_total", R"(,slot="1-3",outcome="failed")"), "1"},
      {Series("kv318ctl_slot_last_result", R"(,slot="1-1")"), "0"},
      {Series("kv318ctl_slot_last_result", R"(,slot="1-2")"), "1"},
      {Series("kv318ctl_slot_last_result", R"(,slot="1-3")"), "0"},
      {Series("kv318ctl_slot_last_result_timestamp_seconds", R"(,slot="1-1")"), "1060.500"},
      {Series("kv318ctl_slot_last_result_timestamp_seconds", R"(,slot="1-2")"), "1030.000"},
      {Series("kv318ctl_slot_last_result_timestamp_seconds", R"(,slot="1-3")"), "1040.000"},
      // 0x10 and 0x12 passed at their first try; 0x11 and the unnamed one failed theirs.
      {Series("kv318ctl_first_try_units_total", R"(,outcome="passed")"), "2"},
      {Series("kv318ctl_first_try_units_total", R"(,outcome="failed")"), "2"},
      {Series("kv318ctl_units_at_work"), "2"},
      {Series("kv318ctl_run_start_timestamp_seconds"), "1000.000"},
      {Series("kv318ctl_run_duration_seconds"), "61.250"},
      {Series("kv318ctl_last_run_timestamp_seconds"), "1062.000"},
  };
  EXPECT_EQ(samples, expected);
}

// Every sample follows its own family's HELP and TYPE, the samples of a family together (the
// collector refuses a file that names a family twice); counters, and only they, end in _total.
TEST(LineMetrics, EveryFamilyIsDeclaredOnceBeforeItsSamples) {
  LineMetrics metrics(Operation::kUpdate, "bench", 5.0);
  metrics.Add(Unit("a", 1, true), 6.0);
  metrics.Add(Unit("b", 2, false), 7.0);
  std::istringstream lines(metrics.Text(2.0, 7.0));
  std::string line;
  std::string help;
  std::string family;
  std::set<std::string> declared;
  int samples = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third, type;
    words >> first >> second >> third;
    if (first == "#" && second == "HELP") {
      help = third;
    } else if (first == "#" && second == "TYPE") {
      words >> type;
      EXPECT_EQ(third, help) << "TYPE without its HELP: " << line;
      EXPECT_TRUE(declared.insert(third).second) << "declared twice: " << third;
      EXPECT_EQ(type, third.ends_with("_total") ? "counter" : "gauge") << line;
      family = third;
    } else {
      ++samples;
      EXPECT_EQ(line.substr(0, line.find('{')), family) << line;
    }
  }
  EXPECT_EQ(declared.size(), 8u);
  EXPECT_EQ(samples, 4 + 2 + 2 + 2 + 4);
}

// What a station's or a slot's name may hold is written so that the line still parses: quotes,
// backslashes and line ends escaped, bytes that are no UTF-8 replaced.
TEST(LineMetrics, LabelValuesAreEscaped) {
  struct Case {
    std::string name;
    std::string written;
  };
  const std::vector<Case> cases{
      {"bench 7", "bench 7"},          {R"(a"b)", R"(a\"b)"},  {R"(C:\line)", R"(C:\\line)"},
      {"two\nlines", R"(two\nlines)"}, {"Линия-3", "Линия-3"}, {"bad\xff", "bad\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MetricsLabelValue(c.name), c.written) << c.name;
    LineMetrics metrics(Operation::kStation, c.name, 0);
    metrics.Add(Unit(c.name, 1, true), 1);
    const std::string text = metrics.Text(1, 1);
    EXPECT_NE(text.find("{station=\"" + c.written + "\",operation=\"station\",slot=\"" + c.written +
                        "\",outcome=\"passed\"} 1\n"),
              std::string::npos)
        << text;
  }
}

// Prometheus's own checker takes the file: at a station's start (no slot yet), during a shift,
// and with names that need escapes. It also fails a file that breaks the format, so that its
// silence means something.
TEST(LineMetrics, PromtoolChecksTheFileClean) {
  const std::string promtool = KV318_PROMTOOL;
  if (promtool.empty() || promtool.ends_with("-NOTFOUND")) {
    if (KV318_REQUIRE_PROMETHEUS) FAIL() << "promtool is missing (Debian: prometheus)";
    GTEST_SKIP() << "promtool is missing (Debian: prometheus; scripts/deps.sh installs it)";
  }
  const auto check = [&promtool](const std::string& text) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QString::fromStdString(promtool), {"check", "metrics"});
    EXPECT_TRUE(process.waitForStarted(10000));
    process.write(QByteArray::fromStdString(text));
    process.closeWriteChannel();
    EXPECT_TRUE(process.waitForFinished(30000));
    return std::make_pair(process.exitCode(), process.readAll().toStdString());
  };
  LineMetrics start(Operation::kStation, "line-3", 100);
  LineMetrics shift(Operation::kStation, R"(line "3" \ A)", 100);
  shift.Add(Unit("1-1", 1, true), 110);
  shift.Add(Unit("1-2", 2, false), 120);
  shift.Add(Unit("slot\n\xff", std::nullopt, false), 130);
  shift.set_at_work(1);
  for (const std::string& text : {start.Text(0, 100), shift.Text(30, 130)}) {
    const auto [status, output] = check(text);
    EXPECT_EQ(status, 0) << output << text;
    EXPECT_EQ(output, "") << text;
  }
  const auto [status, output] =
      check("# TYPE kv318ctl_units_total counter\nkv318ctl_units_total{a=\"\n");
  EXPECT_NE(status, 0) << output;
}

}  // namespace
}  // namespace kv318::cli
