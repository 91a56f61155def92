// The line's figures on a live page: a station with faulty boards on kv318-sim writes its metrics
// file; a real node_exporter reads it with its textfile collector and a real Prometheus scrapes
// that every second and serves the console page packaging/prometheus/kv318.html. What Prometheus
// answers must be what the station's own report says. Everything listens on 127.0.0.1 only.
//
// With KV318_CONSOLE_SCREENSHOT=FILE.png (scripts/screenshots) the page is also taken with
// headless Chromium into FILE once the checks are done; the test run itself never needs Chromium.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "tests/e2e/process.h"
#include "tests/e2e/sim_fixture.h"

namespace kv318::e2e {
namespace {

using namespace std::chrono_literals;

bool Have(const std::string& program) {
  return !program.empty() && !program.ends_with("-NOTFOUND");
}

struct Http {
  int status = 0;  // 0: no answer
  QByteArray body;
};

// A GET on 127.0.0.1, bounded by `timeout`.
Http Get(const QString& url, std::chrono::milliseconds timeout = 5s) {
  QNetworkAccessManager manager;
  QNetworkRequest request{QUrl(url)};
  request.setTransferTimeout(int(timeout.count()));
  std::unique_ptr<QNetworkReply> reply(manager.get(request));
  QEventLoop loop;
  QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(timeout + 1s, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  Http http;
  http.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  http.body = reply->readAll();
  return http;
}

// Two ports of 127.0.0.1 that nothing listens on now (both chosen before either is let go, so
// that they differ).
std::pair<int, int> FreePorts() {
  QTcpServer a;
  QTcpServer b;
  if (!a.listen(QHostAddress::LocalHost, 0) || !b.listen(QHostAddress::LocalHost, 0)) return {};
  return {a.serverPort(), b.serverPort()};
}

class PrometheusConsole : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    if (!Have(KV318_PROMETHEUS) || !Have(KV318_NODE_EXPORTER)) {
      if (KV318_REQUIRE_PROMETHEUS) FAIL() << "prometheus or prometheus-node-exporter is missing";
      GTEST_SKIP() << "prometheus or prometheus-node-exporter is missing (Debian: prometheus "
                      "prometheus-node-exporter; scripts/deps.sh installs them)";
    }
    sim_options_ = {"--replug-delay-ms", "100"};
  }

  // node_exporter with its textfile collector alone on `textfiles`, and Prometheus scraping it
  // every second with the console templates of the package; returns once both answer.
  void StartPrometheus(const std::string& textfiles) {
    const auto [exporter_port, prometheus_port] = FreePorts();
    ASSERT_NE(exporter_port, 0);
    exporter_ = std::make_unique<Process>(
        KV318_NODE_EXPORTER,
        QStringList{QString("--web.listen-address=127.0.0.1:%1").arg(exporter_port),
                    "--collector.disable-defaults", "--collector.textfile",
                    QString::fromStdString("--collector.textfile.directory=" + textfiles)},
        std::vector<std::pair<std::string, std::string>>{}, Path("node-exporter.log"));
    std::ofstream(Path("prometheus.yml")) << "global:\n"
                                             "  scrape_interval: 1s\n"
                                             "  evaluation_interval: 1s\n"
                                             "scrape_configs:\n"
                                             "  - job_name: kv318\n"
                                             "    static_configs:\n"
                                             "      - targets: ['127.0.0.1:"
                                          << exporter_port << "']\n";
    prometheus_ = std::make_unique<Process>(
        KV318_PROMETHEUS,
        QStringList{QString::fromStdString("--config.file=" + Path("prometheus.yml")),
                    QString("--web.listen-address=127.0.0.1:%1").arg(prometheus_port),
                    QString::fromStdString("--storage.tsdb.path=" + Path("tsdb")),
                    QString("--web.console.templates=") + KV318_CONSOLE_TEMPLATES,
                    QString::fromStdString("--web.console.libraries=" + Path("no-libraries"))},
        std::vector<std::pair<std::string, std::string>>{}, Path("prometheus.log"));
    ASSERT_TRUE(exporter_->started() && prometheus_->started());
    prometheus_url_ = QString("http://127.0.0.1:%1").arg(prometheus_port);
    const QString exporter_url = QString("http://127.0.0.1:%1/metrics").arg(exporter_port);
    for (const auto deadline = std::chrono::steady_clock::now() + 30s;;) {
      if (Get(exporter_url).status == 200 && Get(prometheus_url_ + "/-/ready").status == 200) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << ReadAll(Path("node-exporter.log")) << ReadAll(Path("prometheus.log"));
      std::this_thread::sleep_for(100ms);
    }
  }

