#include "updater/updater_dialogs.h"

#include <QApplication>
#include <QEventLoop>

namespace kv318::updater {

bool QtUpdaterDialogs::AskRetry() {
  // One question at a time: a second one nested in the first one's loop could only be answered
  // after the first, which the user cannot tell apart.
  if (pending_) {
    RaiseRetry();
    return false;
  }
  QMessageBox box(QMessageBox::NoIcon, QString::fromUtf8(kRetryQuestionCaption),
                  QString::fromUtf8(kRetryQuestionText), QMessageBox::Yes | QMessageBox::No);
  box.setObjectName(QStringLiteral("RetryQuestion"));
  box.setWindowModality(Qt::NonModal);
  QEventLoop loop;
  QObject::connect(&box, &QMessageBox::finished, &loop, &QEventLoop::quit);
  pending_ = &box;
  box.show();
  // Also ends when the application quits, with no button clicked: that counts as No.
  loop.exec();
  pending_ = nullptr;
  return box.clickedButton() != nullptr && box.clickedButton() == box.button(QMessageBox::Yes);
}

void QtUpdaterDialogs::RaiseRetry() {
  if (!pending_) return;
  pending_->raise();
  pending_->activateWindow();
}

void QtUpdaterDialogs::DismissRetry() {
  if (pending_) pending_->reject();
}

std::optional<QString> QtUpdaterDialogs::RunOpenDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first();
}

void QtUpdaterDialogs::Beep() { QApplication::beep(); }

}  // namespace kv318::updater
