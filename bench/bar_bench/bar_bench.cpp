// How fast the configurator follows a drag of an external-LED current-level bar.
//
// Every position change runs the real handler path (valueChanged -> TrackBarRGBCurrent -> five
// WriteRgb, ten transfers) against the in-process virtual device. The protocol cannot do better
// than one change per (transfers per change x latency per transfer); the bench prints the rate
// it reached and, where the latency is not 0, that rate as a share of the limit.
//
//   bar_bench [changes]     (default 1000; runs at 0 ms and at 1 ms per transfer)

#include <QApplication>
#include <QSlider>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "configurator/main_window.h"
#include "link/event_loop_clock.h"
#include "sim/in_process_controller.h"
#include "tests/support/pump_until.h"

namespace {

struct Result {
  double seconds = 0;
  std::size_t transfers = 0;
  bool device_follows = false;
};

Result Run(int changes, std::chrono::microseconds latency) {
  kv318::EventLoopClock clock;
  auto owned = std::make_unique<kv318::sim::InProcessController>(
      kv318::sim::VirtualKv318::Settings{}, /*plugged=*/true);
  kv318::sim::InProcessController* controller = owned.get();
  kv318::configurator::TMain::Options options;
  options.vendor_name = controller->board().settings().vendor;
  options.echo_log = false;
  kv318::configurator::TMain window(std::move(owned), clock, {}, options);
  if (!kv318::testing::PumpUntil([&] { return window.Attached(); }, 5000)) {
    std::fprintf(stderr, "the virtual device was not attached\n");
    std::exit(1);
  }
  controller->board().faults().latency = latency;

  // A drag back and forth over the whole range of LED 7's bar: every step is a real change.
  QSlider* bar = window.RgbCurrentBars[6];
  bar->setValue(0);  // the start of the drag, not counted
  controller->board().trace().clear();
  // The board's own bookkeeping is no part of the program's cost: room for the whole run's trace
  // (ten transfers a change) is made before the clock starts.
  controller->board().trace().reserve(static_cast<std::size_t>(changes) * 10);
  int value = 0;
  int step = 1;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < changes; ++i) {
    if (value + step > 255 || value + step < 0) step = -step;
    value += step;
    bar->setValue(value);
  }
  const auto end = std::chrono::steady_clock::now();

  Result result;
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.transfers = controller->board().trace().size();
  result.device_follows = controller->board().rgb_leds()[6] == value;
  return result;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const int changes = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (changes <= 0) {
    std::fprintf(stderr, "usage: bar_bench [changes]\n");
    return 2;
  }

  bool device_followed = true;
  for (const int latency_ms : {0, 1}) {
    const Result r = Run(changes, std::chrono::milliseconds(latency_ms));
    const double per_change = static_cast<double>(r.transfers) / changes;
    const double rate = changes / r.seconds;
    std::printf("latency %d ms: %d changes in %.3f s, %.1f transfers per change, %.1f changes/s",
                latency_ms, changes, r.seconds, per_change, rate);
    std::printf("\n");
    if (latency_ms > 0) {
      const double limit = 1000.0 / (per_change * latency_ms);
      const double share = rate / limit;
      std::printf("  protocol limit %.1f changes/s: %.3f of it (target 0.95: %s)\n", limit, share,
                  share >= 0.95 ? "met" : "NOT met");
    }
    if (!r.device_follows) {
      std::printf("  the device did NOT follow the bar\n");
      device_followed = false;
    }
  }
  return device_followed ? 0 : 1;
}
