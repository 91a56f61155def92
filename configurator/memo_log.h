#pragma once

#include <QPlainTextEdit>

#include "link/log_sink.h"

namespace kv318::configurator {

// The window's log pane as a LogSink: one appended line per message, nothing ever cleared, no
// length limit. Every line also goes to standard output when echo is on, so that a batch run or
// a script sees what the user would have read.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit* memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  // The lines of the pane, for tests and the window's own checks.
  QStringList Lines() const;

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;

 private:
  QPlainTextEdit* memo_;
  int line_count_ = 0;  // an empty document and one empty line look alike to the pane
};

}  // namespace kv318::configurator
