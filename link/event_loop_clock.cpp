#include "link/event_loop_clock.h"

#include <sys/prctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <ctime>
#include <optional>

#include "link/timer_fd.h"

namespace kv318 {

namespace {

// A one-shot timerfd at an absolute monotonic deadline. The event loop wakes on it with the
// kernel's timer precision (microseconds), where Qt's own timers round to whole milliseconds: a
// millisecond lost on each of the hundreds of short waits of a firmware update adds up.
class DeadlineFd {
 public:
  explicit DeadlineFd(std::chrono::steady_clock::time_point deadline)
      : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (fd_ < 0) return;
    if (!ArmTimerFdAt(fd_, deadline)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~DeadlineFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  DeadlineFd(const DeadlineFd&) = delete;
  DeadlineFd& operator=(const DeadlineFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Sleeps until `deadline` on CLOCK_MONOTONIC (steady_clock's clock on Linux), signals or not.
void SleepUntil(std::chrono::steady_clock::time_point deadline) {
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The threads of the process inside a wait of an EventLoopClock now, and this thread's nesting of
// such waits. The early wake-up is for a program whose one thread waits for its device (a window):
// with several waiting at once (kv318ctl's units, one worker each), their last stretches would
// take the cores that the other units' exchanges need, so each waits asleep to its deadline.
std::atomic<int> g_waiting_threads{0};
thread_local int t_wait_depth = 0;

class WaitingThread {
 public:
  WaitingThread() {
    if (t_wait_depth++ == 0) ++g_waiting_threads;
  }
  ~WaitingThread() {
    if (--t_wait_depth == 0) --g_waiting_threads;
  }
  WaitingThread(const WaitingThread&) = delete;
  WaitingThread& operator=(const WaitingThread&) = delete;
  // No other thread waits now.
  static bool Alone() { return g_waiting_threads.load(std::memory_order_relaxed) <= 1; }
};

// The last stretch of a wait that woke up early: at most WakeMargin::kMaxEarly of looking at
// the time, which a sleep could not end as precisely.
void FinishAt(std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

}  // namespace

std::size_t WakeMargin::Bucket(std::uint32_t ms) {
  return static_cast<std::size_t>(std::bit_width(ms));
}

std::chrono::nanoseconds WakeMargin::Early(std::uint32_t ms) const { return early_[Bucket(ms)]; }

void WakeMargin::Woke(std::uint32_t ms, std::chrono::nanoseconds late) {
  std::chrono::nanoseconds& early = early_[Bucket(ms)];
  if (late > early) {
    early += (late - early) / 4;
  } else {
    early -= (early - late) / 32;
  }
  early = std::clamp<std::chrono::nanoseconds>(early, std::chrono::nanoseconds{0}, kMaxEarly);
}

EventLoopClock::EventLoopClock() : start_(std::chrono::steady_clock::now()) {
  // The kernel may end a thread's sleeps up to its timer slack (50 us by default) late. A firmware
  // update waits some nine hundred times; the device's waits should end when they are due.
  static_cast<void>(::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL));
}

std::uint32_t EventLoopClock::TickMs() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

std::chrono::milliseconds EventLoopClock::Elapsed() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_);
}

std::uint32_t EventLoopClock::PumpWait(std::uint32_t ms) {
  if (ms == 0) return 0;
  const WaitingThread waiting;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(ms);
  const auto early = WaitingThread::Alone() ? pump_margin_.Early(ms) : std::chrono::nanoseconds{0};
  const auto wake_at = deadline - early;
  DeadlineFd timer(wake_at);
  // When the timer woke this thread: the wake-up latency, which the margin learns. Taken in the
  // handler, so that a nested wait that keeps the loop past our deadline does not count as it.
  std::optional<std::chrono::steady_clock::time_point> fired;
  // Each round sleeps in a local event loop until the wake-up; events are dispatched meanwhile.
  // A nested wait that ends after ours makes the loop come back late, never early.
  for (auto now = start; now < wake_at; now = std::chrono::steady_clock::now()) {
    QEventLoop loop;
    bool woken = false;
    const auto wake = [&] {
      if (!fired) fired = std::chrono::steady_clock::now();
      woken = true;
      loop.quit();
    };
    if (timer.fd() >= 0) {
      QSocketNotifier notifier(timer.fd(), QSocketNotifier::Read);
      QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&] {
        // An expired timerfd stays readable. When a nested wait keeps the event loop busy past
        // our deadline, a notifier left on would fire on every pass of that loop and spin a core
        // until the nested wait ends: once is enough.
        notifier.setEnabled(false);
        wake();
      });
      loop.exec();
    } else {
      QTimer fallback;
      fallback.setTimerType(Qt::PreciseTimer);
      fallback.setSingleShot(true);
      QObject::connect(&fallback, &QTimer::timeout, &loop, wake);
      fallback.start(
          static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count()));
      loop.exec();
    }
    if (!woken) {
      // Once the application is quitting, event loops return at once: finish the wait asleep
      // instead of spinning through it.
      SleepUntil(wake_at);
      break;
    }
  }
  if (fired) pump_margin_.Woke(ms, *fired - wake_at);
  FinishAt(deadline);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void EventLoopClock::Sleep(std::uint32_t ms) {
  if (ms == 0) return;
  const WaitingThread waiting;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  const auto early = WaitingThread::Alone() ? sleep_margin_.Early(ms) : std::chrono::nanoseconds{0};
  const auto wake_at = deadline - early;
  SleepUntil(wake_at);
  sleep_margin_.Woke(ms, std::chrono::steady_clock::now() - wake_at);
  FinishAt(deadline);
}

}  // namespace kv318
