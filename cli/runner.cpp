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
#include <vector>

#include "cli/exit_status.h"
#include "cli/history.h"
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

// The lines the windows would log for a unit, kept for the unit's own log.
class UnitLog final : public LogSink {
 public:
  UnitLog() : LogSink(false) {}
  std::vector<std::string> lines;  // each with its time

 protected:
  void DoAppend(const std::string& line) override {
    lines.push_back(LogLine(std::chrono::system_clock::now(), line));
  }
  void DoDeleteLast() override {
    if (!lines.empty()) lines.pop_back();
  }
};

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
    if (options_.command == Command::kUpdate || options_.command == Command::kVerify) {
      if (!LoadImage()) return Code(ExitStatus::kBadInput);
    }
    if (options_.command == Command::kSettingsLoad && !SettingsFileReadable()) {
      return Code(ExitStatus::kBadInput);
    }
    if (!ResolveKeys()) return Code(ExitStatus::kUsage);
    UnitDirectory directory(*context_.controller, *context_.main_clock, context_.expected_vendor);
    directory_ = &directory;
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

  QString SettingsFile() const {
    return FileNameFromBytes(QByteArray::fromStdString(options_.file));
  }

  // A file to load must be there; one that is not is refused before any unit is touched.
  bool SettingsFileReadable() {
    const QFileInfo info(SettingsFile());
    if (!info.exists()) {
      reporter_.Error(options_.file + ": no such file");
      return false;
    }
    QFile file(SettingsFile());
    if (!info.isFile() || !file.open(QIODevice::ReadOnly)) {
      reporter_.Error(options_.file + ": not a readable regular file");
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

  int RunJobs(const std::vector<UnitDirectory::Entry>& units) {
    const Operation operation = OperationOf(options_.command);
    // The file the operation carries, for the report.
    std::optional<FileDigest> digest;
    if (options_.command == Command::kUpdate || options_.command == Command::kVerify ||
        options_.command == Command::kSettingsLoad) {
      digest = DigestFile(FileNameFromBytes(QByteArray::fromStdString(options_.file)));
    }
    std::atomic<bool> stop{false};
    QObject receiver;  // results and progress come to the main thread through it
    int running = 0;
    std::size_t next = 0;
    std::vector<UnitRecord> records;
    QEventLoop loop;
    QElapsedTimer run_timer;
    run_timer.start();
    std::vector<std::unique_ptr<QThread>> workers;
    // Each unit's record in the history is begun, on this thread, as its worker starts.
    std::map<std::string, std::string> history_ids;  // by unit name
    const auto start_worker = [&](std::size_t index) {
      if (context_.history != nullptr) {
        UnitRecord begun;
        begun.unit = UnitName(units[index].info);
        begun.operation = operation;
        if (digest) begun.file_sha256 = digest->sha256;
        begun.before = units[index].info;
        history_ids[begun.unit] = context_.history->Begin(HistoryRecordOf(begun));
      }
      workers[index]->start();
    };
    for (const auto& unit : units) {
      UnitJob job;
      job.operation = operation;
      job.unit = unit;
      job.image = &image_;
      job.start_application = options_.start;
      job.wait_return = options_.wait;
      job.retries = options_.retries;
      job.replug_timeout =
          std::chrono::milliseconds(static_cast<int>(options_.replug_timeout_seconds * 1000));
      job.settings_file = SettingsFile();
      job.read_back = options_.verify;
      job.values = values_;
      const std::string name = UnitName(unit.info);
      workers.emplace_back(QThread::create([this, job, name, operation, digest, &stop, &receiver,
                                            &loop, &running, &next, &workers, &records,
                                            &start_worker, &history_ids] {
        const std::unique_ptr<Clock> clock = context_.worker_clock();
        UnitLog log;
        log.Append(std::string("kv318ctl ") + Name(operation) + " " + name);
        QElapsedTimer timer;
        timer.start();
        const std::function<void(Phase, int)> progress = [&](Phase phase, int percent) {
          QMetaObject::invokeMethod(&receiver, [this, name, operation, phase, percent] {
            reporter_.Progress(name, operation, phase, percent);
          });
        };
        const UnitOutcome outcome = RunUnitJob(job, *directory_, *clock, log, progress, stop);
        const qint64 ms = timer.elapsed();
        log.Append(outcome.ok ? "kv318ctl: ok" : "kv318ctl: failed: " + outcome.error);
        UnitRecord record;
        record.unit = name;
        record.operation = operation;
        record.ok = outcome.ok;
        record.error = outcome.error;
        record.ms = ms;
        if (digest) {
          record.file_sha256 = digest->sha256;
          record.file_size = digest->size;
        }
        record.before = job.unit.info;
        record.after = outcome.after;
        std::vector<std::string> lines = log.lines;
        QMetaObject::invokeMethod(&receiver, [&, this, name, operation, outcome, record, lines] {
          reporter_.Result(name, operation, outcome.ok, outcome.error, record.ms);
          if (context_.history != nullptr) {
            HistoryRecord ended = HistoryRecordOf(record);
            if (stop && !outcome.ok) ended.state = HistoryState::kInterrupted;
            context_.history->Finish(history_ids[name], ended);
          }
          if (!outcome.ok && !outcome.left.empty()) reporter_.Error(name + ": " + outcome.left);
          records.push_back(record);
          std::string error;
          if (!options_.log_dir.empty() &&
              !AppendUnitLog(QString::fromStdString(options_.log_dir), name, lines, error)) {
            reporter_.Error(error);
          }
          --running;
          if (next < workers.size()) {
            start_worker(next++);
            ++running;
          }
          if (running == 0) loop.quit();
        });
      }));
    }
    QTimer watch;  // a signal's stop reaches the workers from here
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
      if (Interrupted()) stop = true;
    });
    watch.start(20);
    // --jobs: so many at once; each that ends lets the next begin.
    const std::size_t at_once =
        options_.jobs > 0 ? std::min<std::size_t>(std::size_t(options_.jobs), workers.size())
                          : workers.size();
    for (; next < at_once; ++next, ++running) start_worker(next);
    if (running > 0) loop.exec();
    for (auto& worker : workers) worker->wait();

    int passed = 0;
    for (const UnitRecord& record : records) passed += record.ok ? 1 : 0;
    const int failed = int(records.size()) - passed;
    reporter_.Summary(operation, passed, failed);
    int status = stop         ? Code(ExitStatus::kInterrupted)
                 : failed > 0 ? Code(ExitStatus::kFailed)
                              : Code(ExitStatus::kOk);
    std::string error;
    if (!options_.report.empty() &&
        !WriteReport(QString::fromStdString(options_.report), *ReportFormOf(options_.report),
                     operation, records, error)) {
      reporter_.Error(error);
      if (status == 0) status = Code(ExitStatus::kFailed);
    }
    if (!options_.metrics.empty() &&
        !WriteMetrics(QString::fromStdString(options_.metrics),
                      MetricsText(operation, records, double(run_timer.elapsed()) / 1000.0,
                                  QDateTime::currentSecsSinceEpoch()),
                      error)) {
      reporter_.Error(error);
      if (status == 0) status = Code(ExitStatus::kFailed);
    }
    if (context_.history != nullptr && !context_.history->LocalError().empty()) {
      reporter_.Error("history: " + context_.history->LocalError());
      if (status == 0) status = Code(ExitStatus::kFailed);
    }
    return status;
  }

  const CliOptions& options_;
  RunContext& context_;
  Reporter& reporter_;
  UnitDirectory* directory_ = nullptr;
  updater::FirmwareImage image_;
  std::vector<const configurator::SettingEntry*> keys_;
  std::vector<std::pair<const configurator::SettingEntry*, int>> values_;
};

}  // namespace

int RunCommand(const CliOptions& options, RunContext& context) {
  return Run(options, context).Go();
}

}  // namespace kv318::cli
