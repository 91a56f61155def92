#include "updater/flasher.h"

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

FlashResult Begin(FlashStep step, FlashProgress& progress) {
  progress.Began(step);
  FlashResult result;
  result.step = step;
  result.ok = true;
  return result;
}

// A failed command fails the operation and gives it its reason; the last one's counts.
bool Note(FlashResult& result, const TransactionResult& command) {
  if (command) return true;
  result.ok = false;
  result.reason = command;
  result.lost = command.DeviceGone();
  return false;
}

}  // namespace

// The log lines of a programming or verification pass.
struct Flasher::PassLines {
  const char* start;
  const char* init_failed;
  const char* ok;
  const char* err;
  bool verify;  // compare each page instead of writing it
};

int Flasher::PageWisePosition(int page) {
  return static_cast<int>(static_cast<long double>(page * 100) *
                          static_cast<long double>(kPageWiseScale));
}

int Flasher::PassPosition(int page, int last) { return last > 0 ? page * 100 / last : 0; }

FlashResult Flasher::ErasePages(FlashProgress& progress) {
  return PageWise(FlashStep::kErasePages, progress, kEraseStart, kErasePageFailed, kEraseOk,
                  kEraseErr, &BootloaderCommands::ErasePage);
}

FlashResult Flasher::EraseAll(FlashProgress& progress) {
  return Whole(FlashStep::kEraseAll, progress, kEraseStart, kEraseOk, kEraseErr,
               &BootloaderCommands::EraseRange);
}

FlashResult Flasher::BlankCheckPages(FlashProgress& progress) {
  return PageWise(FlashStep::kBlankCheckPages, progress, kBlankCheckStart, kBlankCheckPageFailed,
                  kBlankCheckOk, kBlankCheckErr, &BootloaderCommands::CheckErasePage);
}

FlashResult Flasher::BlankCheckAll(FlashProgress& progress) {
  return Whole(FlashStep::kBlankCheckAll, progress, kBlankCheckStart, kBlankCheckOk, kBlankCheckErr,
               &BootloaderCommands::CheckEraseRange);
}

FlashResult Flasher::Program(FlashProgress& progress) {
  static constexpr PassLines kLines{kWriteStart, kWriteInitFailed, kWriteOk, kWriteErr,
                                    /*verify=*/false};
  return Pass(FlashStep::kProgram, progress, kLines);
}

FlashResult Flasher::Verify(FlashProgress& progress) {
  static constexpr PassLines kLines{kVerifyStart, kVerifyInitFailed, kVerifyOk, kVerifyErr,
                                    /*verify=*/true};
  return Pass(FlashStep::kVerify, progress, kLines);
}

void Flasher::StartApplication(FlashProgress& progress) {
  FlashResult result = Begin(FlashStep::kStartApplication, progress);
  log_.Append(kRunAppAttempt);
  commands_.RunApplication();
  clock_.PumpWait(kAfterStartWaitMs);
  progress.Finished();
  // Nothing is known of the outcome: the result says nothing failed.
  progress.Returned(result);
}

void Flasher::Restart(FlashProgress& progress) {
  FlashResult result = Begin(FlashStep::kRestart, progress);
  log_.Append(kRebootAttempt);
  commands_.Reboot();
  progress.Finished();
  clock_.PumpWait(kAfterStartWaitMs);
  progress.Returned(result);
}

FlashResult Flasher::PageWise(FlashStep step, FlashProgress& progress, const char* start_line,
                              const char* page_line, const char* ok_line, const char* err_line,
                              PageCommand command) {
  DeviceHold hold;
  HoldForLoop(hold);
  FlashResult result = Begin(step, progress);
  Start(start_line);
  progress.BarShown();
  for (int page = 0; page <= kLastPage; ++page) {
    if (!Note(result, (commands_.*command)(static_cast<std::uint8_t>(page)))) {
      result.failed_pages.push_back(page);
      if (EndsHere(result)) return Abandon(progress, std::move(result), true);
      log_.Append(page_line + std::to_string(page));
    }
    progress.BarAt(PageWisePosition(page));
    progress.PageDone(false);
  }
  Finish(progress, result, ok_line, err_line);
  return Returned(progress, std::move(result));
}

FlashResult Flasher::Whole(FlashStep step, FlashProgress& progress, const char* start_line,
                           const char* ok_line, const char* err_line, RangeCommand command) {
  FlashResult result = Begin(step, progress);
  Start(start_line);
  Note(result, (commands_.*command)(0, kLastPage));
  if (EndsHere(result)) return Abandon(progress, std::move(result), false);
  // The start line goes whatever the result.
  ReplaceStart(result.ok ? ok_line : err_line);
  progress.Finished();
  return Returned(progress, std::move(result));
}

