// The time from a device leaving the bus (its node gone, the remove uevent sent) to KV318's log
// line about it, and from its return to the line that it is attached again; KV318 runs as a user
// runs it, on emulated hidraw nodes, once with the udev monitor and once with the poll.
#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kv318::e2e::Process;
using kv318::sim::HidrawTestbed;

const std::string kAttached = "USB-устройство KV318 подключено";
const std::string kDetached = "USB-устройство KV318 извлечено";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void Print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("  %-28s min %7.1f ms   median %7.1f ms   max %7.1f ms   (%zu runs)\n", what,
              ms.front(), ms[ms.size() / 2], ms.back(), ms.size());
}

// False when KV318 did not log what it should have.
bool Measure(const char* hotplug, int runs) {
  HidrawTestbed testbed;
  HidrawTestbed::BoardOptions options;
  const int board = testbed.AddBoard(options);
  auto env = testbed.ChildEnvironment();
  env.emplace_back("KV318_VIRTUAL_DEVICE", "");
  env.emplace_back("KV318_HOTPLUG", hotplug);
  env.emplace_back("QT_QPA_PLATFORM", "offscreen");
  Process configurator(KV318_BIN, {}, env);
  int at = configurator.WaitForLine(kAttached, 30s);
  if (at < 0) return false;
  std::vector<double> removal;
  std::vector<double> arrival;
  // A pause of random length before each plug and unplug, so that they do not keep in step with
  // the poll.
  std::mt19937 random(318);
  std::uniform_int_distribution<int> pause_ms(0, 300);
  for (int i = 0; i < runs; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    testbed.Unplug(board);
    const Clock::time_point left = testbed.LastDeparture(board);
    at = configurator.WaitForLine(kDetached, 10s, at + 1);
    if (at < 0) return false;
    removal.push_back(Ms(Clock::now() - left));
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const Clock::time_point back = Clock::now();
    testbed.Plug(board);
    at = configurator.WaitForLine(kAttached, 10s, at + 1);
    if (at < 0) return false;
    arrival.push_back(Ms(Clock::now() - back));
  }
  std::printf("%s\n", hotplug);
  Print("removal -> \"извлечено\"", removal);
  Print("plug-in -> \"подключено\"", arrival);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (!HidrawTestbed::PreloadActive()) {
    std::fprintf(stderr, "hotplug_latency: run it under umockdev-wrapper\n");
    return 2;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  for (const char* hotplug : {"monitor", "poll"}) {
    if (!Measure(hotplug, runs)) {
      std::fprintf(stderr, "hotplug_latency: KV318 did not log the expected line (%s)\n", hotplug);
      return 1;
    }
  }
  return 0;
}
