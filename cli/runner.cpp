#include "cli/runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/job_pool.h"
#include "cli/run_inputs.h"
#include "cli/selection.h"
#include "cli/slots.h"
#include "cli/station.h"
#include "cli/unit_directory.h"
#include "cli/unit_job.h"
#include "cli/unit_records.h"
#include "configurator/settings_layout.h"
#include "link/device_link.h"
#include "link/device_lock.h"

namespace kv318::cli {

namespace {

// How long get and info wait for a unit that another program holds before they say it is busy.
constexpr std::uint32_t kReadLockWaitMs = 2000;
// How long a command's end waits for its units' records to be in the local store.
constexpr std::chrono::milliseconds kHistoryWriteBound{10000};
// The result of a unit that waited for a job slot when the command was stopped.
constexpr const char* kNotStartedCommandStopped = "not started: the command was stopped";

class Run {
 public:
  Run(const CliOptions& options, RunContext& context)
      : options_(options),
        spec_(CommandSpecOf(options.command)),
        context_(context),
        reporter_(*context.reporter) {}

  int Go() {
    const MadeInputs made = MakeRunInputs(options_, reporter_);
    if (made.inputs == nullptr) return Code(made.status);
    inputs_ = made.inputs;
    // The history commands never reach the units; main runs them.
    if (spec_.work == CommandWork::kHistory || spec_.work == CommandWork::kPackage ||
        spec_.work == CommandWork::kSlots) {
      return Code(ExitStatus::kUsage);
    }
    // The slots are read, and refused, before any unit is touched.
    std::optional<Slots> station_slots;
    if (!options_.slots_file.empty()) {
      std::string error;
      station_slots = Slots::Load(options_.slots_file, error);
      if (!station_slots) {
        reporter_.Error(error);
        return Code(ExitStatus::kUsage);
      }
      std::vector<std::string> names;
      for (const Slots::Slot& slot : station_slots->all()) names.push_back(slot.name);
      reporter_.SetSlots(names);
    }
    UnitDirectory directory(*context_.controller, *context_.main_clock, context_.expected_vendor);
    directory.SetSlots(station_slots ? &*station_slots : nullptr);
    directory_ = &directory;
    if (spec_.work == CommandWork::kStation) {
      return Station(options_, context_, directory, inputs_).Run();
    }
    WaitForUnits();
    if (interrupted_) return Code(ExitStatus::kInterrupted);
    const std::vector<UnitDirectory::Entry> present = directory.Present();

    if (spec_.work == CommandWork::kList) {
      for (const auto& entry : present) {
        reporter_.Unit(entry.info);
        TellAccessHint(reporter_, entry);
      }
      TellSharedUniqueNumbers(present);
      return Code(ExitStatus::kOk);
    }

    std::vector<UnitInfo> infos;
    for (const auto& entry : present) infos.push_back(entry.info);
    const Selection selection = SelectUnits(infos, options_.units, options_.all, spec_.several);
    if (selection.status == ExitStatus::kNoUnit && !options_.units.empty()) {
      // A unit that another program holds could not say its number: it may be the one asked for.
      std::string held;
      for (const auto& entry : present) {
        if (entry.busy) held += (held.empty() ? "" : ", ") + entry.info.path;
      }
      if (!held.empty()) {
        reporter_.Error(selection.error + "; busy, in use by another program: " + held);
        return Code(ExitStatus::kBusy);
      }
    }
    if (selection.status != ExitStatus::kOk) {
      reporter_.Error(selection.error);
      return Code(selection.status);
    }
    std::vector<UnitDirectory::Entry> chosen;
    for (const std::size_t i : selection.chosen) chosen.push_back(present[i]);
    for (const auto& entry : chosen) {
      if (entry.access_denied) {
        reporter_.Error(UnitName(entry.info) + ": permission denied");
        TellAccessHint(reporter_, entry);
        return Code(ExitStatus::kAccessDenied);
      }
    }
    // Nothing is sent to any unit while one of them is another program's: info lists it as busy.
    bool any_busy = false;
    for (const auto& entry : chosen) {
      if (!entry.busy) continue;
      any_busy = true;
      if (options_.command == Command::kInfo) {
        reporter_.Unit(entry.info);
      } else {
        reporter_.Error(UnitName(entry.info) + ": busy: in use by another program");
      }
    }
    if (any_busy) return Code(ExitStatus::kBusy);
    if (spec_.work == CommandWork::kRead) return ReadValues(chosen);
    return RunJobs(chosen, *spec_.operation);
  }

