/*
 * Keeps log lines as paragraphs of a text pane, with a line count and a revision that move along
 * with the text.
 */
#include "updater/memo_log.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace kv318::updater {

void MemoLog::Clear() {
  ++revision_;
  memo_.clear();
  count_ = 0;
}

QStringList MemoLog::Lines() const {
  if (count_ == 0) return {};
  return memo_.toPlainText().split(u'\n');
}

void MemoLog::DoAppend(const std::string& line) {
  ++revision_;
  memo_.appendPlainText(QString::fromStdString(line));
  ++count_;
}

void MemoLog::DoDeleteLast() {
  if (count_ == 0) return;
  // A sole line has no separator before it; the position below would be -1.
  if (count_ == 1) {
    Clear();
    return;
  }
  ++revision_;
  QTextDocument* document = memo_.document();
  QTextCursor cursor(document);
  // From the separator before the last paragraph to the end.
  cursor.setPosition(document->lastBlock().position() - 1);
  // With lines "ab" and "cd" this selects 2 to 5, leaving "ab".
  cursor.setPosition(document->characterCount() - 1, QTextCursor::KeepAnchor);
  cursor.removeSelectedText();
  --count_;
}

}  // namespace kv318::updater
