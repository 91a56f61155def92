#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <optional>

namespace kv318::updater {

// The window's dialogs and its beep, behind one seam so that tests answer the questions and
// count the beeps.
class UpdaterDialogs {
 public:
  virtual ~UpdaterDialogs() = default;

  // The update's retry question ("Ошибка обновления ПО, повторить ?"); true for Yes. The main
  // window must stay usable while it waits: the user may open a file or run an operation first.
  virtual bool AskRetry() = 0;
  // Brings a pending retry question to the front.
  virtual void RaiseRetry() = 0;
  // Withdraws a pending retry question, which then counts as No (the window is closing).
  virtual void DismissRetry() = 0;
  // Runs the firmware file dialog as the window has set it up; the chosen path, or nothing when
  // the user cancelled.
  virtual std::optional<QString> RunOpenDialog(QFileDialog& dialog) = 0;
  // The system's default message beep.
  virtual void Beep() = 0;
};

// The real ones. The retry question is a non-modal message box without an owner window, waited
// for in a local event loop: a modal box would block the main window, which the question must
// leave usable.
class QtUpdaterDialogs final : public UpdaterDialogs {
 public:
  bool AskRetry() override;
  void RaiseRetry() override;
  void DismissRetry() override;
  std::optional<QString> RunOpenDialog(QFileDialog& dialog) override;
  void Beep() override;

 private:
  QPointer<QMessageBox> pending_;
};

inline constexpr const char* kRetryQuestionText = "Ошибка обновления ПО, повторить ?";
inline constexpr const char* kRetryQuestionCaption = "Обновления ПО :";

}  // namespace kv318::updater
