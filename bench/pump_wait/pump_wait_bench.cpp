// How close PumpWait comes to the time asked for, and what it costs in CPU.
#include <QCoreApplication>
#include <chrono>
#include <cstdio>

#include "bench/support/bench_support.h"
#include "link/event_loop_clock.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  kv318::EventLoopClock clock;
  std::printf("%8s %8s %14s %14s %10s\n", "wait_ms", "rounds", "asked_ms", "wall_ms", "cpu_share");
  for (const std::uint32_t ms : {1u, 8u, 20u, 100u}) {
    // The shortest waits get more rounds, so a small error per wait adds up to something
    // measurable: 1 ms asks for 200 ms in total, 8 ms for 1600, 20 ms for 400 and 100 ms for 2000.
    const int rounds = ms < 20 ? 200 : 20;
    const double cpu_before = kv318::bench::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) clock.PumpWait(ms);
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // Scaled to milliseconds to match wall, since the share printed below is their ratio.
    const double cpu = (kv318::bench::CpuSeconds() - cpu_before) * 1000.0;
    std::printf("%8u %8d %14u %14.1f %9.2f%%\n", ms, rounds, ms * rounds, wall, 100.0 * cpu / wall);
  }
  return 0;
}