void Flasher::HoldForLoop(DeviceHold& hold) {
  static_cast<void>(hold.Take(commands_.link().AttachedDevice, clock_, 0, WaitKind::kPump));
}

void Flasher::Start(const char* start_line) {
  log_.Append(start_line);
  start_mark_ = log_.appended();
}

void Flasher::ReplaceStart(const char* summary) {
  if (log_.appended() == start_mark_) log_.DeleteLast();
  log_.Append(summary);
}

void Flasher::Finish(FlashProgress& progress, const FlashResult& result, const char* ok_line,
                     const char* err_line) {
  progress.BarHidden();
  if (result.ok) {
    ReplaceStart(ok_line);
  } else {
    log_.Append(err_line);
  }
  progress.Finished();
}

FlashResult Flasher::Returned(FlashProgress& progress, FlashResult result) {
  progress.Returned(result);
  return result;
}

FlashResult Flasher::Abandon(FlashProgress& progress, FlashResult result, bool bar) {
  if (bar) progress.BarHidden();
  return Returned(progress, std::move(result));
}

FlashResult Flasher::Pass(FlashStep step, FlashProgress& progress, const PassLines& lines) {
  DeviceHold hold;
  HoldForLoop(hold);
  FlashResult result = Begin(step, progress);
  progress.BarShown();
  Start(lines.start);
  const auto stop_early = [&](const char* line) {
    log_.Append(line);
    result.ok = false;
    progress.BarHidden();
    return Returned(progress, std::move(result));
  };
  // Reached only through the update's retry question after an empty or unreadable file was
  // opened: programming page 0 with 0xFF and calling that a success would leave the device
  // without firmware.
  if (image_.LoadedLength() <= 0) return stop_early(kNoImage);
  const bool cbin = image_.IsCbin();
  if (cbin && !Note(result, commands_.InitProgramming(kInitProgrammingArgument))) {
    if (EndsHere(result)) return Abandon(progress, std::move(result), true);
    return stop_early(lines.init_failed);
  }
  const int last = image_.LastPage();
  constexpr std::size_t kFill = BootloaderCommands::kFillSize;
  for (int page = 0; page <= last; ++page) {
    const auto page_byte = static_cast<std::uint8_t>(page);
    const std::span<const std::uint8_t, FirmwareImage::kPageSize> bytes = image_.Page(page);
    // Every command of every page is issued even after a failure, so that each failing one
    // writes its line and the pass shows all bad pages.
    bool page_ok = true;
    // False once the operation ends here.
    const auto went = [&](const TransactionResult& command) {
      if (Note(result, command)) return true;
      page_ok = false;
      return !EndsHere(result);
    };
    bool going = true;
    for (std::size_t offset = 0; going && offset < bytes.size(); offset += kFill) {
      going = went(commands_.FillBuffer(static_cast<std::uint8_t>(offset),
                                        bytes.subspan(offset).first<kFill>()));
    }
    if (going && cbin) going = went(commands_.ConvertBuffer());
    if (going) {
      going =
          went(lines.verify ? commands_.CheckWritePage(page_byte) : commands_.WritePage(page_byte));
    }
    if (!page_ok) result.failed_pages.push_back(page);
    if (!going) return Abandon(progress, std::move(result), true);
    if (last > 0) progress.BarAt(PassPosition(page, last));
    progress.PageDone(true);
    if (lines.verify) clock_.PumpWait(kVerifyPageWaitMs);
  }
  Finish(progress, result, lines.ok, lines.err);
  return Returned(progress, std::move(result));
}

FlashResult Flasher::Update(FlashProgress& progress, RetryPolicy& policy, UpdateLines lines) {
  for (;;) {
    if (lines == UpdateLines::kFramed) log_.Append(kUpdateStart);
    if (image_.LoadedLength() <= 0) {
      // Erasing first and finding no image afterwards would leave the device empty.
      log_.Append(kNoImage);
      FlashResult none;
      none.step = FlashStep::kEraseAll;
      return none;
    }
    FlashResult result = EraseAll(progress);
    if (result) result = BlankCheckAll(progress);
    if (result) result = Program(progress);
    if (result) result = Verify(progress);
    if (result) {
      if (lines == UpdateLines::kFramed) log_.Append(kUpdateOk);
      return result;
    }
    if (!policy.Again(result)) return result;
  }
}

}  // namespace kv318::updater
