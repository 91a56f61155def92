#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <functional>
#include <utility>

#include "updater/flash_operations.h"
#include "updater/main_window.h"

namespace kv318::faults {

// Looks at every "*** ОБНОВЛЕНИЕ - OK ***" of the updater's window the moment it is appended:
// counts them into `lines`, and into `flash_differs` those appended while `flash_is_image` did
// not hold. Watches until it goes.
class OkLineWatch {
 public:
  OkLineWatch(updater::TMain& window, std::function<bool()> flash_is_image, int& lines,
              int& flash_differs)
      : blocks_(window.Memo->document()->blockCount()) {
    QPlainTextEdit* memo = window.Memo;
    connection_ = QObject::connect(
        memo, &QPlainTextEdit::textChanged, memo,
        [this, memo, flash_is_image = std::move(flash_is_image), &lines, &flash_differs] {
          const int now = memo->document()->blockCount();
          const bool appended = now > blocks_;
          blocks_ = now;
          if (!appended || memo->document()->lastBlock().text() != updater::kUpdateOk) return;
          ++lines;
          if (!flash_is_image()) ++flash_differs;
        });
  }
  ~OkLineWatch() { QObject::disconnect(connection_); }
  OkLineWatch(const OkLineWatch&) = delete;
  OkLineWatch& operator=(const OkLineWatch&) = delete;

 private:
  int blocks_;
  QMetaObject::Connection connection_;
};

}  // namespace kv318::faults
