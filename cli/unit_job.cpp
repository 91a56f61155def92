#include "cli/unit_job.h"

#include <optional>
#include <vector>

#include "configurator/command_set.h"
#include "configurator/settings_file.h"
#include "link/device_link.h"
#include "link/device_lock.h"
#include "updater/bootloader_attachment.h"
#include "updater/bootloader_commands.h"
#include "updater/flasher.h"

namespace kv318::cli {

namespace {

using updater::FlashResult;
using updater::FlashStep;

Phase PhaseOf(FlashStep step) {
  switch (step) {
    case FlashStep::kErasePages:
    case FlashStep::kEraseAll:
      return Phase::kErase;
    case FlashStep::kBlankCheckPages:
    case FlashStep::kBlankCheckAll:
      return Phase::kBlankCheck;
    case FlashStep::kProgram:
      return Phase::kProgram;
    case FlashStep::kVerify:
      return Phase::kVerify;
    case FlashStep::kStartApplication:
      return Phase::kStart;
    case FlashStep::kRestart:
      return Phase::kRestart;
  }
  return Phase::kErase;
}

// The flash engine's progress as the job's phases and percents, and its retry policy: a failed
// update runs again up to the retries, unless the job was stopped or the unit has gone.
class JobFlashProgress final : public updater::FlashProgress, public updater::RetryPolicy {
 public:
  JobFlashProgress(const std::function<void(Phase, int)>& progress,
                   const updater::FirmwareImage& image, int retries, const std::atomic<bool>& stop)
      : progress_(progress), image_(image), retries_(retries), stop_(stop) {}

  void Began(FlashStep step) override {
    phase_ = PhaseOf(step);
    // A .cbin's pages are converted by the bootloader as they go; its programming pass starts
    // the conversion first.
    if (step == FlashStep::kProgram && image_.IsCbin()) progress_(Phase::kConvert, 0);
    progress_(phase_, 0);
  }
  void BarAt(int position) override {
    if (position > 0) progress_(phase_, position);
  }
  bool Again(const FlashResult& failed) override {
    if (stop_ || failed.lost) return false;
    return ++runs_ <= retries_;
  }

