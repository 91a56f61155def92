/*
 * Keeps logged lines in memory for tests to compare: DoAppend adds one, DoDeleteLast takes back
 * the newest and ignores an empty list.
 */
#pragma once

#include <string>
#include <vector>

#include "link/log_sink.h"

namespace kv318::testing {

class RecordingLog final : public LogSink {
 public:
  RecordingLog() : LogSink(false) {}
  std::vector<std::string> lines;

 protected:
  void DoAppend(const std::string& line) override { lines.push_back(line); }
  void DoDeleteLast() override {
    if (!lines.empty()) lines.pop_back();
  }
};

}  // namespace kv318::testing
