// How close a whole firmware update comes to what the protocol allows.
//
// Runs "*** ОБНОВИТЬ ***" of the real window, on the real clock, against the in-process virtual
// KV318: a 57,344-byte .bin image and the same image as .cbin, each at 0 ms and at 1 ms of latency
// per feature-report transfer. The protocol minimum is the sum of the waits the protocol mandates
// (erase 2230 ms, blank check 1000 ms, 8 ms after each page write, 10 ms after each conversion,
// 1 ms per verified page, 1000 ms after starting the application) plus two transfers per
// transaction times the latency. Both are taken from what reached the device.
//
//   update_bench [bin|cbin] [0|1]   (default: both images at both latencies; exits 1 when an
//                                    update fails)
//
//   update_bench --socket PATH bin|cbin
// runs one update over the virtual-device protocol instead, against the kv318-sim that listens on
// PATH with its board in the bootloader (bench/sim-update starts one per run): the path a window
// takes in the demo, with every request and reply over the socket. There the board's transfers
// are out of sight: the line gives the wall time against the waits the program asked for (at 0 ms
// of latency, the protocol minimum) and the waits' overshoot.
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "link/virtual/virtual_device_controller.h"
#include "sim/in_process_controller.h"
#include "sim/virtual_kv318.h"
#include "tests/support/pump_until.h"
#include "tests/updater/window_support.h"
#include "updater/main_window.h"

namespace {

using kv318::sim::Firmware;
using kv318::sim::InProcessController;
using kv318::sim::VirtualKv318;

// The real clock, with the time its waits took beyond what was asked: that part of the excess
// over the minimum is the host's timer precision and scheduling, the rest is the program's work.
class MeasuringClock final : public kv318::Clock {
 public:
  std::uint32_t TickMs() override { return clock_.TickMs(); }
  std::uint32_t PumpWait(std::uint32_t ms) override {
    const auto start = std::chrono::steady_clock::now();
    const std::uint32_t elapsed = clock_.PumpWait(ms);
    Count(start, ms);
    return elapsed;
  }
  void Sleep(std::uint32_t ms) override {
    const auto start = std::chrono::steady_clock::now();
    clock_.Sleep(ms);
    Count(start, ms);
  }
  double overshoot_ms = 0;
  double asked_ms = 0;
  // Per length of wait asked for: the overshoot of each, in milliseconds.
  std::map<std::uint32_t, std::vector<double>> by_length;

