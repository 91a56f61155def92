#include "event_loop_clock.h"

#include <QEventLoop>
#include <QTimer>
#include <thread>

namespace kv318 {

EventLoopClock::EventLoopClock() : start_(std::chrono::steady_clock::now()) {}

std::uint32_t EventLoopClock::TickMs() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::uint32_t EventLoopClock::PumpWait(std::uint32_t ms) {
  if (ms == 0) return 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(ms);
  // A precise timer can fire a fraction of a millisecond early; go round again until the whole
  // wait has passed. Each round sleeps in the event loop, never spins.
  for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    QEventLoop loop;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(static_cast<int>(left.count()));
    loop.exec();
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void EventLoopClock::Sleep(std::uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace kv318
