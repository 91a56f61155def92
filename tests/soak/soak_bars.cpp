// The configurator's part of the soak: external-LED bar changes in a row, now and then with a
// seeded random fault. Rules: every change made without a fault reaches the device, and after the
// device has left it is attached again when it comes back.
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QSlider>
#include <QTextDocument>
#include <cstdio>
#include <iterator>
#include <random>

#include "configurator/main_window.h"
#include "tests/faults/tapped_controller.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_faults.h"
#include "tests/support/fake_clock.h"
#include "tests/support/pump_until.h"

namespace kv318::soak {

namespace {

using namespace configurator;  // NOLINT: the window under test and its pieces

// What a change may meet. The board leaves the bus within the change's five group writes.
constexpr Fault kChangeFaults[] = {Fault::kOneLostReply, Fault::kOneWrongEcho, Fault::kNoReply,
                                   Fault::kWrongEcho, Fault::kUnplugged};

// One change in this many meets a fault.
constexpr unsigned kFaultEvery = 50;

}  // namespace

int SoakBarChanges(const Options& options) {
  if (options.changes <= 0) return 0;
  std::mt19937 random(options.seed + 1);
  auto controller = std::make_unique<faults::TappedController>(sim::VirtualKv318::Settings{});
  faults::TappedController* sim = controller.get();
  sim::VirtualKv318& board = sim->board();
  board.SetTraceEnabled(options.trace);
  testing::FakeClock clock;
  TMain::Options window_options;
  window_options.vendor_name = board.settings().vendor;
  window_options.echo_log = false;
  TMain window(std::move(controller), clock, QStringList{}, window_options);

  const auto attach = [&] { return sim->BringBack([&] { return window.Attached(); }); };
  if (!attach()) {
    std::printf("changes: the device was never attached\n");
    return 1;
  }

  int broken = 0;
  int faults_armed = 0;
  int reattached = 0;
  for (int change = 0; change < options.changes; ++change) {
    const bool with_fault = random() % kFaultEvery == 0;
    if (with_fault) {
      ++faults_armed;
      const Fault fault = kChangeFaults[random() % std::size(kChangeFaults)];
      Arm(board.faults(), fault, fault == Fault::kUnplugged ? static_cast<int>(random() % 10) : 0);
    }
    const int led = change % kRgbLedCount;
    QSlider* bar = window.RgbCurrentBars[static_cast<std::size_t>(led)];
    const int span = bar->maximum() - bar->minimum() + 1;
    const int value =
        bar->minimum() + (bar->value() - bar->minimum() + 1 +
                          static_cast<int>(random() % static_cast<unsigned>(span - 1))) %
                             span;
    bar->setValue(value);
    QCoreApplication::processEvents();
    if (!with_fault && board.rgb_leds()[static_cast<std::size_t>(led)] != value) {
      ++broken;
      std::printf("change %d: LED %d holds %d, the bar %d\n", change + 1, led + 1,
                  board.rgb_leds()[static_cast<std::size_t>(led)], value);
    }
    if (with_fault) {
      // Whatever the fault left, the next changes start without it.
      const bool left = !window.Attached() || !board.OnBus();
      if (left) ++reattached;
      if (!attach()) {
        std::printf("change %d: the device was not attached again\n", change + 1);
        return broken + 1;
      }
    }
    if ((change + 1) % options.report_every == 0) {
      clock.waits.clear();
      std::printf("changes %6d: %d faults, %d re-plugs; log %lld lines; %s\n", change + 1,
                  faults_armed, reattached,
                  static_cast<long long>(window.Memo->document()->blockCount()),
                  Describe(ReadMemory()).c_str());
      std::fflush(stdout);
    }
  }
  return broken;
}

}  // namespace kv318::soak
