#include "widgets/memo_log.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace kv318::widgets {

void MemoLog::Clear() {
  ++revision_;
  memo_->clear();
  line_count_ = 0;
}

QStringList MemoLog::Lines() const {
  QStringList lines;
  if (line_count_ == 0) return lines;
  for (QTextBlock block = memo_->document()->begin(); block.isValid(); block = block.next())
    lines << block.text();
  return lines;
}

void MemoLog::DoAppend(const std::string& line) {
  ++revision_;
  memo_->appendPlainText(QString::fromStdString(line));
  ++line_count_;
}

void MemoLog::DoDeleteLast() {
  if (line_count_ == 0) return;
  ++revision_;
  QTextCursor cursor(memo_->document()->lastBlock());
  // Take the separator before the last line with it, so that no empty line is left behind.
  if (line_count_ > 1) cursor.movePosition(QTextCursor::PreviousCharacter);
  cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  --line_count_;
}

}  // namespace kv318::widgets
