#pragma once

#include <QPlainTextEdit>
#include <QStringList>
#include <cstdint>

#include "link/log_sink.h"

namespace kv318::updater {

// The window's log pane as the program's log: one paragraph per line, the last one deletable.
class MemoLog final : public LogSink {
 public:
  MemoLog(QPlainTextEdit& memo, bool echo_to_stdout) : LogSink(echo_to_stdout), memo_(memo) {}

  void Clear();
  QStringList Lines() const;
  // Changes with every append, deletion and clearing: a repaint is needed only when it moved.
  std::uint64_t revision() const { return revision_; }

 protected:
  void DoAppend(const std::string& line) override;
  void DoDeleteLast() override;

 private:
  QPlainTextEdit& memo_;
  int count_ = 0;  // an empty pane and a pane with one empty line look alike to the document
  std::uint64_t revision_ = 0;
};

}  // namespace kv318::updater
