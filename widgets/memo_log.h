#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <cstdint>

#include "link/log_sink.h"

namespace kv318::widgets {

// A window's log pane as the program's log, for both programs: one appended line per message, the
// last one deletable (an operation's start line is replaced by its summary), nothing cleared
// unless asked, no length limit. Every line also goes to standard output when echo is on, so that
// a batch run or a script sees what the user would have read.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit* memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  // Empties the pane (the updater's window does, once, at start-up, before its first line).
  void Clear();
  // Changes with every append, deletion and clearing: the updater's window repaints the pane on
  // request while an operation runs, and only when this has moved.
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

}  // namespace kv318::widgets
