#pragma once

#include <cstdint>

#include "link/clock.h"
#include "link/log_sink.h"
#include "updater/bootloader_commands.h"
#include "updater/firmware_image.h"

namespace kv318::updater {

// The items of the Controller menu, and the menu itself (its opening refreshes the items that
// need an image).
enum class ControllerItem {
  kMenu,
  kErasePage,
  kEraseAll,
  kTestErasePage,
  kTestEraseAll,
  kWrite,
  kTestWrite,
  kRunApp,
  kReboot,
};

// What the flash operations need of the window: the progress bar, the menus, the beep, the
// retry question. The window implements it over its widgets; tests record the calls.
class FlashHost {
 public:
  virtual ~FlashHost() = default;

  virtual void SetProgressVisible(bool visible) = 0;
  virtual void SetProgressPosition(int position) = 0;  // 0..100
  virtual void RepaintProgress() = 0;
  virtual void RepaintLog() = 0;
  virtual void Beep() = 0;

  // Programming, verification and the update: usable only with an image loaded.
  virtual void SetImageItemsEnabled(bool enabled) = 0;
  virtual void SetMenusEnabled(bool file_menu, bool controller_menu) = 0;
  virtual bool Attached() const = 0;

  // A page's commands failed in a page-wise loop or in a programming or verification pass (for
  // hosts that name the pages; the window's log already has their lines).
  virtual void PageFailed(int /*page*/) {}

  // Called when an operation has returned to idle (menus restored).
  virtual void OperationEnded() = 0;
  // The update failed: true to run it again. The window stays usable while the question waits.
  virtual bool AskRetry() = 0;
  // The update succeeded and the program was told to end after it.
  virtual void CloseWindow() = 0;
};

// The eight operations on the application area (erase, blank check, programming, verification,
// page by page or whole, start and restart) and the update that chains four of them. Everything
// runs synchronously; the commands' waits let the window's events run in between, so a removal
// can end the attachment in the middle of an operation (the remaining commands then fail and the
// operation still runs to its end, reporting "- ERR").
class FlashOperations {
 public:
  // `log` is the program's log: its append count tells the operations whether another line
  // came after their start line.
  FlashOperations(BootloaderCommands& commands, const FirmwareImage& image, LogSink& log,
                  Clock& clock, FlashHost& host, bool exit_after_update)
      : commands_(commands),
        image_(image),
        log_(log),
        clock_(clock),
        host_(host),
        exit_after_update_(exit_after_update) {}

  // The Controller menu's handler for the menu itself and its eight operation items.
  void MenuCpu(ControllerItem sender);
  // "*** ОБНОВИТЬ ***": erase all, blank check all, program, verify; on success start the
  // application (and end the program when asked to); on failure ask whether to run it again.
  void UpDate();

  // The outcome of the last erase, blank check, programming or verification.
  bool OperationOk() const { return operation_ok_; }
  // An operation is between its start and its return to idle, or the program waits to end after
  // a successful update.
  bool Running() const { return running_; }
  // The update is waiting for the answer to its retry question.
  bool AskingRetry() const { return asking_retry_; }

  // Progress positions of the page loops.
  // Page-wise erase and blank check: page × 100 × (1/223), formed in extended precision and
  // truncated; the rounded 1/223 makes page 223 land just below 100, at 99. Every other page
  // gives page × 100 / 223.
  static int PageWisePosition(int page);
  // Programming and verification: page × 100 / last, truncated (100 on the last page).
  static int PassPosition(int page, int last);

 private:
  void Run(ControllerItem item);
  void PageWise(const char* start_line, const char* page_line, const char* ok_line,
                const char* err_line, bool (BootloaderCommands::*command)(std::uint8_t));
  void Whole(const char* start_line, const char* ok_line, const char* err_line,
             bool (BootloaderCommands::*command)(std::uint8_t, std::uint8_t));
  // Appends the start line and remembers it as the last line.
  void Start(const char* start_line);
  // Replaces the start line with `summary` when it is still the last line; otherwise (a removal
  // was logged meanwhile) keeps every line and appends the summary.
  void ReplaceStart(const char* summary);
  // The end of a page loop: the bar hidden and emptied, the summary logged, the beep.
  void Finish(const char* ok_line, const char* err_line);
  void HideProgress();
  void Pass(bool verify);

  BootloaderCommands& commands_;
  const FirmwareImage& image_;
  LogSink& log_;
  Clock& clock_;
  FlashHost& host_;
  bool exit_after_update_;
  bool operation_ok_ = false;
  bool running_ = false;
  bool asking_retry_ = false;
  std::uint64_t start_mark_ = 0;
};

// Log texts of the operations. The erase lines begin with the Latin capital C (0x43).
inline constexpr const char* kEraseStart = "Cтирание...";
inline constexpr const char* kEraseOk = "Cтирание - OK";
inline constexpr const char* kEraseErr = "Cтирание - ERR";
inline constexpr const char* kBlankCheckStart = "Проверка стирания...";
inline constexpr const char* kBlankCheckOk = "Проверка стирания - OK";
inline constexpr const char* kBlankCheckErr = "Проверка стирания - ERR";
inline constexpr const char* kBlankCheckPageFailed = "Ошибка проверки стирания страницы ";
inline constexpr const char* kWriteStart = "Программирование...";
inline constexpr const char* kWriteOk = "Программирование - OK";
inline constexpr const char* kWriteErr = "Программирование - ERR";
inline constexpr const char* kWriteInitFailed = "Ошибка инициализации программирования";
inline constexpr const char* kVerifyStart = "Проверка программирования...";
inline constexpr const char* kVerifyOk = "Проверка программирования - OK";
inline constexpr const char* kVerifyErr = "Проверка программирования - ERR";
inline constexpr const char* kVerifyInitFailed = "Ошибка инициализации проверки программирования";
inline constexpr const char* kNoImage = "Файл прошивки не загружен";
inline constexpr const char* kRunAppAttempt = "Попытка запуска приложения...";
inline constexpr const char* kRebootAttempt = "Попытка перезагрузки...";
inline constexpr const char* kUpdateStart = "**** ОБНОВЛЕНИЕ ****";
inline constexpr const char* kUpdateOk = "*** ОБНОВЛЕНИЕ - OK ***";

// Waits of the operations, in milliseconds.
inline constexpr std::uint32_t kVerifyPageWaitMs = 1;
inline constexpr std::uint32_t kAfterStartWaitMs = 1000;
inline constexpr std::uint32_t kBeforeExitWaitMs = 2000;

}  // namespace kv318::updater