  // An instant query's result: each series' labels and value.
  std::vector<std::pair<std::map<std::string, std::string>, double>> Query(const QString& expr) {
    QUrlQuery query;
    query.addQueryItem("query", expr);
    const Http http = Get(prometheus_url_ + "/api/v1/query?" + query.toString(QUrl::FullyEncoded));
    EXPECT_EQ(http.status, 200) << expr.toStdString() << ": " << http.body.toStdString();
    const QJsonObject answer = QJsonDocument::fromJson(http.body).object();
    std::vector<std::pair<std::map<std::string, std::string>, double>> series;
    for (const QJsonValue item : answer["data"].toObject()["result"].toArray()) {
      std::map<std::string, std::string> labels;
      const QJsonObject metric = item.toObject()["metric"].toObject();
      for (auto label = metric.begin(); label != metric.end(); ++label) {
        labels[label.key().toStdString()] = label.value().toString().toStdString();
      }
      series.emplace_back(labels, item.toObject()["value"].toArray()[1].toString().toDouble());
    }
    return series;
  }

  // The one value of a query that yields one series; NaN when it yields none.
  double Value(const QString& expr) {
    const auto series = Query(expr);
    EXPECT_LE(series.size(), 1u) << expr.toStdString();
    return series.empty() ? std::nan("") : series.front().second;
  }

