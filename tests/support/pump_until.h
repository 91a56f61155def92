#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace kv318::testing {

// Lets the event loop run until `done` holds, for at most `limit_ms` of real time; true when it
// holds. For the in-process virtual device, whose arrivals and removals come through the event
// loop: sanitized and loaded runs take their time, so tests wait for what they expect rather
// than for a fixed while.
template <typename Done>
bool PumpUntil(Done done, int limit_ms = 2000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > limit_ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Lets the event loop run for `ms` of real time, whatever comes.
inline void PumpFor(int ms) {
  PumpUntil([] { return false; }, ms);
}

}  // namespace kv318::testing