 private:
  // get and info: the units' settings read on this thread, one unit after another.
  int ReadValues(const std::vector<UnitDirectory::Entry>& units) {
    bool all_read = true;
    bool held_elsewhere = false;
    for (const auto& unit : units) {
      if (options_.command == Command::kInfo) reporter_.Unit(unit.info);
      if (unit.info.firmware != FirmwareKind::kApplication) {
        if (options_.command == Command::kGet) {
          reporter_.Error(UnitName(unit.info) +
                          ": runs its bootloader: settings need the application (kv318ctl start)");
          all_read = false;
        }
        continue;
      }
      // The unit's lock for all of its reads: another program's exchanges wait, not interleave.
      DeviceHold hold;
      if (hold.Take(unit.device, *context_.main_clock, kReadLockWaitMs, WaitKind::kPump) ==
          LockWaitResult::kBusy) {
        reporter_.Error(UnitName(unit.info) + ": busy: in use by another program");
        held_elsewhere = true;
        continue;
      }
      UnitLog log;
      DeviceLink link(*context_.main_clock, log);
      link.AttachedDevice = unit.device;
      configurator::ConfiguratorCommands commands(link);
      for (const auto& [entry, value] : configurator::ReadSettings(commands, inputs_->keys)) {
        reporter_.Value(UnitName(unit.info), configurator::SettingName(*entry), value);
        all_read = all_read && value.has_value();
      }
    }
    if (held_elsewhere) return Code(ExitStatus::kBusy);
    return all_read ? Code(ExitStatus::kOk) : Code(ExitStatus::kFailed);
  }

  // Units that cannot be told apart are listed, and said to be so: every command refuses them.
  // Units that share a number on different ports are two units, named by their ports.
  void TellSharedUniqueNumbers(const std::vector<UnitDirectory::Entry>& present) {
    std::map<std::uint32_t, std::vector<const UnitInfo*>> by_unique;
    for (const auto& entry : present) {
      if (entry.info.unique) by_unique[*entry.info.unique].push_back(&entry.info);
    }
    for (const auto& [unique, units] : by_unique) {
      if (units.size() < 2) continue;
      bool apart = true;
      std::string where;
      for (const UnitInfo* unit : units) {
        where += (where.empty() ? "" : "; ") + unit->path +
                 (unit->port.empty() ? ", no port" : ", port " + unit->port);
        for (const UnitInfo* other : units) {
          if (other != unit && !PortsTellApart(*unit, *other)) apart = false;
        }
      }
      const std::string shared = "unique number " + FormatUnique(unique) + " is on " +
                                 std::to_string(units.size()) + " units (" + where + ")";
      if (apart) {
        reporter_.Note(shared + ": told apart by their ports (choose one with --port)");
      } else {
        reporter_.Error(shared +
                        ": no port tells them apart: commands refuse them until each "
                        "has a number of its own or a port of its own");
      }
    }
  }

