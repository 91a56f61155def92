#pragma once

#include <chrono>
#include <cstdint>

namespace kv318 {

// Time as the link sees it. Only the real clock waits; tests use a fake that records each wait
// and returns at once.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since some fixed start; wraps at 2^32.
  virtual std::uint32_t TickMs() = 0;
  // Time since some fixed start that does not wrap, for durations that may run for days (a
  // station's). By default TickMs's, for clocks that never run that long.
  virtual std::chrono::milliseconds Elapsed() { return std::chrono::milliseconds(TickMs()); }
  // Waits ms milliseconds while the program's events keep flowing (repaints, device arrivals and
  // removals, timers, menu clicks can run nested inside the wait). Returns the elapsed
  // milliseconds, which callers may ignore. PumpWait(0) returns 0 at once and dispatches nothing.
  virtual std::uint32_t PumpWait(std::uint32_t ms) = 0;
  // Waits ms milliseconds and dispatches nothing.
  virtual void Sleep(std::uint32_t ms) = 0;
};

}  // namespace kv318