  std::unique_ptr<Process> exporter_;
  std::unique_ptr<Process> prometheus_;
  QString prometheus_url_;
};

// Four boards on four slots, two of them failing their writes; one of those, mended and plugged
// in again, passes on its second try. The report says 3 passed and 2 failed, a first-pass yield
// of 2 in 4.
TEST_F(PrometheusConsole, ShowsTheYieldAndEverySlotAsTheStationReportsThem) {
  const std::string textfiles = Path("textfile");
  ASSERT_TRUE(QDir().mkpath(QString::fromStdString(textfiles)));
  StartPrometheus(textfiles);
  if (HasFatalFailure()) return;

  StartSim({"--boards", "4", "--unique", "0x101", "--fault", "2:fail-write-page=3", "--fault",
            "4:fail-write-page=3"});
  if (HasFatalFailure()) return;
  std::ofstream(Path("fw.bin"), std::ios::binary) << std::string(3000, '\x5A');
  const std::string metrics = textfiles + "/kv318.prom";
  const std::string report = Path("shift.json");
  Process station(
      KV318CTL_BIN,
      {"--json", "--station", "line-3", "station", QString::fromStdString(Path("fw.bin")),
       "--count", "5", "--retries", "0", "--metrics", QString::fromStdString(metrics), "--report",
       QString::fromStdString(report)},
      {{"KV318_VIRTUAL_DEVICE", socket_}, {"XDG_DATA_HOME", Path("data")}, {"KV318_DATABASE", ""}},
      Path("station.err"));
  ASSERT_TRUE(station.started());
  // The units at work are in the file while they work (an update waits over 2 s for its erase).
  ASSERT_GE(station.WaitForLine(R"("running":4)", 60s), 0)
      << station.Transcript() << ReadAll(Path("station.err"));
  const std::string at_work = R"(kv318ctl_units_at_work{station="line-3",operation="station"} )";
  std::string working;
  for (const auto deadline = std::chrono::steady_clock::now() + 2s;;) {
    const std::string text = ReadAll(metrics);
    const std::size_t at = text.find(at_work);
    working = at == std::string::npos
                  ? std::string()
                  : text.substr(at + at_work.size(), text.find('\n', at) - at - at_work.size());
    if (working == "4" || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(working, "4") << ReadAll(metrics);
  int seen = -1;
  for (int unit = 0; unit < 4; ++unit) {
    seen = station.WaitForLine(R"("event":"result")", 60s, seen + 1);
    ASSERT_GE(seen, 0) << station.Transcript() << ReadAll(Path("station.err"));
  }
  // Board 2 mended and plugged in again: a new plug of the same unit, on the same slot.
  sim_->Write("fault 2 clear");
  sim_->Write("unplug 2");
  station.Drain(500ms);
  sim_->Write("plug 2");
  ASSERT_TRUE(station.WaitForExit(60s)) << station.Transcript() << ReadAll(Path("station.err"));
  EXPECT_EQ(station.exit_code(), 1) << ReadAll(Path("station.err"));  // failed units

  // The station's own account: its report, each unit's slot from its board (board k: unique
  // number 0x100 + k, port virtual-k).
  const QJsonObject shift =
      QJsonDocument::fromJson(QByteArray::fromStdString(ReadAll(report))).object();
  const QJsonArray units = shift["units"].toArray();
  ASSERT_EQ(units.size(), 5) << ReadAll(report);
  std::map<std::string, std::map<std::string, int>> per_slot;  // slot -> outcome -> units
  std::map<std::string, int> last;                             // slot -> 1 passed, 0 failed
  std::set<std::string> tried;
  int first_passed = 0;
  int first_tries = 0;
  for (const QJsonValue item : units) {
    const std::string unit = item.toObject()["unit"].toString().toStdString();
    const bool ok = item.toObject()["ok"].toBool();
    const std::string slot = "virtual-" + std::to_string(std::stoul(unit, nullptr, 16) - 0x100);
    ++per_slot[slot][ok ? "passed" : "failed"];
    last[slot] = ok ? 1 : 0;
    if (tried.insert(unit).second) {
      ++first_tries;
      first_passed += ok ? 1 : 0;
    }
  }
  EXPECT_EQ(shift["passed"].toInt(), 3);
  EXPECT_EQ(shift["failed"].toInt(), 2);
  EXPECT_EQ(first_tries, 4);
  EXPECT_EQ(first_passed, 2);

  // A scrape that saw the file as the station left it: the time it was written is its last line.
  const std::string file = ReadAll(metrics);
  const std::string stamp = "kv318ctl_last_run_timestamp_seconds{";
  ASSERT_NE(file.find(stamp), std::string::npos) << file;
  const double written = std::stod(file.substr(file.find("} ", file.find(stamp)) + 2));
  for (const auto deadline = std::chrono::steady_clock::now() + 20s;;) {
    if (std::abs(Value("kv318ctl_last_run_timestamp_seconds") - written) < 0.0005) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "no scrape saw the final file\n"
        << file << ReadAll(Path("prometheus.log"));
    std::this_thread::sleep_for(200ms);
  }

  EXPECT_DOUBLE_EQ(
      Value("sum(kv318ctl_first_try_units_total{station=\"line-3\",outcome=\"passed\"})"
            " / sum(kv318ctl_first_try_units_total{station=\"line-3\"})"),
      double(first_passed) / first_tries);
  EXPECT_DOUBLE_EQ(Value("sum(kv318ctl_units_total{outcome=\"passed\"})"), shift["passed"].toInt());
  EXPECT_DOUBLE_EQ(Value("sum(kv318ctl_units_total{outcome=\"failed\"})"), shift["failed"].toInt());
  EXPECT_DOUBLE_EQ(Value("kv318ctl_units_at_work{station=\"line-3\",operation=\"station\"}"), 0);
  std::map<std::string, std::map<std::string, int>> scraped;
  for (const auto& [labels, value] : Query("kv318ctl_units_total{station=\"line-3\"}")) {
    if (value > 0) scraped[labels.at("slot")][labels.at("outcome")] = int(value);
  }
  EXPECT_EQ(scraped, per_slot);
  std::map<std::string, int> scraped_last;
  for (const auto& [labels, value] : Query("kv318ctl_slot_last_result{station=\"line-3\"}")) {
    scraped_last[labels.at("slot")] = int(value);
  }
  EXPECT_EQ(scraped_last, last);
  // Units per hour over the run, as the page computes it.
  const double run_seconds = Value("kv318ctl_run_duration_seconds");
  ASSERT_GT(run_seconds, 0);
  EXPECT_NEAR(Value("3600 * sum(kv318ctl_units_total) / max(kv318ctl_run_duration_seconds)"),
              3600.0 * 5 / run_seconds, 1e-6);

  // The console page: the station's figures and one row per slot.
  const Http page = Get(prometheus_url_ + "/consoles/kv318.html");
  ASSERT_EQ(page.status, 200) << page.body.toStdString();
  const std::string html = page.body.toStdString();
  EXPECT_NE(html.find("data-station=\"line-3\""), std::string::npos) << html;
  EXPECT_NE(html.find("id=\"first-pass-yield\">50.0 %</td>"), std::string::npos) << html;
  EXPECT_NE(html.find("id=\"units-per-hour\">"), std::string::npos) << html;
  for (const auto& [slot, outcome] : last) {
    const std::size_t row = html.find("<tr class=\"slot\" data-slot=\"" + slot + "\">");
    ASSERT_NE(row, std::string::npos) << slot << "\n" << html;
    const std::string cells = html.substr(row, html.find("</tr>", row) - row);
    EXPECT_NE(cells.find(outcome == 1 ? ">passed</td>" : ">failed</td>"), std::string::npos)
        << cells;
    for (const char* counted : {"passed", "failed"}) {
      const int count = per_slot[slot].count(counted) ? per_slot[slot][counted] : 0;
      EXPECT_NE(cells.find("<td class=\"number\">" + std::to_string(count) + "</td>"),
                std::string::npos)
          << cells;
    }
  }

  // scripts/screenshots: the page as a browser shows it.
  const QString shot = qEnvironmentVariable("KV318_CONSOLE_SCREENSHOT");
  if (!shot.isEmpty()) {
    QProcess chromium;
    chromium.setProcessChannelMode(QProcess::MergedChannels);
    // Loopback only: every other address goes to a closed local port, and nothing of the
    // browser's own services starts.
    chromium.start(
        qEnvironmentVariable("KV318_CHROMIUM", "chromium"),
        {"--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync",
         "--disable-extensions", "--disable-default-apps", "--proxy-server=http://127.0.0.1:9",
         "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
         QString::fromStdString("--user-data-dir=" + Path("chromium")), "--window-size=1000,440",
         "--screenshot=" + QFileInfo(shot).absoluteFilePath(),
         prometheus_url_ + "/consoles/kv318.html"});
    ASSERT_TRUE(chromium.waitForFinished(120000)) << chromium.readAll().toStdString();
    EXPECT_EQ(chromium.exitCode(), 0) << chromium.readAll().toStdString();
    EXPECT_TRUE(QFile::exists(shot)) << chromium.readAll().toStdString();
  }
}

}  // namespace
}  // namespace kv318::e2e
