/*
 * Runs each job on a QThread of its own and queues those over the limit. Add launches or queues a
 * job; Work runs on the job's thread and posts progress and the result back to the pool's thread,
 * where the end of one job launches the next. The queue, the count and the thread list are
 * therefore used on the pool's thread alone and need no lock, while stop_ is read on both sides
 * and is atomic.
 */
#include "cli/job_pool.h"

#include <QMetaObject>
#include <algorithm>

namespace kv318::cli {

void UnitLog::DoAppend(const std::string& line) {
  lines.push_back(LogLine(std::chrono::system_clock::now(), line));
}

void UnitLog::DoDeleteLast() {
  if (!lines.empty()) lines.pop_back();
}

JobPool::JobPool(UnitDirectory& directory, std::function<std::unique_ptr<Clock>()> worker_clock,
                 Reporter& reporter, int at_once)
    : directory_(directory),
      worker_clock_(std::move(worker_clock)),
      reporter_(reporter),
      at_once_(at_once) {}

JobPool::~JobPool() {
  Stop();
  // The jobs use members of the pool, so they must end before it goes. Results still posted by
  // then are dropped with the pool, and `ended` is not called for them.
  for (const auto& thread : threads_) thread->wait();
}

void JobPool::Add(const UnitJob& job) {
  if (stop_) return;
  if (at_once_ > 0 && running_ >= at_once_) {
    waiting_.push_back(job);
    return;
  }
  Launch(job);
}

std::optional<UnitJob> JobPool::TakeWaiting(const std::string& unit) {
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [&unit](const UnitJob& job) {
    return UnitKey(job.unit.info) == unit;
  });
  if (it == waiting_.end()) return std::nullopt;
  UnitJob job = *it;
  waiting_.erase(it);
  return job;
}

std::vector<UnitJob> JobPool::DropWaiting() {
  std::vector<UnitJob> dropped(waiting_.begin(), waiting_.end());
  waiting_.clear();
  return dropped;
}

void JobPool::Stop() {
  stop_ = true;
  waiting_.clear();
}

void JobPool::Launch(const UnitJob& job) {
  ++running_;
  if (started) started(job);
  // The job is copied into the thread's function, as the caller's reference may be gone before
  // Work reads it.
  threads_.emplace_back(QThread::create([this, job] { Work(job); }));
  threads_.back()->start();
}

void JobPool::Work(const UnitJob& job) {
  const std::unique_ptr<Clock> clock = worker_clock_();
  const std::string name = UnitName(job.unit.info);
  const Operation operation = job.operation;
  // A station's lines name the unit's slot (or port) first.
  const std::string slot = operation == Operation::kStation ? SlotOf(job.unit.info) : "";
  UnitLog log;
  log.Append(std::string("kv318ctl ") + Name(operation) + " " + name);
  const auto start = clock->Elapsed();
  const std::function<void(Phase, int)> progress = [&](Phase phase, int percent) {
    QMetaObject::invokeMethod(this, [this, name, operation, phase, percent, slot] {
      reporter_.Progress(name, operation, phase, percent, slot);
    });
  };
  JobResult result;
  result.job = job;
  result.outcome = RunUnitJob(job, directory_, *clock, log, progress, stop_);
  result.ms = (clock->Elapsed() - start).count();
  log.Append(result.outcome.ok ? "kv318ctl: ok" : "kv318ctl: failed: " + result.outcome.error);
  result.lines = std::move(log.lines);
  // Taken here because inside the posted call the current thread is the pool's.
  QThread* const self = QThread::currentThread();
  QMetaObject::invokeMethod(this, [this, self, result = std::move(result)] {
    // The thread has nothing left to do but return: it is joined and let go here, so that a
    // station that runs for hours keeps no thread of a unit that has ended.
    const auto it = std::find_if(threads_.begin(), threads_.end(),
                                 [self](const auto& thread) { return thread.get() == self; });
    if (it != threads_.end()) {
      (*it)->wait();
      threads_.erase(it);
    }
    --running_;
    if (!waiting_.empty() && !stop_) {
      const UnitJob next = waiting_.front();
      waiting_.pop_front();
      Launch(next);
    }
    // Comes after the next launch, so running() already counts that job when `ended` is called.
    if (ended) ended(result);
  });
}

}  // namespace kv318::cli