 private:
  const std::function<void(Phase, int)>& progress_;
  const updater::FirmwareImage& image_;
  const int retries_;
  const std::atomic<bool>& stop_;
  Phase phase_ = Phase::kErase;
  int runs_ = 0;
};

// "a, b, c" — at most the first eight, then "and N more".
std::string Join(const std::vector<std::string>& items) {
  std::string text;
  for (std::size_t i = 0; i < items.size() && i < 8; ++i) {
    if (i > 0) text += ", ";
    text += items[i];
  }
  if (items.size() > 8) text += " and " + std::to_string(items.size() - 8) + " more";
  return text;
}

std::string PageList(const std::vector<int>& pages) {
  std::vector<std::string> items;
  for (const int page : pages) items.push_back(std::to_string(page));
  return Join(items);
}

std::string Seconds(std::chrono::milliseconds time) {
  const auto ms = time.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                        : std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

// Why a job does not touch a unit that another program holds.
constexpr const char* kBusyReason = "busy: in use by another program";
// How long a job waits for a unit that another program holds, before it gives up on it.
constexpr std::uint32_t kHoldWaitMs = 2000;

class Job {
 public:
  Job(const UnitJob& job, UnitDirectory& directory, Clock& clock, LogSink& log,
      const std::function<void(Phase, int)>& progress, const std::atomic<bool>& stop)
      : job_(job),
        directory_(directory),
        clock_(clock),
        link_(clock, log),
        log_(log),
        progress_(progress),
        stop_(stop),
        unit_(job.unit) {
    link_.AttachedDevice = unit_.device;
    // Between two exchanges, never inside one: once stopped, the next one finds no device and
    // fails at once, sending nothing.
    link_.BeforeTransaction = [this] {
      if (stop_) link_.AttachedDevice.reset();
    };
  }

  const UnitDirectory::Entry& unit() const { return unit_; }

  UnitOutcome Run() {
    if (!unit_.info.firmware || !unit_.info.unique) {
      return Fail(unit_.info.problem.empty() ? "the unit did not identify itself"
                                             : unit_.info.problem);
    }
    // The unit is this job's alone for the whole operation: no other program's exchange falls
    // between two of ours (or between the set and the get of one).
    if (!Hold()) return Fail(kBusyReason);
    switch (job_.operation) {
      case Operation::kUpdate:
      case Operation::kVerify:
        return Flash();
      case Operation::kSettingsSave:
        return SaveSettings();
      case Operation::kSettingsLoad:
        return LoadSettings();
      case Operation::kSet:
        return Set();
      case Operation::kRestart:
        return Move(FirmwareKind::kBootloader);
      case Operation::kStart:
        return Move(FirmwareKind::kApplication);
      case Operation::kStation:
        return Station();
    }
    return Fail("not an operation of this job");
  }

  bool update_skipped() const { return update_skipped_; }
  std::optional<int> downgraded_from() const { return downgraded_from_; }
  bool lost() const { return lost_; }

 private:
  UnitOutcome Fail(std::string error) {
    UnitOutcome outcome;
    outcome.interrupted = stop_;
    outcome.error = outcome.interrupted ? "interrupted" : std::move(error);
    outcome.left = Where();
    return outcome;
  }

  static UnitOutcome Done() {
    UnitOutcome outcome;
    outcome.ok = true;
    return outcome;
  }

  std::string Where() const {
    if (!twin_.empty()) {
      return "not known where it is: it cannot be told apart from the other unit of its number "
             "(unplug one of them)";
    }
    if (lost_) {
      return "its application area is incomplete: once it is back on the bus, run update again";
    }
    if (!unit_.info.firmware) return {};
    if (*unit_.info.firmware == FirmwareKind::kApplication) return "left running its application";
    return flash_touched_ ? "left in its bootloader with its application area incomplete: run "
                            "update again"
                          : "left in its bootloader";
  }

  // Sends the unit into its other firmware and, when asked to, finds it there again.
  bool Switch(FirmwareKind to, bool wait) {
    progress_(to == FirmwareKind::kBootloader ? Phase::kRestart : Phase::kStart, 0);
    const std::uint64_t mark = directory_.ArrivalMark();
    if (to == FirmwareKind::kBootloader) {
      configurator::ConfiguratorCommands(link_).Reboot();
    } else {
      updater::BootloaderCommands(link_).RunApplication();
    }
    // The node goes with the unit's restart; the unit comes back on a new one (maybe the same
    // name), which the directory identifies under a lock of its own first.
    hold_.Release();
    if (stop_) return false;
    if (!wait) return true;
    UnitDirectory::Return back =
        directory_.WaitForReturn(mark, unit_.info, to, job_.replug_timeout, stop_);
    if (!back.twin.empty()) {
      twin_ = back.twin;
      log_.Append("kv318ctl: another unit with the same number appeared (" + back.twin +
                  "): the unit cannot be told apart from it, nothing more is done");
      return false;
    }
    if (back.entry.device == nullptr) return false;
    // It keeps the name it was taken under.
    back.entry.info.named_by_port = unit_.info.named_by_port;
    unit_ = back.entry;
    link_.AttachedDevice = unit_.device;
    // Held again at once: another program may have looked at it since it came back, but none
    // gets between our exchanges from here on.
    if (!Hold()) {
      busy_after_return_ = true;
      return false;
    }
    progress_(to == FirmwareKind::kBootloader ? Phase::kRestart : Phase::kStart, 100);
    return true;
  }

  // Waits a little for the unit's lock, should another program hold it for a moment (a list's
  // identify); a stop ends the wait.
  bool Hold() {
    return hold_.Take(unit_.device, clock_, kHoldWaitMs, WaitKind::kSleep,
                      [this] { return stop_.load(); }) != LockWaitResult::kBusy &&
           !stop_;
  }

  std::string NotBack(FirmwareKind to) const {
    if (busy_after_return_) return kBusyReason;
    if (!twin_.empty()) return "another unit with the same number appeared (" + twin_ + ")";
    return std::string(to == FirmwareKind::kBootloader ? "did not come back in its bootloader"
                                                       : "the application did not start") +
           " within " + Seconds(job_.replug_timeout);
  }

  UnitOutcome Move(FirmwareKind to) {
    if (*unit_.info.firmware == to) return Done();  // already there: nothing to do
    if (!Switch(to, job_.wait_return)) return Fail(NotBack(to));
    return Done();
  }

  UnitOutcome Flash() {
    if (job_.operation == Operation::kUpdate) {
      if (std::optional<UnitOutcome> refused = RefuseDowngrade()) return *refused;
    }
    return WithFlasher([this](updater::Flasher& flasher, JobFlashProgress& progress) {
      std::string error;
      if (job_.operation == Operation::kVerify) {
        if (!Verify(flasher, progress, error)) return VerifyFailed(error);
      } else if (!Update(flasher, progress, error)) {
        return Fail(error);
      }
      if (job_.start_application && !Switch(FirmwareKind::kApplication, true)) {
        return Fail(NotBack(FirmwareKind::kApplication));
      }
      if (job_.start_application) return CheckVersionAfter();
      return Done();
    });
  }

  // The package's version against what the unit's application reports, before anything is
  // flashed: a newer application is not replaced without --allow-downgrade (then it is told, and
  // recorded). A unit found in its bootloader does not say what its application is.
  std::optional<UnitOutcome> RefuseDowngrade() {
    const std::optional<PackageInput>& package = Inputs().package;
    if (!package || !InApplication() || !unit_.info.version) return std::nullopt;
    const int running = *unit_.info.version;
    if (running <= package->version) return std::nullopt;
    if (!job_.allow_downgrade) {
      return Fail("runs version " + std::to_string(running) + ", newer than the package's " +
                  std::to_string(package->version) + ": not flashed without --allow-downgrade");
    }
    downgraded_from_ = running;
    log_.Append("kv318ctl: downgrade from version " + std::to_string(running) + " to " +
                std::to_string(package->version) + " (--allow-downgrade)");
    return std::nullopt;
  }

  // Back in its application, the unit must report the package's version: an image built with the
  // wrong version, or a unit that did not take the update, fails here.
  UnitOutcome CheckVersionAfter() {
    const std::optional<PackageInput>& package = Inputs().package;
    if (!package) return Done();
    if (!unit_.info.version || *unit_.info.version != package->version) {
      return Fail("reports version " +
                  (unit_.info.version ? std::to_string(*unit_.info.version) : std::string("none")) +
                  ", the package carries " + std::to_string(package->version));
    }
    return Done();
  }

  // --skip-current with a package: only a unit whose application reports the package's version is
  // looked at further (its flash must then verify).
  bool MayBeCurrent() const {
    const std::optional<PackageInput>& package = Inputs().package;
    if (!package) return true;
    return InApplication() && unit_.info.version == package->version;
  }

  // A verification only reads the flash: a unit found running its application is started again
  // after a mismatch too, so that it runs what it ran before (its flash holds that application,
  // untouched); one found in its bootloader stays there.
  UnitOutcome VerifyFailed(const std::string& error) {
    const bool was_running = job_.unit.info.firmware == FirmwareKind::kApplication;
    if (!was_running || !job_.start_application || stop_ || unit_gone_ || lost_) {
      return Fail(error);
    }
    const bool back = Switch(FirmwareKind::kApplication, true);
    UnitOutcome outcome = Fail(error);
    if (back) {
      outcome.left = "started again: it runs the application it had, which differs from the image";
    }
    return outcome;
  }

  // A production station's work on one unit: the image (unless the flash already holds it), the
  // application started, then the settings file loaded and read back.
  UnitOutcome Station() {
    if (std::optional<UnitOutcome> refused = RefuseDowngrade()) return *refused;
    const bool may_be_current = job_.skip_current && MayBeCurrent();
    UnitOutcome flashed =
        WithFlasher([this, may_be_current](updater::Flasher& flasher, JobFlashProgress& progress) {
          std::string error;
          if (may_be_current && Verify(flasher, progress, error)) {
            update_skipped_ = true;
            log_.Append("kv318ctl: the flash already holds the image: not updated");
          } else if (unit_gone_) {
            // Nothing more is tried; as after an update that lost it, it has to be updated.
            lost_ = true;
            return Fail(error);
          } else if (!Update(flasher, progress, error)) {
            return Fail(error);
          }
          return Done();
        });
    if (!flashed.ok) return flashed;
    if (!Switch(FirmwareKind::kApplication, true)) {
      return Fail(NotBack(FirmwareKind::kApplication));
    }
    if (UnitOutcome version = CheckVersionAfter(); !version.ok) return version;
    if (!Inputs().settings) return Done();
    progress_(Phase::kSettings, 0);
    UnitOutcome loaded = LoadSettings();
    if (loaded.ok) progress_(Phase::kSettings, 100);
    return loaded;
  }

  // The beginning of every job on the flash: the unit in its bootloader, the engine over its
  // commands; then `work`.
  template <typename Work>
  UnitOutcome WithFlasher(Work work) {
    if (std::optional<UnitOutcome> failed = EnterBootloader()) return *failed;
    updater::BootloaderCommands commands(link_);
    updater::Flasher flasher(commands, *job_.image, log_, clock_,
                             updater::OnDeviceGone::kEndAtOnce);
    JobFlashProgress progress(progress_, *job_.image, job_.retries, stop_);
    return work(flasher, progress);
  }

  // The unit in its bootloader, of the version this tool serves; none, or why not.
  std::optional<UnitOutcome> EnterBootloader() {
    if (*unit_.info.firmware == FirmwareKind::kApplication &&
        !Switch(FirmwareKind::kBootloader, true)) {
      return Fail(NotBack(FirmwareKind::kBootloader));
    }
    updater::BootloaderCommands commands(link_);
    std::int32_t version = -1;
    if (!commands.ReadFirmwareVersion(version)) return Fail("no reply to the version request");
    // Before anything is erased: an image that needs a newer bootloader is not written.
    if (const std::optional<PackageInput>& package = Inputs().package;
        package && version < package->min_bootloader) {
      return Fail("bootloader version " + std::to_string(version) +
                  " is older than the package needs (" + std::to_string(package->min_bootloader) +
                  ")");
    }
    if (version != updater::kAcceptedBootloaderVersion) {
      return Fail("bootloader version " + std::to_string(version) +
                  " is not supported (this tool serves version " +
                  std::to_string(updater::kAcceptedBootloaderVersion) + ")");
    }
    return std::nullopt;
  }

  // Compares the flash with the image; names the pages that differ in `error`.
  bool Verify(updater::Flasher& flasher, JobFlashProgress& progress, std::string& error) {
    const FlashResult result = flasher.Verify(progress);
    if (result) return true;
    error = NoteGone(result) ? Lost(result) : ErrorOf(result);
    return false;
  }

  // Erase, blank check, program and verify, run again after a failure up to the retries. A unit
  // that has gone in the middle (the link says so) is said to be lost, rather than every page
  // after it failing, and not tried again.
  bool Update(updater::Flasher& flasher, JobFlashProgress& progress, std::string& error) {
    if (stop_) {
      error = "interrupted";
      return false;
    }
    flash_touched_ = true;
    const FlashResult result = flasher.Update(progress, progress, updater::UpdateLines::kStepsOnly);
    if (result) {
      flash_touched_ = false;
      return true;
    }
    if (NoteGone(result) && !stop_) {
      error = Lost(result);
      lost_ = true;
    } else {
      error = ErrorOf(result);
    }
    return false;
  }

  // An operation that ended because its unit went, or the job was stopped (its device is then
  // taken away): it tried nothing more, and one line says why, in place of a line for every
  // command left.
  bool NoteGone(const FlashResult& result) {
    if (!result.lost) return false;
    unit_gone_ = !stop_;
    log_.Append(stop_ ? std::string("kv318ctl: stopped: nothing more is sent to the unit")
                      : "kv318ctl: the unit has gone (" + result.reason.Describe() +
                            "): nothing more is sent to it");
    return true;
  }

  static std::string Lost(const FlashResult& result) {
    return std::string("the unit stopped answering during ") + Name(PhaseOf(result.step)) +
           " (it left the bus, or hangs)";
  }

  // Today's words for a failed step.
  static std::string ErrorOf(const FlashResult& result) {
    switch (result.step) {
      case FlashStep::kEraseAll:
      case FlashStep::kErasePages:
        return "erase failed";
      case FlashStep::kBlankCheckAll:
      case FlashStep::kBlankCheckPages:
        return "blank check failed";
      case FlashStep::kProgram:
        return result.failed_pages.empty()
                   ? "programming failed"
                   : "write of page " + PageList(result.failed_pages) + " failed";
      case FlashStep::kVerify:
        return result.failed_pages.empty() ? "verify failed"
               : result.failed_pages.size() == 1
                   ? "page " + PageList(result.failed_pages) + " differs from the image"
                   : "pages " + PageList(result.failed_pages) + " differ from the image";
      case FlashStep::kStartApplication:
      case FlashStep::kRestart:
        break;
    }
    return "failed";
  }

  using Values = SettingValues;

  // What the run read at its start; a job made without any has nothing to load, save or set.
  const RunInputs& Inputs() const {
    static const RunInputs none;
    return job_.inputs ? *job_.inputs : none;
  }

  // The settings live in the application firmware.
  bool InApplication() const { return *unit_.info.firmware == FirmwareKind::kApplication; }
  static constexpr const char* kNotInApplication =
      "runs its bootloader: settings need the application (kv318ctl start)";

  UnitOutcome SaveSettings() {
    if (!InApplication()) return Fail(kNotInApplication);
    configurator::ConfiguratorCommands commands(link_);
    const configurator::SaveResult result =
        configurator::SaveSettingsFile(commands, true, Inputs().save_path);
    switch (result.status) {
      case configurator::SaveStatus::kSaved:
        return Done();
      case configurator::SaveStatus::kReadFailed:
        return Fail("a read from the unit failed; the file was not written");
      default:
        return Fail("the file cannot be written");
    }
  }

  UnitOutcome LoadSettings() {
    if (!InApplication()) return Fail(kNotInApplication);
    const std::optional<SettingsInput>& settings = Inputs().settings;
    if (!settings) return Fail("no settings file");
    configurator::ConfiguratorCommands commands(link_);
    // Every unit gets the bytes read at the run's start, whatever became of the file since.
    if (!configurator::LoadSettingsValues(commands, true, settings->contents, settings->path)) {
      return Fail("a write to the unit failed");
    }
    if (!job_.read_back) return Done();
    return ReadBack(commands, settings->read_back);
  }

  UnitOutcome Set() {
    if (!InApplication()) return Fail(kNotInApplication);
    configurator::ConfiguratorCommands commands(link_);
    const std::vector<std::string> failed = configurator::WriteSettings(commands, Inputs().values);
    if (!failed.empty()) return Fail("failed: " + Join(failed));
    return ReadBack(commands, Inputs().values);
  }

  // Reads the values back and names those that did not take.
  UnitOutcome ReadBack(configurator::ConfiguratorCommands& commands, const Values& expected) {
    if (expected.empty()) return Done();
    std::vector<const configurator::SettingEntry*> which;
    for (const auto& [entry, value] : expected) which.push_back(entry);
    std::vector<std::string> wrong;
    for (const auto& [entry, value] : configurator::ReadSettings(commands, which)) {
      int wanted = -1;
      for (const auto& [given, given_value] : expected) {
        if (given == entry) wanted = given_value;
      }
      const std::string name = configurator::SettingName(*entry);
      if (!value) {
        wrong.push_back(name + " (no reply)");
      } else if (*value != wanted) {
        wrong.push_back(name + " (" + std::to_string(*value) + ", not " + std::to_string(wanted) +
                        ")");
      }
    }
    if (!wrong.empty()) return Fail("did not take: " + Join(wrong));
    return Done();
  }

  const UnitJob& job_;
  UnitDirectory& directory_;
  Clock& clock_;
  DeviceLink link_;
  LogSink& log_;
  const std::function<void(Phase, int)>& progress_;
  const std::atomic<bool>& stop_;
  UnitDirectory::Entry unit_;
  bool flash_touched_ = false;
  bool update_skipped_ = false;
  std::optional<int> downgraded_from_;
  bool lost_ = false;               // the unit stopped answering in the middle of the update
  bool unit_gone_ = false;          // an operation on the flash found the unit gone
  DeviceHold hold_;                 // the unit's lock, for the whole job
  bool busy_after_return_ = false;  // back from a restart, but another program kept it
  std::string twin_;                // a unit of the same number came while this one was away: where
};

}  // namespace

UnitJob MakeUnitJob(const CliOptions& options, const std::shared_ptr<const RunInputs>& inputs,
                    Operation operation, const UnitDirectory::Entry& unit) {
  UnitJob job;
  job.operation = operation;
  job.unit = unit;
  job.inputs = inputs;
  job.image = inputs != nullptr && inputs->image ? &*inputs->image : nullptr;
  job.start_application = options.start;
  job.wait_return = options.wait;
  job.retries = options.retries;
  job.skip_current = options.skip_current;
  job.allow_downgrade = options.allow_downgrade;
  job.replug_timeout =
      std::chrono::milliseconds(static_cast<int>(options.replug_timeout_seconds * 1000));
  job.read_back = options.verify;
  return job;
}

UnitOutcome RunUnitJob(const UnitJob& job, UnitDirectory& directory, Clock& clock, LogSink& log,
                       const std::function<void(Phase, int)>& progress,
                       const std::atomic<bool>& stop) {
  Job run(job, directory, clock, log, progress, stop);
  UnitOutcome outcome = run.Run();
  outcome.after = run.unit().info;
  outcome.update_skipped = run.update_skipped();
  outcome.downgraded_from = run.downgraded_from();
  outcome.lost = run.lost();
  return outcome;
}

}  // namespace kv318::cli
