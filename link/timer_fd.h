#pragma once

#include <sys/timerfd.h>

#include <chrono>

namespace kv318 {

// Arms a CLOCK_MONOTONIC timerfd (steady_clock's clock on Linux) to fire once at `deadline`. A
// deadline of 0 would disarm it: it fires a nanosecond later instead. False when the kernel
// refuses.
inline bool ArmTimerFdAt(int fd, std::chrono::steady_clock::time_point deadline) {
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(seconds.count());
  spec.it_value.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr) == 0;
}

}  // namespace kv318
