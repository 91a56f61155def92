#include "cli/runner.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "cli/exit_status.h"
#include "cli/history.h"
#include "cli/job_pool.h"
#include "cli/records.h"
#include "cli/selection.h"
#include "cli/unit_directory.h"
#include "cli/unit_job.h"
#include "configurator/ini_file.h"
#include "configurator/settings_file.h"
#include "configurator/settings_layout.h"
#include "link/access_hint.h"
#include "link/device_link.h"
#include "link/file_name.h"
#include "updater/firmware_image.h"

namespace kv318::cli {

namespace {

// How long a node the station could not open or ask must stay before it counts as a unit.
constexpr std::chrono::milliseconds kUnansweredGrace{1500};

// How often a station tries to send the records that wait for the history's server.
constexpr std::chrono::seconds kResendEvery{30};

Operation OperationOf(Command command) {
  switch (command) {
    case Command::kUpdate:
      return Operation::kUpdate;
    case Command::kVerify:
      return Operation::kVerify;
    case Command::kSettingsSave:
      return Operation::kSettingsSave;
    case Command::kSettingsLoad:
      return Operation::kSettingsLoad;
    case Command::kSet:
      return Operation::kSet;
    case Command::kRestart:
      return Operation::kRestart;
    default:
      return Operation::kStart;
  }
}

class Run {
 public:
  Run(const CliOptions& options, RunContext& context)
      : options_(options), context_(context), reporter_(*context.reporter) {}

  int Go() {
    const bool station = options_.command == Command::kStation;
    if (options_.command == Command::kUpdate || options_.command == Command::kVerify || station) {
      if (!LoadImage()) return Code(ExitStatus::kBadInput);
    }
    if ((options_.command == Command::kSettingsLoad ||
         (station && !options_.settings_file.empty())) &&
        !SettingsFileReadable()) {
      return Code(ExitStatus::kBadInput);
    }
    if (!ResolveKeys()) return Code(ExitStatus::kUsage);
    UnitDirectory directory(*context_.controller, *context_.main_clock, context_.expected_vendor);
    directory_ = &directory;
    if (station) return RunStation();
    WaitForUnits();
    if (Interrupted()) return Code(ExitStatus::kInterrupted);
    const std::vector<UnitDirectory::Entry> present = directory.Present();

    if (options_.command == Command::kList) {
      for (const auto& entry : present) {
        reporter_.Unit(entry.info);
        Hint(entry);
      }
      return Code(ExitStatus::kOk);
    }

    std::vector<UnitInfo> infos;
    for (const auto& entry : present) infos.push_back(entry.info);
    const Selection selection = SelectUnits(infos, options_.units, options_.all);
    if (selection.status != ExitStatus::kOk) {
      reporter_.Error(selection.error);
      return Code(selection.status);
    }
    std::vector<UnitDirectory::Entry> chosen;
    for (const std::size_t i : selection.chosen) chosen.push_back(present[i]);
    for (const auto& entry : chosen) {
      if (entry.access_denied) {
        reporter_.Error(UnitName(entry.info) + ": permission denied");
        Hint(entry);
        return Code(ExitStatus::kAccessDenied);
      }
    }
    if (options_.command == Command::kInfo || options_.command == Command::kGet) {
      return ReadValues(chosen);
    }
    return RunJobs(chosen);
  }

 private:
  bool Interrupted() const { return context_.interrupted != nullptr && *context_.interrupted; }

  // The way out for a node this user may not open.
  void Hint(const UnitDirectory::Entry& entry) {
    if (!entry.access_denied) return;
    reporter_.Error("no access to " + entry.info.path + ": install the udev rule " + kUdevRuleName +
                    " (it gives the user at the desktop access, and the group plugdev: add "
                    "users of scripts and services to that group); see the README");
  }