  // Lets the directory look at the units present; with --wait, until the units asked for are
  // there, or the time is up. Each arrival, the time-out and a signal end it as they come.
  void WaitForUnits() {
    QEventLoop loop;
    bool time_up = false;
    const auto look = [&] {
      if (directory_->Settled() && (time_up || Satisfied())) loop.quit();
    };
    QObject::connect(directory_, &UnitDirectory::Changed, &loop, look);
    // A single-shot timer, armed again for a wait longer than one timer can hold (24 days).
    QTimer limit;
    limit.setSingleShot(true);
    const std::int64_t most = std::numeric_limits<int>::max();
    std::int64_t left = static_cast<std::int64_t>(std::min(options_.wait_seconds * 1000, 9e18));
    const auto arm = [&] {
      const std::int64_t chunk = std::min(left, most);
      left -= chunk;
      limit.start(static_cast<int>(chunk));
    };
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
      if (left > 0) return arm();
      time_up = true;
      look();
    });
    arm();
    if (context_.termination != nullptr) {
      QObject::connect(context_.termination, &TerminationSignals::Received, &loop, [&] {
        interrupted_ = true;
        loop.quit();
      });
    }
    loop.exec();
  }

  // Every unit asked for is there (or, with none asked for, at least one): the selection finds
  // no unit missing. An ambiguous one ends the wait too; it is told after it.
  bool Satisfied() const {
    std::vector<UnitInfo> infos;
    for (const auto& entry : directory_->Present()) infos.push_back(entry.info);
    return SelectUnits(infos, options_.units, options_.all, spec_.several).status !=
           ExitStatus::kNoUnit;
  }

  int RunJobs(const std::vector<UnitDirectory::Entry>& units, Operation operation) {
    // A signal that came before the jobs (it waits in its socket pair until a loop reads it)
    // starts none.
    QCoreApplication::processEvents();
    if (interrupted_ || (context_.termination != nullptr && context_.termination->received() > 0)) {
      return Code(ExitStatus::kInterrupted);
    }
    UnitRecords records(operation, inputs_, options_, context_);
    QEventLoop loop;
    JobPool pool(*directory_, context_.worker_clock, reporter_, options_.jobs);
    pool.started = [&records](const UnitJob& job) { records.Begin(job); };
    pool.ended = [&](const JobResult& result) {
      records.Finish(result, pool.stopped());
      if (pool.Idle()) loop.quit();
    };
    // A signal stops the units at work between two exchanges. Every unit the command took ends
    // with a result, a report row and a history record: those still waiting for a job slot were
    // never worked on, and fail as not started.
    if (context_.termination != nullptr) {
      QObject::connect(context_.termination, &TerminationSignals::Received, &loop, [&] {
        for (UnitJob& job : pool.DropWaiting()) {
          JobResult result;
          result.job = std::move(job);
          result.outcome.error = kNotStartedCommandStopped;
          records.Begin(result.job);
          records.Finish(result, true);
        }
        pool.Stop();
        if (pool.Idle()) loop.quit();
      });
    }
    for (const auto& unit : units) pool.Add(MakeUnitJob(options_, inputs_, operation, unit));
    if (!pool.Idle()) loop.exec();

    reporter_.Summary(operation, records.passed(), records.failed());
    int status = pool.stopped()         ? Code(ExitStatus::kInterrupted)
                 : records.failed() > 0 ? Code(ExitStatus::kFailed)
                                        : Code(ExitStatus::kOk);
    // The units' records are in the local store before the outputs are judged: a store that
    // stopped taking them fails the command. The server is not waited for here.
    if (context_.history != nullptr && !context_.history->Written(kHistoryWriteBound)) {
      reporter_.Error("history: the local store did not take the records within " +
                      std::to_string(kHistoryWriteBound.count() / 1000) + " s");
      if (status == 0) status = Code(ExitStatus::kFailed);
    }
    const bool queued = records.WriteOutputs();
    if (!(records.FinishOutputs() && queued) && status == 0) status = Code(ExitStatus::kFailed);
    return status;
  }

  const CliOptions& options_;
  const CommandSpec spec_;
  RunContext& context_;
  Reporter& reporter_;
  UnitDirectory* directory_ = nullptr;
  std::shared_ptr<const RunInputs> inputs_;
  bool interrupted_ = false;
};

}  // namespace

int RunCommand(const CliOptions& options, RunContext& context) {
  return Run(options, context).Go();
}

}  // namespace kv318::cli
