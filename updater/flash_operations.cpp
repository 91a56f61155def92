#include "updater/flash_operations.h"

#include <cstddef>
#include <span>
#include <string>

namespace kv318::updater {

namespace {

constexpr int kLastPage = FirmwareImage::kPageCount - 1;
// The bar's scale of the page-wise loops: 1/223 as held in a double (53-bit mantissa, just below
// 1/223), multiplied in long double. The product for page 223 then falls just below 100 and the
// bar ends at 99, as it always has. (With 1/223 rounded to the 64-bit mantissa instead, the
// product rounds to exactly 100.)
constexpr double kPageWiseScale = 1.0 / kLastPage;
constexpr std::uint8_t kInitProgrammingArgument = 0;

// The log lines of a programming or verification pass.
struct PassLines {
  const char* start;
  const char* init_failed;
  const char* ok;
  const char* err;
};
constexpr PassLines kWriteLines{kWriteStart, kWriteInitFailed, kWriteOk, kWriteErr};
constexpr PassLines kVerifyLines{kVerifyStart, kVerifyInitFailed, kVerifyOk, kVerifyErr};

}  // namespace

int FlashOperations::PageWisePosition(int page) {
  return static_cast<int>(static_cast<long double>(page * 100) *
                          static_cast<long double>(kPageWiseScale));
}

int FlashOperations::PassPosition(int page, int last) { return last > 0 ? page * 100 / last : 0; }

void FlashOperations::MenuCpu(ControllerItem sender) {
  host_.SetImageItemsEnabled(image_.LoadedLength() > 0);
  if (sender == ControllerItem::kMenu) return;
  // The menus are disabled while an operation runs; this only keeps a second operation from
  // starting inside the first one's waits by any other way.
  if (running_) return;
  host_.SetMenusEnabled(false, false);
  running_ = true;
  Run(sender);
  running_ = false;
  host_.SetMenusEnabled(true, host_.Attached());
  host_.OperationEnded();
}

void FlashOperations::Run(ControllerItem item) {
  switch (item) {
    case ControllerItem::kErasePage:
      PageWise(kEraseStart, kErasePageFailed, kEraseOk, kEraseErr, &BootloaderCommands::ErasePage);
      break;
    case ControllerItem::kEraseAll:
      Whole(kEraseStart, kEraseOk, kEraseErr, &BootloaderCommands::EraseRange);
      break;
    case ControllerItem::kTestErasePage:
      PageWise(kBlankCheckStart, kBlankCheckPageFailed, kBlankCheckOk, kBlankCheckErr,
               &BootloaderCommands::CheckErasePage);
      break;
    case ControllerItem::kTestEraseAll:
      Whole(kBlankCheckStart, kBlankCheckOk, kBlankCheckErr, &BootloaderCommands::CheckEraseRange);
      break;
    case ControllerItem::kWrite:
      Pass(false);
      break;
    case ControllerItem::kTestWrite:
      Pass(true);
      break;
    case ControllerItem::kRunApp:
      log_.Append(kRunAppAttempt);
      commands_.RunApplication();
      clock_.PumpWait(kAfterStartWaitMs);
      host_.Beep();
      break;
    case ControllerItem::kReboot:
      log_.Append(kRebootAttempt);
      commands_.Reboot();
      host_.Beep();
      clock_.PumpWait(kAfterStartWaitMs);
      break;
    case ControllerItem::kMenu:
      break;
  }
}

void FlashOperations::PageWise(const char* start_line, const char* page_line, const char* ok_line,
                               const char* err_line,
                               bool (BootloaderCommands::*command)(std::uint8_t)) {
  Start(start_line);
  host_.SetProgressVisible(true);
  operation_ok_ = true;
  for (int page = 0; page <= kLastPage; ++page) {
    if (!(commands_.*command)(static_cast<std::uint8_t>(page))) {
      log_.Append(page_line + std::to_string(page));
      operation_ok_ = false;
      host_.PageFailed(page);
    }
    host_.SetProgressPosition(PageWisePosition(page));
    host_.RepaintProgress();
  }
  Finish(ok_line, err_line);
}

void FlashOperations::Whole(const char* start_line, const char* ok_line, const char* err_line,
                            bool (BootloaderCommands::*command)(std::uint8_t, std::uint8_t)) {
  Start(start_line);
  operation_ok_ = (commands_.*command)(0, kLastPage);
  // The start line goes whatever the result.
  ReplaceStart(operation_ok_ ? ok_line : err_line);
  host_.Beep();
}

void FlashOperations::Start(const char* start_line) {
  log_.Append(start_line);
  start_mark_ = log_.appended();
}

void FlashOperations::ReplaceStart(const char* summary) {
  if (log_.appended() == start_mark_) log_.DeleteLast();
  log_.Append(summary);
}

void FlashOperations::Finish(const char* ok_line, const char* err_line) {
  HideProgress();
  if (operation_ok_) {
    ReplaceStart(ok_line);
  } else {
    log_.Append(err_line);
  }
  host_.Beep();
}

void FlashOperations::HideProgress() {
  host_.SetProgressVisible(false);
  host_.SetProgressPosition(0);
}

void FlashOperations::Pass(bool verify) {
  const PassLines& lines = verify ? kVerifyLines : kWriteLines;
  host_.SetProgressVisible(true);
  Start(lines.start);
  const auto stop_early = [this](const char* line) {
    log_.Append(line);
    operation_ok_ = false;
    HideProgress();
  };
  // Reached only through the update's retry question after an empty or unreadable file was
  // opened: programming page 0 with 0xFF and calling that a success would leave the device
  // without firmware.
  if (image_.LoadedLength() <= 0) {
    stop_early(kNoImage);
    return;
  }
  const bool cbin = image_.IsCbin();
  if (cbin && !commands_.InitProgramming(kInitProgrammingArgument)) {
    stop_early(lines.init_failed);
    return;
  }
  const int last = image_.LastPage();
  operation_ok_ = true;
  constexpr std::size_t kFill = BootloaderCommands::kFillSize;
  for (int page = 0; page <= last; ++page) {
    const auto page_byte = static_cast<std::uint8_t>(page);
    const std::span<const std::uint8_t, FirmwareImage::kPageSize> bytes = image_.Page(page);
    // Every command of every page is issued even after a failure, so that each failing one
    // writes its line and the pass shows all bad pages.
    bool page_ok = true;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kFill) {
      const bool filled = commands_.FillBuffer(static_cast<std::uint8_t>(offset),
                                               bytes.subspan(offset).first<kFill>());
      page_ok = page_ok && filled;
    }
    if (cbin) {
      const bool converted = commands_.ConvertBuffer();
      page_ok = page_ok && converted;
    }
    const bool done = verify ? commands_.CheckWritePage(page_byte) : commands_.WritePage(page_byte);
    page_ok = page_ok && done;
    operation_ok_ = operation_ok_ && page_ok;
    if (!page_ok) host_.PageFailed(page);
    if (last > 0) host_.SetProgressPosition(PassPosition(page, last));
    host_.RepaintProgress();
    host_.RepaintLog();
    if (verify) clock_.PumpWait(kVerifyPageWaitMs);
  }
  Finish(lines.ok, lines.err);
}