 private:
  void Count(std::chrono::steady_clock::time_point start, std::uint32_t ms) {
    if (ms == 0) return;
    const double over =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() -
        ms;
    overshoot_ms += over;
    asked_ms += ms;
    by_length[ms].push_back(over);
  }
  kv318::EventLoopClock clock_;
};

// The waits the protocol mandates for the exchanges in the trace, in milliseconds.
double MandatedWaitMs(const std::vector<kv318::sim::TraceEntry>& trace) {
  double ms = 0;
  for (const auto& entry : trace) {
    if (!entry.set_feature) continue;
    switch (entry.report[1]) {
      case 0xF1:  // erase 0..223
        ms += 10.0 * (entry.report[3] - entry.report[2]);
        break;
      case 0xF3:  // blank check of a range
        ms += 1000;
        break;
      case 0xF4:  // page write settles
        ms += 8;
        break;
      case 0xBD:  // conversion sleeps
        ms += 10;
        break;
      case 0xF5:  // each verified page is followed by a 1 ms wait
        ms += 1;
        break;
      case 0xA0:  // the wait after starting the application
        ms += 1000;
        break;
      default:
        break;
    }
  }
  return ms;
}

struct Result {
  double wall_ms = 0;
  double minimum_ms = 0;
  double cpu_share = 0;
  double wait_overshoot_ms = 0;
  std::string waits;  // the overshoot per length of wait: in total, and its distribution
  std::size_t transfers = 0;
  bool ok = false;
};

// The overshoot of the waits per length asked for: in total, and the median, 99th percentile and
// largest of one wait.
std::string Distribution(MeasuringClock& clock) {
  std::string text;
  for (auto& [ms, overs] : clock.by_length) {
    double total = 0;
    for (const double over : overs) total += over;
    std::sort(overs.begin(), overs.end());
    // Nearest rank; with fewer than a hundred waits the 99th percentile is the largest.
    const auto rank = [&](double share) {
      const auto index = static_cast<std::size_t>(std::ceil(share * double(overs.size()))) - 1;
      return 1e3 * overs[std::min(index, overs.size() - 1)];
    };
    char part[160];
    std::snprintf(part, sizeof part,
                  "\n         %5u ms x %3zu: +%6.1f ms   each: median %4.0f us, p99 %5.0f us, "
                  "max %6.0f us",
                  ms, overs.size(), total, rank(0.5), rank(0.99), 1e3 * overs.back());
    text += part;
  }
  return text;
}

Result Run(const std::string& path, std::chrono::microseconds latency,
           const std::vector<std::uint8_t>& expected_flash) {
  // The real clock inside also gives this thread the least timer slack, which the virtual
  // device's latency sleeps share.
  MeasuringClock clock;
  VirtualKv318::Settings settings;
  settings.firmware = Firmware::kBootloader;
  auto owned = std::make_unique<InProcessController>(settings, /*plugged=*/true);
  InProcessController* controller = owned.get();
  // A successful update never asks; a failed one gets No at once instead of waiting for a user.
  auto dialogs = std::make_unique<kv318::updater::testing::RecordingDialogs>();
  kv318::updater::testing::RecordingDialogs* asked = dialogs.get();

  kv318::updater::TMainSetup setup;
  setup.controller = std::move(owned);
  setup.clock = &clock;
  setup.arguments = {QString::fromStdString(path)};
  setup.dialogs = std::move(dialogs);
  setup.expected_vendor = controller->board().settings().vendor;
  setup.echo_log = false;
  setup.quit_application = [] {};
  kv318::updater::TMain window(std::move(setup));
  window.show();
  if (!kv318::testing::PumpUntil([&] { return window.Attached(); }, 5000)) {
    std::fprintf(stderr, "the virtual bootloader was not attached\n");
    std::exit(1);
  }
  controller->board().flash().fill(0x00);  // an old firmware in place
  controller->board().faults().latency = latency;
  controller->board().trace().clear();
  // The board's own bookkeeping is no part of the program's cost (real hardware costs the host
  // nothing): room for the whole run's trace is made before the clock starts.
  controller->board().trace().reserve(80000);

  const double cpu_start = kv318::bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  window.MainMenuCPU_UpDate();
  const auto end = std::chrono::steady_clock::now();
  const double cpu_end = kv318::bench::CpuSeconds();

  Result result;
  result.wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  const auto& trace = controller->board().trace();
  result.transfers = trace.size();
  result.minimum_ms = MandatedWaitMs(trace) + static_cast<double>(trace.size()) *
                                                  static_cast<double>(latency.count()) / 1e3;
  result.cpu_share = (cpu_end - cpu_start) * 1e3 / result.wall_ms;
  result.wait_overshoot_ms = clock.overshoot_ms;
  result.waits = Distribution(clock);
  const auto& flash = controller->board().flash();
  const bool flash_ok = std::equal(expected_flash.begin(), expected_flash.end(), flash.begin());
  const QStringList lines = window.LogLines();
  result.ok =
      asked->asked == 0 && flash_ok && lines.contains(QStringLiteral("*** ОБНОВЛЕНИЕ - OK ***"));
  return result;
}

// One update over the virtual-device protocol against the kv318-sim listening on `socket`.
int RunOverSocket(const std::string& socket, const std::string& path) {
  MeasuringClock clock;
  auto dialogs = std::make_unique<kv318::updater::testing::RecordingDialogs>();
  kv318::updater::testing::RecordingDialogs* asked = dialogs.get();
  kv318::updater::TMainSetup setup;
  setup.controller = kv318::CreateVirtualDeviceController(socket);
  setup.clock = &clock;
  setup.arguments = {QString::fromStdString(path)};
  setup.dialogs = std::move(dialogs);
  setup.expected_vendor = kv318::ExpectedVendorName();
  setup.echo_log = false;
  setup.quit_application = [] {};
  kv318::updater::TMain window(std::move(setup));
  window.show();
  if (!kv318::testing::PumpUntil([&] { return window.Attached(); }, 5000)) {
    std::fprintf(stderr, "no bootloader was attached over %s\n", socket.c_str());
    return 1;
  }
  // Only the update's own waits count: not those of the attachment.
  clock.asked_ms = 0;
  clock.overshoot_ms = 0;
  clock.by_length.clear();
  const double cpu_start = kv318::bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  window.MainMenuCPU_UpDate();
  const auto end = std::chrono::steady_clock::now();
  const double cpu_end = kv318::bench::CpuSeconds();
  const double wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  const bool ok =
      asked->asked == 0 && window.LogLines().contains(QStringLiteral("*** ОБНОВЛЕНИЕ - OK ***"));
  std::printf("%-6s %10s %12s %8s %8s %14s\n", "image", "wall ms", "asked ms", "ratio", "CPU %",
              "waits over ms");
  std::printf("%-6s %10.0f %12.0f %8.4f %8.2f %14.0f%s\n", path.substr(path.rfind('.')).c_str(),
              wall_ms, clock.asked_ms, wall_ms / clock.asked_ms,
              100.0 * (cpu_end - cpu_start) * 1e3 / wall_ms, clock.overshoot_ms,
              ok ? "" : "  UPDATE FAILED");
  std::printf("       waits beyond what was asked:%s\n", Distribution(clock).c_str());
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);

