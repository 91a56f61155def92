#include "cli/unit_job.h"

#include <optional>
#include <vector>

#include "configurator/command_set.h"
#include "configurator/settings_file.h"
#include "link/device_link.h"
#include "updater/bootloader_attachment.h"
#include "updater/bootloader_commands.h"
#include "updater/flash_operations.h"

namespace kv318::cli {

namespace {

using updater::ControllerItem;

// What the flash operations need of a host, here: progress and the pages that failed. There is
// no window, menu or question; the retries are the job's.
class JobFlashHost final : public updater::FlashHost {
 public:
  explicit JobFlashHost(const std::function<void(Phase, int)>& progress) : progress_(progress) {}

  void Begin(Phase phase) {
    phase_ = phase;
    failed_pages.clear();
    progress_(phase, 0);
  }

  void SetProgressVisible(bool) override {}
  void SetProgressPosition(int position) override {
    if (position > 0) progress_(phase_, position);
  }
  void RepaintProgress() override {}
  void RepaintLog() override {}
  void Beep() override {}
  void SetImageItemsEnabled(bool) override {}
  void SetMenusEnabled(bool, bool) override {}
  bool Attached() const override { return true; }
  void OperationEnded() override {}
  bool AskRetry() override { return false; }
  void CloseWindow() override {}
  void PageFailed(int page) override { failed_pages.push_back(page); }

  std::vector<int> failed_pages;

 private:
  const std::function<void(Phase, int)>& progress_;
  Phase phase_ = Phase::kErase;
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
    if (stop_) return false;
    if (!wait) return true;
    UnitDirectory::Entry back =
        directory_.WaitForReturn(mark, *unit_.info.unique, to, job_.replug_timeout, stop_);
    if (back.device == nullptr) return false;
    unit_ = back;
    link_.AttachedDevice = unit_.device;
    progress_(to == FirmwareKind::kBootloader ? Phase::kRestart : Phase::kStart, 100);
    return true;
  }

  std::string NotBack(FirmwareKind to) const {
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
    if (std::optional<UnitOutcome> failed = EnterBootloader()) return *failed;
    JobFlashHost host(progress_);
    updater::BootloaderCommands commands(link_);
    updater::FlashOperations operations(commands, *job_.image, log_, clock_, host,
                                        /*exit_after_update=*/false);
    std::string error;
    if (job_.operation == Operation::kVerify) {
      if (!Verify(operations, host, error)) return Fail(error);
    } else if (!Program(operations, host, error)) {
      return Fail(error);
    }
    if (job_.start_application && !Switch(FirmwareKind::kApplication, true)) {
      return Fail(NotBack(FirmwareKind::kApplication));
    }
    return Done();
  }

  // A production station's work on one unit: the image (unless the flash already holds it), the
  // application started, then the settings file loaded and read back.
  UnitOutcome Station() {
    if (std::optional<UnitOutcome> failed = EnterBootloader()) return *failed;
    JobFlashHost host(progress_);
    updater::BootloaderCommands commands(link_);
    updater::FlashOperations operations(commands, *job_.image, log_, clock_, host,
                                        /*exit_after_update=*/false);
    std::string error;
    if (job_.skip_current && Verify(operations, host, error)) {
      update_skipped_ = true;
      log_.Append("kv318ctl: the flash already holds the image: not updated");
    } else if (stop_) {
      return Fail("interrupted");
    } else if (!Program(operations, host, error)) {
      return Fail(error);
    }
    if (!Switch(FirmwareKind::kApplication, true)) {
      return Fail(NotBack(FirmwareKind::kApplication));
    }
    if (!Inputs().settings) return Done();
    progress_(Phase::kSettings, 0);
    UnitOutcome loaded = LoadSettings();
    if (loaded.ok) progress_(Phase::kSettings, 100);
    return loaded;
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
    if (version != updater::kAcceptedBootloaderVersion) {
      return Fail("bootloader version " + std::to_string(version) +
                  " is not supported (this tool serves version " +
                  std::to_string(updater::kAcceptedBootloaderVersion) + ")");
    }
    return std::nullopt;
  }

  static bool Step(updater::FlashOperations& operations, JobFlashHost& host, Phase phase,
                   ControllerItem item) {
    host.Begin(phase);
    operations.MenuCpu(item);
    return operations.OperationOk();
  }

  // Compares the flash with the image; names the pages that differ in `error`.
  static bool Verify(updater::FlashOperations& operations, JobFlashHost& host, std::string& error) {
    if (Step(operations, host, Phase::kVerify, ControllerItem::kTestWrite)) return true;
    error = host.failed_pages.empty()
                ? "verify failed"
                : "pages " + PageList(host.failed_pages) + " differ from the image";
    return false;
  }

  // Erase, blank check, program and verify, run again after a failure up to the retries. A unit
  // that no longer answers after a failed step has left the bus, or hangs: that is said, rather
  // than every page after it, and not tried again.
  bool Program(updater::FlashOperations& operations, JobFlashHost& host, std::string& error) {
    for (int run = 0; run <= job_.retries && !stop_; ++run) {
      flash_touched_ = true;
      if (!Step(operations, host, Phase::kErase, ControllerItem::kEraseAll)) {
        error = "erase failed";
        if (Lost(Phase::kErase, error)) return false;
        continue;
      }
      if (!Step(operations, host, Phase::kBlankCheck, ControllerItem::kTestEraseAll)) {
        error = "blank check failed";
        if (Lost(Phase::kBlankCheck, error)) return false;
        continue;
      }
      // A .cbin's pages are converted by the bootloader as they go; its programming pass
      // starts the conversion first.
      if (job_.image->IsCbin()) progress_(Phase::kConvert, 0);
      if (!Step(operations, host, Phase::kProgram, ControllerItem::kWrite)) {
        error = host.failed_pages.empty()
                    ? "programming failed"
                    : "write of page " + PageList(host.failed_pages) + " failed";
        if (Lost(Phase::kProgram, error)) return false;
        continue;
      }
      if (!Verify(operations, host, error)) {
        if (Lost(Phase::kVerify, error)) return false;
        continue;
      }
      flash_touched_ = false;
      return true;
    }
    if (error.empty()) error = "interrupted";
    return false;
  }

  // After a failed step: true, with `error` saying so, when the unit does not answer its
  // bootloader's version request any more.
  bool Lost(Phase phase, std::string& error) {
    if (stop_) return false;
    std::int32_t version = -1;
    if (updater::BootloaderCommands(link_).ReadFirmwareVersion(version)) return false;
    error = std::string("the unit stopped answering during ") + Name(phase) +
            " (it left the bus, or hangs)";
    lost_ = true;
    return true;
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
  bool lost_ = false;  // the unit stopped answering in the middle of the update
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
  outcome.lost = run.lost();
  return outcome;
}

}  // namespace kv318::cli
