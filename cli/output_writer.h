#pragma once

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv318::cli {

// Writes what a run keeps for others (the reports, the metrics, the units' logs) on a thread of
// its own, so that a slow disk (every save is synced) never holds the thread that watches the
// units. A save queued for a file replaces one for the same file not yet written: only the latest
// state of a report matters. Called from one thread.
class OutputWriter {
 public:
  OutputWriter();
  ~OutputWriter();  // writes what is queued first
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // `write` saves `text` whole at `path` and says why it could not (empty: written).
  using SaveFunction =
      std::function<bool(const QString& path, const std::string& text, std::string& error)>;
  void Save(const QString& path, std::string text, SaveFunction write);
  // Any other write, in the order given; returns false with the reason. A `minor` one's failure
  // is told but fails nothing (a unit's log).
  void Do(std::function<bool(std::string& error)> write, bool minor = false);
  // Waits until everything queued so far is written.
  void Flush();

  struct Failure {
    std::string error;
    bool minor = false;
  };
  // The writes that failed since the last call.
  [[nodiscard]] std::vector<Failure> TakeFailures();

 private:
  struct PendingSave {
    std::string text;
    SaveFunction write;
  };
  void Work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::map<QString, PendingSave> saves_;
  struct Other {
    std::function<bool(std::string&)> write;
    bool minor = false;
  };
  std::deque<Other> others_;
  bool writing_ = false;
  bool stop_ = false;
  std::vector<Failure> failures_;
  std::thread thread_;
};

}  // namespace kv318::cli
