#pragma once

#include <cstdint>
#include <string>

#include "log_sink.h"

namespace kv318::updater {

// Passes lines on to another log and counts the appends, so that an operation can tell whether
// its start line is still the last one before it replaces it: a removal handled during one of
// its waits appends its own line, which must not be the one deleted.
class CountingLog final : public LogSink {
 public:
  explicit CountingLog(LogSink& inner) : LogSink(false), inner_(inner) {}

  std::uint64_t appended() const { return appended_; }

 protected:
  void DoAppend(const std::string& line) override {
    inner_.Append(line);
    ++appended_;
  }
  void DoDeleteLast() override { inner_.DeleteLast(); }

 private:
  LogSink& inner_;
  std::uint64_t appended_ = 0;
};

}  // namespace kv318::updater