  // The image, with the updater's rules, and stricter: a file that does not fit the application
  // area, or an empty one, is refused before any unit is touched.
  bool LoadImage() {
    const QString path = FileNameFromBytes(QByteArray::fromStdString(options_.file));
    const QFileInfo info(path);
    if (!info.exists()) {
      reporter_.Error(options_.file + ": no such file");
      return false;
    }
    if (!updater::IsRegularFile(path)) {
      reporter_.Error(options_.file + ": not a regular file");
      return false;
    }
    if (info.size() > updater::FirmwareImage::kSize) {
      reporter_.Error(options_.file + ": " + std::to_string(info.size()) +
                      " bytes do not fit the application area of " +
                      std::to_string(updater::FirmwareImage::kSize));
      return false;
    }
    UnitLog log;
    image_.LoadFirmwareFile(path, log);
    if (image_.LoadedLength() <= 0) {
      reporter_.Error(options_.file + (info.size() == 0 ? ": empty" : ": cannot be read"));
      return false;
    }
    return true;
  }

  // The settings file of settings save and load, and of the station.
  QString SettingsFile() const {
    return FileNameFromBytes(QByteArray::fromStdString(
        options_.command == Command::kStation ? options_.settings_file : options_.file));
  }

  // A file to load must be there; one that is not is refused before any unit is touched.
  bool SettingsFileReadable() {
    const QFileInfo info(SettingsFile());
    if (!info.exists()) {
      reporter_.Error(SettingsFile().toStdString() + ": no such file");
      return false;
    }
    QFile file(SettingsFile());
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
      reporter_.Error(SettingsFile().toStdString() + ": not a readable regular file");
      return false;
    }
    // The values the file holds, read once for every unit's read-back; the load takes each
    // modulo 256.
    const configurator::IniFile ini(file.read(configurator::kMaxSettingsFileSize).toStdString());
    for (const configurator::SettingEntry& entry : configurator::SettingsLayout()) {
      const std::int32_t value = ini.ReadInteger(entry.section, entry.key);
      if (value != -1) values_.emplace_back(&entry, value & 0xFF);
    }
    return true;
  }

  // The settings named by get and set, each a name of the settings file in any case.
  bool ResolveKeys() {
    for (const std::string& key : options_.keys) {
      const configurator::SettingEntry* entry = configurator::FindSetting(key);
      if (entry == nullptr) return UnknownKey(key);
      keys_.push_back(entry);
    }
    for (const auto& [key, value] : options_.assignments) {
      const configurator::SettingEntry* entry = configurator::FindSetting(key);
      if (entry == nullptr) return UnknownKey(key);
      values_.emplace_back(entry, value);
    }
    return true;
  }

  bool UnknownKey(const std::string& key) {
    reporter_.Error("no setting " + key +
                    " (names as in the settings file: LED_T.STATE1, LED_RGB.DEFAULT15, "
                    "SYS.TEMP_DELAY, ...)");
    return false;
  }

  // get and info: the units' settings read on this thread, one unit after another.
  int ReadValues(const std::vector<UnitDirectory::Entry>& units) {
    bool all_read = true;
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
      UnitLog log;
      DeviceLink link(*context_.main_clock, log);
      link.AttachedDevice = unit.device;
      configurator::ConfiguratorCommands commands(link);
      for (const auto& [entry, value] : configurator::ReadSettings(commands, keys_)) {
        reporter_.Value(UnitName(unit.info), configurator::SettingName(*entry), value);
        all_read = all_read && value.has_value();
      }
    }
    return all_read ? Code(ExitStatus::kOk) : Code(ExitStatus::kFailed);
  }

