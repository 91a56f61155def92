#pragma once

#include <cstdint>
#include <vector>

#include "link/clock.h"
#include "link/device_link.h"
#include "link/device_lock.h"
#include "link/log_sink.h"
#include "updater/bootloader_commands.h"
#include "updater/firmware_image.h"
#include "updater/flash_operations.h"

namespace kv318::updater {

// The operations of the engine, as results and progress name them.
enum class FlashStep {
  kErasePages,
  kEraseAll,
  kBlankCheckPages,
  kBlankCheckAll,
  kProgram,
  kVerify,
  kStartApplication,
  kRestart,
};

// What an operation, or the update, came to.
struct [[nodiscard]] FlashResult {
  FlashStep step = FlashStep::kEraseAll;  // the operation; for the update, its last step run
  bool ok = false;
  // The page loops and passes: the pages whose commands failed, in order, each once.
  std::vector<int> failed_pages;
  // The last failed command's reason says the device has gone (nothing attached, or ENODEV).
  bool lost = false;
  // The reason of the last command that failed; ok when none failed on the link (no image).
  TransactionResult reason;

  explicit operator bool() const { return ok; }
};

// Where an operation stands, for the caller to show. Every call has a default that does nothing.
class FlashProgress {
 public:
  virtual ~FlashProgress() = default;

  // Before the operation's first line or request.
  virtual void Began(FlashStep /*step*/) {}
  // A page loop: its bar appears, moves to `position` (0..100), shows after every page (the
  // programming and verification passes also show the log then), and disappears, emptied.
  virtual void BarShown() {}
  virtual void BarAt(int /*position*/) {}
  virtual void PageDone(bool /*with_log*/) {}
  virtual void BarHidden() {}
  // The operation has run to its end (the window beeps). A pass stopped before its pages never
  // gets here.
  virtual void Finished() {}
  // After the operation, also a failed one.
  virtual void Returned(const FlashResult& /*result*/) {}
};

// Whether the update runs again after a failed run.
class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  virtual bool Again(const FlashResult& failed) = 0;
};

// What the update logs of itself, beyond its steps' lines.
enum class UpdateLines {
  kStepsOnly,
  // "**** ОБНОВЛЕНИЕ ****" before every run, "*** ОБНОВЛЕНИЕ - OK ***" after the one that
  // succeeded.
  kFramed,
};

// What an operation does once its device has gone (the link says no device, or ENODEV).
enum class OnDeviceGone {
  // Every remaining command is still tried and fails with its line; the summary says "- ERR".
  kRunToTheEnd,
  // The operation ends at the command that found it gone: no further command, page line or
  // summary. The caller says why it ended.
  kEndAtOnce,
};

// The flash engine: erase, blank check, programming and verification of the application area
// (page by page or whole), start and restart, and the update that chains four of them, over the
// bootloader's commands. Everything runs synchronously on the caller's thread; the commands'
// pumped waits may let the caller's events run in between, so the device can go in the middle
// of an operation: its remaining commands then fail (each with its line) and the operation still
// runs to its end, reporting "- ERR".
//
// The engine writes the operations' log lines and nothing else; what is shown, and whether a
// failed update runs again, belongs to the caller (FlashProgress, RetryPolicy).
class Flasher {
 public:
  // `log` is the program's log: its append count tells an operation whether another line came
  // after its start line.
  Flasher(BootloaderCommands& commands, const FirmwareImage& image, LogSink& log, Clock& clock,
          OnDeviceGone on_gone = OnDeviceGone::kRunToTheEnd)
      : commands_(commands), image_(image), log_(log), clock_(clock), on_gone_(on_gone) {}

  FlashResult ErasePages(FlashProgress& progress);
  FlashResult EraseAll(FlashProgress& progress);
  FlashResult BlankCheckPages(FlashProgress& progress);
  FlashResult BlankCheckAll(FlashProgress& progress);
  // The image's pages, .cbin pages converted by the device as they go.
  FlashResult Program(FlashProgress& progress);
  // Compares each page of the flash with the image.
  FlashResult Verify(FlashProgress& progress);
  // The bootloader may leave before it answers: both only say they asked.
  void StartApplication(FlashProgress& progress);
  void Restart(FlashProgress& progress);
  // Erase all, blank check all, program, verify, each only after the one before succeeded; after
  // a failed run, again while `policy` says so. Without an image nothing is erased.
  FlashResult Update(FlashProgress& progress, RetryPolicy& policy, UpdateLines lines);

  // Progress positions of the page loops.
  // Page-wise erase and blank check: page × 100 × (1/223), formed in extended precision and
  // truncated; the rounded 1/223 makes page 223 land just below 100, at 99. Every other page
  // gives page × 100 / 223.
  static int PageWisePosition(int page);
  // Programming and verification: page × 100 / last, truncated (100 on the last page).
  static int PassPosition(int page, int last);

 private:
  using PageCommand = TransactionResult (BootloaderCommands::*)(std::uint8_t);
  using RangeCommand = TransactionResult (BootloaderCommands::*)(std::uint8_t, std::uint8_t);
  struct PassLines;

  FlashResult PageWise(FlashStep step, FlashProgress& progress, const char* start_line,
                       const char* page_line, const char* ok_line, const char* err_line,
                       PageCommand command);
  FlashResult Whole(FlashStep step, FlashProgress& progress, const char* start_line,
                    const char* ok_line, const char* err_line, RangeCommand command);
  FlashResult Pass(FlashStep step, FlashProgress& progress, const PassLines& lines);
  // The device's lock for a page loop (link/device_lock.h): its hundreds of transactions then each
  // count it once more instead of taking and releasing it across programs, which on the virtual
  // device is a request and a reply each way. Tried once, without waiting: a lock another program
  // holds now is left to the transactions, which wait for it as they always do.
  void HoldForLoop(DeviceHold& hold);
  // Appends the start line and remembers it as the last line.
  void Start(const char* start_line);
  // Replaces the start line with `summary` when it is still the last line; otherwise (a removal
  // was logged meanwhile) keeps every line and appends the summary.
  void ReplaceStart(const char* summary);
  // The end of a page loop: the bar hidden, the summary logged, the operation finished.
  void Finish(FlashProgress& progress, const FlashResult& result, const char* ok_line,
              const char* err_line);
  FlashResult Returned(FlashProgress& progress, FlashResult result);
  // The operation ends here: its device has gone and the caller wants no more of it.
  bool EndsHere(const FlashResult& result) const {
    return result.lost && on_gone_ == OnDeviceGone::kEndAtOnce;
  }
  // The end of an operation whose device has gone: the bar hidden, nothing logged.
  FlashResult Abandon(FlashProgress& progress, FlashResult result, bool bar);

  BootloaderCommands& commands_;
  const FirmwareImage& image_;
  LogSink& log_;
  Clock& clock_;
  const OnDeviceGone on_gone_;
  std::uint64_t start_mark_ = 0;
};

}  // namespace kv318::updater
