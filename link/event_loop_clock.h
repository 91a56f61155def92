#pragma once

#include <chrono>

#include "link/clock.h"

namespace kv318 {

// The real clock. PumpWait runs a local Qt event loop that a precise single-shot timer ends, so
// the program's events keep flowing during the wait without spinning a core. Made on the thread
// that waits: it sets that thread's timer slack to the least.
class EventLoopClock final : public Clock {
 public:
  EventLoopClock();
  std::uint32_t TickMs() override;
  std::chrono::milliseconds Elapsed() override;
  std::uint32_t PumpWait(std::uint32_t ms) override;
  void Sleep(std::uint32_t ms) override;

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace kv318
