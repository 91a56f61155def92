/*
 * Runs queued writes one at a time on a worker thread, with both queues and the failures under one
 * mutex. Writes given to Do go first, in order; saves follow by path. The mutex is released during
 * a write, so callers can go on queuing.
 */
#include "cli/output_writer.h"

namespace kv318::cli {

OutputWriter::OutputWriter() : thread_([this] { Work(); }) {}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void OutputWriter::Save(const QString& path, std::string text, SaveFunction write) {
  {
    std::lock_guard lock(mutex_);
    saves_[path] = PendingSave{std::move(text), std::move(write)};
  }
  wake_.notify_all();
}

void OutputWriter::Do(std::function<bool(std::string& error)> write, bool minor) {
  {
    std::lock_guard lock(mutex_);
    others_.push_back(Other{std::move(write), minor});
  }
  wake_.notify_all();
}

void OutputWriter::Flush() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return saves_.empty() && others_.empty() && !writing_; });
}

std::vector<OutputWriter::Failure> OutputWriter::TakeFailures() {
  std::lock_guard lock(mutex_);
  std::vector<Failure> taken;
  taken.swap(failures_);
  return taken;
}

void OutputWriter::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !saves_.empty() || !others_.empty(); });
    // Tests the queues, not stop_: after the destructor sets stop_, the loop still drains what is
    // left before the thread ends.
    if (saves_.empty() && others_.empty()) return;  // stopped, and nothing is left
    std::function<bool(std::string&)> write;
    bool minor = false;
    if (!others_.empty()) {
      write = std::move(others_.front().write);
      minor = others_.front().minor;
      others_.pop_front();
    } else {
      auto node = saves_.extract(saves_.begin());
      write = [path = node.key(), save = std::move(node.mapped())](std::string& error) {
        return save.write(path, save.text, error);
      };
    }
    // Marks the entry that has left its queue but is not written yet; without it Flush could find
    // both queues empty and return too early.
    writing_ = true;
    lock.unlock();
    std::string error;
    const bool ok = write(error);
    lock.lock();
    writing_ = false;
    if (!ok) failures_.push_back(Failure{error, minor});
    if (saves_.empty() && others_.empty()) idle_.notify_all();
  }
}

}  // namespace kv318::cli
