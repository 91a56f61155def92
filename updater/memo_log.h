#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <cstdint>

#include "link/log_sink.h"

namespace kv318::updater {

// The window's log pane as the program's log: one appended line per message, the last one
// deletable (an operation's start line is replaced by its summary), no length limit. Every line
// also goes to standard output when echo is on.
//
// It keeps its lines as the configurator's log pane (configurator/memo_log.h) does, line for
// line; what this window needs besides are the two members below.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit* memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  // The window clears the pane once, at start-up, before its first line.
  void Clear();
  // Changes with every append, deletion and clearing: the window repaints the pane on request
  // while an operation runs, and only when this has moved.
  std::uint64_t revision() const { return revision_; }

  // The lines of the pane, for tests.
  QStringList Lines() const;

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;

 private:
  QPlainTextEdit* memo_;
  int line_count_ = 0;  // an empty pane and a pane with one empty line look alike to the document
  std::uint64_t revision_ = 0;
};

}  // namespace kv318::updater