  std::mt19937 random(318);
  std::vector<std::uint8_t> image(kv318::sim::kFlashSize);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  const std::vector<std::uint8_t> cbin = kv318::sim::MakeCbin(image);
  const std::string stem = "/tmp/update_bench_" + std::to_string(::getpid());
  const std::string bin_path = stem + ".bin";
  const std::string cbin_path = stem + ".cbin";
  std::ofstream(bin_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  std::ofstream(cbin_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(cbin.data()), static_cast<std::streamsize>(cbin.size()));

  if (argc == 4 && std::string(argv[1]) == "--socket") {
    const std::string path = std::string(argv[3]) == "cbin" ? cbin_path : bin_path;
    const int status = RunOverSocket(argv[2], path);
    std::remove(bin_path.c_str());
    std::remove(cbin_path.c_str());
    return status;
  }
  std::printf("%-6s %-8s %10s %12s %8s %8s %10s %14s\n", "image", "latency", "wall ms",
              "minimum ms", "ratio", "CPU %", "transfers", "waits over ms");
  const std::string only_image = argc > 1 ? argv[1] : "";
  const std::string only_latency = argc > 2 ? argv[2] : "";
  bool all_ok = true;
  for (const auto& [kind, path] :
       {std::pair<const char*, std::string>{".bin", bin_path}, {".cbin", cbin_path}}) {
    if (!only_image.empty() && "." + only_image != kind) continue;
    for (const int latency_ms : {0, 1}) {
      if (!only_latency.empty() && std::to_string(latency_ms) != only_latency) continue;
      const Result r = Run(path, std::chrono::milliseconds(latency_ms), image);
      std::printf("%-6s %5d ms %10.0f %12.0f %8.4f %8.2f %10zu %14.0f%s\n", kind, latency_ms,
                  r.wall_ms, r.minimum_ms, r.wall_ms / r.minimum_ms, 100.0 * r.cpu_share,
                  r.transfers, r.wait_overshoot_ms, r.ok ? "" : "  UPDATE FAILED");
      std::printf("       waits beyond what was asked:%s\n", r.waits.c_str());
      std::fflush(stdout);
      all_ok = all_ok && r.ok;
    }
  }
  std::remove(bin_path.c_str());
  std::remove(cbin_path.c_str());
  return all_ok ? 0 : 1;
}
