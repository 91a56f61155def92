#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "link/clock.h"

namespace kv318 {

// How early to wake before a deadline so that the wait ends on it. A thread that sleeps until a
// deadline wakes after it by the machine's wake-up latency: tens of microseconds after a short
// sleep, a hundred and more after sleeps of several milliseconds on a virtual machine whose idle
// CPU the host has put to sleep. The margin is learned from the wake-ups themselves, per length
// of wait (in powers of two of milliseconds), and is never more than kMaxEarly: the rest of a
// wait after an early wake-up is spent checking the time, which costs CPU.
class WakeMargin {
 public:
  static constexpr std::chrono::microseconds kMaxEarly{200};

  // How long before a deadline `ms` milliseconds away to ask to be woken.
  std::chrono::nanoseconds Early(std::uint32_t ms) const;
  // A wake-up asked for a wait of `ms` came `late` after the time asked (negative: early).
  // The margin follows a high quantile of the lateness: a late wake-up raises it by a quarter
  // of the difference, one on time lowers it by a thirty-second.
  void Woke(std::uint32_t ms, std::chrono::nanoseconds late);

 private:
  static std::size_t Bucket(std::uint32_t ms);
  std::array<std::chrono::nanoseconds, 33> early_{};
};

// The real clock. PumpWait runs a local Qt event loop that a timerfd at the deadline ends, so the
// program's events keep flowing during the wait without spinning a core. Made on the thread that
// waits, and used by it alone: it sets that thread's timer slack to the least, and learns that
// thread's wake-up latency. Both kinds of wait wake up a little before the deadline (WakeMargin)
// and end on it; none ever ends before it. While another thread of the process is inside a wait
// too, a wait sleeps to its deadline instead: many threads checking the time at once would take
// the cores from the work they wait for.
class EventLoopClock final : public Clock {
 public:
  EventLoopClock();
  std::uint32_t TickMs() override;
  std::chrono::milliseconds Elapsed() override;
  std::uint32_t PumpWait(std::uint32_t ms) override;
  void Sleep(std::uint32_t ms) override;

 private:
  std::chrono::steady_clock::time_point start_;
  WakeMargin pump_margin_;
  WakeMargin sleep_margin_;
};

}  // namespace kv318
