#pragma once

#include <QPlainTextEdit>
#include <QStringList>

#include "log_sink.h"

namespace kv318::updater {

// The window's log pane as the program's log: one paragraph per line, the last one deletable.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit& memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  void Clear();
  QStringList Lines() const;

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;

 private:
  QPlainTextEdit& memo_;
  int count_ = 0;  // an empty pane and a pane with one empty line look alike to the document
};

}  // namespace kv318::updater
