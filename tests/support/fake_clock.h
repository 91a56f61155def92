#pragma once

#include <functional>
#include <vector>

#include "link/clock.h"
#include "link/device_link.h"

namespace kv318::testing {

// A clock that never waits: it records every wait, advances its time by it, and returns at once.
// on_pump, when set, runs inside each PumpWait, as events dispatched during the wait would.
class FakeClock final : public Clock {
 public:
  struct Taken {
    WaitKind kind;
    std::uint32_t ms;
    bool operator==(const Taken&) const = default;
  };

  std::uint32_t TickMs() override { return now; }
  std::uint32_t PumpWait(std::uint32_t ms) override {
    if (ms == 0) return 0;
    waits.push_back({WaitKind::kPump, ms});
    now += ms;
    if (on_pump) on_pump(ms);
    return ms;
  }
  void Sleep(std::uint32_t ms) override {
    waits.push_back({WaitKind::kSleep, ms});
    now += ms;
  }

  std::uint32_t now = 0;
  std::vector<Taken> waits;
  std::function<void(std::uint32_t)> on_pump;
};

}  // namespace kv318::testing
