#pragma once

#include <QPlainTextEdit>
#include <QStringList>

#include "link/log_sink.h"

namespace kv318::configurator {

// The window's log pane as a LogSink: one appended line per message, nothing ever cleared, no
// length limit. Every line also goes to standard output when echo is on, so that a batch run or
// a script sees what the user would have read.
//
// The updater's log pane (updater/memo_log.h) keeps its lines the same way, with two additions
// only that program's window has: it is cleared once at start-up, and it counts its changes for
// the repaints the window makes on request.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit* memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  // The lines of the pane, for tests.
  QStringList Lines() const;

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;

 private:
  QPlainTextEdit* memo_;
  int line_count_ = 0;  // an empty pane and a pane with one empty line look alike to the document
};

}  // namespace kv318::configurator