void FlashOperations::UpDate() {
  // A second update asked for while the first waits for its answer would run nested inside the
  // question and stack a second question on it; the window shows the pending one instead.
  if (running_ || asking_retry_) return;
  for (;;) {
    log_.Append(kUpdateStart);
    if (image_.LoadedLength() <= 0) {
      // Erasing first and finding no image afterwards would leave the device empty.
      log_.Append(kNoImage);
      return;
    }
    MenuCpu(ControllerItem::kEraseAll);
    if (operation_ok_) MenuCpu(ControllerItem::kTestEraseAll);
    if (operation_ok_) MenuCpu(ControllerItem::kWrite);
    if (operation_ok_) MenuCpu(ControllerItem::kTestWrite);
    if (operation_ok_) break;
    asking_retry_ = true;
    const bool again = host_.AskRetry();
    asking_retry_ = false;
    if (!again) return;
  }
  log_.Append(kUpdateOk);
  MenuCpu(ControllerItem::kRunApp);
  if (exit_after_update_) {
    // The program ends after this wait: nothing else starts meanwhile.
    running_ = true;
    host_.SetMenusEnabled(false, false);
    clock_.PumpWait(kBeforeExitWaitMs);
    running_ = false;
    host_.CloseWindow();
  }
}

}  // namespace kv318::updater