  // Lets the directory look at the units present; with --wait, until the units asked for are
  // there, or the time is up.
  void WaitForUnits() {
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(20);
    QElapsedTimer waited;
    waited.start();
    const qint64 limit = static_cast<qint64>(options_.wait_seconds * 1000);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
      if (Interrupted()) return loop.quit();
      if (!directory_->Settled()) return;
      if (waited.elapsed() >= limit || Satisfied()) loop.quit();
    });
    tick.start();
    loop.exec();
  }

  // Every unit asked for is there (or, with none asked for, at least one): the selection finds
  // no unit missing. An ambiguous one ends the wait too; it is told after it.
  bool Satisfied() const {
    std::vector<UnitInfo> infos;
    for (const auto& entry : directory_->Present()) infos.push_back(entry.info);
    return SelectUnits(infos, options_.units, options_.all).status != ExitStatus::kNoUnit;
  }

  UnitJob MakeJob(Operation operation, const UnitDirectory::Entry& unit) const {
    UnitJob job;
    job.operation = operation;
    job.unit = unit;
    job.image = &image_;
    job.start_application = options_.start;
    job.wait_return = options_.wait;
    job.retries = options_.retries;
    job.skip_current = options_.skip_current;
    job.replug_timeout =
        std::chrono::milliseconds(static_cast<int>(options_.replug_timeout_seconds * 1000));
    job.settings_file = SettingsFile();
    job.read_back = options_.verify;
    job.values = values_;
    return job;
  }

  // Each unit's record in the history is begun on this thread as its job starts, with the files
  // the pool's jobs carry.
  void Record(JobPool& pool, Operation operation, const std::optional<FileDigest>& file,
              const std::optional<FileDigest>& settings) {
    pool.SetDigests(file, settings);
    if (context_.history == nullptr) return;
    pool.started = [this, operation, file, settings](const UnitJob& job) {
      UnitRecord begun;
      begun.unit = UnitName(job.unit.info);
      begun.operation = operation;
      if (file) begun.file_sha256 = file->sha256;
      if (settings) begun.settings_sha256 = settings->sha256;
      begun.before = job.unit.info;
      history_ids_[begun.unit] = context_.history->Begin(HistoryRecordOf(begun));
    };
  }

  // What every unit's end brings: its result for the user, its history record finished (as
  // interrupted when a stop or the unit's loss cut it short), and its own log.
  void Tell(const JobResult& result, const JobPool& pool) {
    const UnitRecord& record = result.record;
    reporter_.Result(record.unit, record.operation, record.ok, record.error, record.ms);
    if (context_.history != nullptr) {
      HistoryRecord ended = HistoryRecordOf(record);
      // Stopped by a signal, or the unit pulled out in the middle: the operation was cut short.
      if (!record.ok && (pool.stopped() || result.outcome.lost)) {
        ended.state = HistoryState::kInterrupted;
      }
      context_.history->Finish(history_ids_[record.unit], ended);
      history_ids_.erase(record.unit);
    }
    if (!record.ok && !result.outcome.left.empty()) {
      reporter_.Error(record.unit + ": " + result.outcome.left);
    }
    std::string error;
    if (!options_.log_dir.empty() && !AppendUnitLog(QString::fromStdString(options_.log_dir),
                                                    record.unit, result.lines, error)) {
      reporter_.Error(error);
    }
  }

  // The report and the metrics, as they stand; false when one could not be written, or the
  // history could not be written on this machine.
  bool WriteOutputs(Operation operation, const std::vector<UnitRecord>& records,
                    const QElapsedTimer& run_timer) {
    bool written = true;
    std::string error;
    if (context_.history != nullptr && !context_.history->LocalError().empty()) {
      if (!history_error_told_) reporter_.Error("history: " + context_.history->LocalError());
      history_error_told_ = true;
      written = false;
    }
    for (const std::string& report : options_.reports) {
      if (!WriteReport(QString::fromStdString(report), *ReportFormOf(report), operation, records,
                       error)) {
        reporter_.Error(error);
        written = false;
      }
    }
    if (!options_.metrics.empty() &&
        !WriteMetrics(QString::fromStdString(options_.metrics),
                      MetricsText(operation, records, double(run_timer.elapsed()) / 1000.0,
                                  QDateTime::currentSecsSinceEpoch()),
                      error)) {
      reporter_.Error(error);
      written = false;
    }
    return written;
  }

  static int Passed(const std::vector<UnitRecord>& records) {
    int passed = 0;
    for (const UnitRecord& record : records) passed += record.ok ? 1 : 0;
    return passed;
  }

  int RunJobs(const std::vector<UnitDirectory::Entry>& units) {
    const Operation operation = OperationOf(options_.command);
    QElapsedTimer run_timer;
    run_timer.start();
    std::vector<UnitRecord> records;
    QEventLoop loop;
    JobPool pool(*directory_, context_.worker_clock, reporter_, options_.jobs);
    // The file the operation carries, for the report and the history.
    std::optional<FileDigest> file;
    if (options_.command == Command::kUpdate || options_.command == Command::kVerify ||
        options_.command == Command::kSettingsLoad) {
      file = DigestFile(FileNameFromBytes(QByteArray::fromStdString(options_.file)));
    }
    Record(pool, operation, file, std::nullopt);
    pool.ended = [&](const JobResult& result) {
      Tell(result, pool);
      records.push_back(result.record);
      if (pool.Idle()) loop.quit();
    };
    QTimer watch;  // a signal's stop reaches the workers from here
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
      if (Interrupted()) pool.Stop();
    });
    watch.start(20);
    for (const auto& unit : units) pool.Add(MakeJob(operation, unit));
    if (!pool.Idle()) loop.exec();

    const int passed = Passed(records);
    const int failed = int(records.size()) - passed;
    reporter_.Summary(operation, passed, failed);
    int status = pool.stopped() ? Code(ExitStatus::kInterrupted)
                 : failed > 0   ? Code(ExitStatus::kFailed)
                                : Code(ExitStatus::kOk);
    if (!WriteOutputs(operation, records, run_timer) && status == 0) {
      status = Code(ExitStatus::kFailed);
    }
    return status;
  }

  // The station: every unit that is plugged in, in either firmware, gets the image and the
  // settings file, once per plug: a unit is taken again only after it has left the bus. Ends
  // after --count units, or at a signal: the first lets the units at work finish, a second stops
  // them between two exchanges. The report and the metrics are written after every unit, so that
  // a station that dies keeps what it did.
  int RunStation() {
    reporter_.SetRolling(true);
    QElapsedTimer run_timer;
    run_timer.start();
    std::vector<UnitRecord> records;
    QEventLoop loop;
    JobPool pool(*directory_, context_.worker_clock, reporter_, options_.jobs);
    Record(pool, Operation::kStation,
           DigestFile(FileNameFromBytes(QByteArray::fromStdString(options_.file))),
           options_.settings_file.empty() ? std::nullopt : DigestFile(SettingsFile()));
    std::set<std::string> busy;  // units at work, by name
    std::set<std::string> done;  // units done with and still on the bus
    int taken = 0;
    int passed = 0;
    bool draining = false;
    bool outputs_ok = true;
    const auto counts = [&] {
      reporter_.Counts(passed, int(records.size()) - passed, pool.running() + pool.waiting());
    };
    const auto ended = [&] {
      return (draining || (options_.count > 0 && taken >= options_.count)) && pool.Idle();
    };
    // A signal is heard before any new unit is taken.
    const auto hear_signals = [&] {
      if (context_.interrupted == nullptr || !context_.interrupted->exchange(false)) return;
      if (!draining) {
        draining = true;
        pool.DropWaiting();
        if (!pool.Idle()) {
          reporter_.Note(
              "stopping: the units at work finish (press Ctrl-C again to stop them "
              "between two exchanges)");
        }
      } else {
        pool.Stop();
      }
      counts();
    };
    // Nodes that could not be opened or asked, by path, and since when. A unit in the middle of a
    // restart may come and go before it can be opened: such a node is taken (and fails, telling
    // why) only once it has stayed a while, so that the comings and goings of a unit at work are
    // never counted as units of their own.
    std::map<std::string, std::chrono::steady_clock::time_point> unanswered;
    std::function<void()> look_later;
    const auto look = [&] {
      hear_signals();
      const std::vector<UnitDirectory::Entry> present = directory_->Present();
      std::set<std::string> here;
      for (const auto& entry : present) here.insert(UnitName(entry.info));
      // A unit that has left is done with: when it is plugged in again, it is a new plug.
      std::erase_if(done, [&here](const std::string& unit) { return here.count(unit) == 0; });
      std::erase_if(unanswered, [&here](const auto& node) { return here.count(node.first) == 0; });
      const auto now = std::chrono::steady_clock::now();
      bool took = false;
      for (const auto& entry : present) {
        if (draining || (options_.count > 0 && taken >= options_.count)) break;
        const std::string name = UnitName(entry.info);
        if (busy.count(name) != 0 || done.count(name) != 0) continue;
        if (!entry.info.unique) {
          const auto [seen, first] = unanswered.try_emplace(name, now);
          if (first) QTimer::singleShot(kUnansweredGrace, &loop, look_later);
          if (now - seen->second < kUnansweredGrace) continue;
        }
        busy.insert(name);
        ++taken;
        took = true;
        pool.Add(MakeJob(Operation::kStation, entry));
      }
      if (took) counts();
    };
    pool.ended = [&](const JobResult& result) {
      Tell(result, pool);
      if (result.record.before.problem == "permission denied") {
        UnitDirectory::Entry denied;  // the way out, for the operator
        denied.info = result.record.before;
        denied.access_denied = true;
        Hint(denied);
      }
      records.push_back(result.record);
      passed += result.record.ok ? 1 : 0;
      busy.erase(result.record.unit);
      done.insert(result.record.unit);
      outputs_ok = WriteOutputs(Operation::kStation, records, run_timer) && outputs_ok;
      counts();
      look();
      if (ended()) loop.quit();
    };
    look_later = look;
    QObject::connect(directory_, &UnitDirectory::Changed, &loop, look);
    QTimer watch;  // signals reach the station from here
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
      hear_signals();
      // The shared history's server going away, and coming back, is said as it happens.
      if (const auto change =
              context_.history != nullptr ? context_.history->ServerChanged() : std::nullopt) {
        reporter_.HistoryServer(context_.history->ServerName(), change->reached, change->error,
                                change->waiting, context_.history->path().toStdString());
      }
      if (ended()) loop.quit();
    });
    watch.start(20);
    // A station runs for hours: records that wait for the shared history's server are sent once
    // it is back, not only at the next command.
    QTimer resend;
    QObject::connect(&resend, &QTimer::timeout, &loop, [this] {
      if (context_.history->Waiting() > 0) context_.history->RequestSync();
    });
    if (context_.history != nullptr && context_.history->HasServer()) resend.start(kResendEvery);
    if (directory_->Settled()) look();
    reporter_.Note(options_.count > 0 ? "station: waiting for units (" +
                                            std::to_string(options_.count) + " to go; Ctrl-C ends)"
                                      : "station: waiting for units (Ctrl-C ends)");
    counts();
    loop.exec();

    // What still waits for the history's server gets one more try before the station ends.
    if (context_.history != nullptr && context_.history->HasServer() &&
        context_.history->Waiting() > 0) {
      context_.history->RequestSync();
    }
    const int failed = int(records.size()) - passed;
    reporter_.Summary(Operation::kStation, passed, failed);
    if (records.empty()) outputs_ok = WriteOutputs(Operation::kStation, records, run_timer);
    return failed > 0 || !outputs_ok ? Code(ExitStatus::kFailed) : Code(ExitStatus::kOk);
  }

  const CliOptions& options_;
  RunContext& context_;
  Reporter& reporter_;
  UnitDirectory* directory_ = nullptr;
  updater::FirmwareImage image_;
  std::vector<const configurator::SettingEntry*> keys_;
  std::vector<std::pair<const configurator::SettingEntry*, int>> values_;
  std::map<std::string, std::string> history_ids_;  // the running units' records, by unit name
  bool history_error_told_ = false;
};

}  // namespace

int RunCommand(const CliOptions& options, RunContext& context) {
  return Run(options, context).Go();
}

}  // namespace kv318::cli
