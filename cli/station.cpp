#include "cli/station.h"

#include <QCoreApplication>
#include <algorithm>

#include "cli/history.h"
#include "cli/unit_job.h"

namespace kv318::cli {

namespace {

// How long a node the station could not open or ask must stay before it counts as a unit.
constexpr std::chrono::milliseconds kUnansweredGrace{1500};

// How often a station tries to send the records that wait for the history's server.
constexpr std::chrono::seconds kResendEvery{30};

}  // namespace

Station::Station(const CliOptions& options, RunContext& context, UnitDirectory& directory,
                 std::shared_ptr<const RunInputs> inputs)
    : options_(options),
      context_(context),
      reporter_(*context.reporter),
      directory_(directory),
      inputs_(std::move(inputs)),
      records_(Operation::kStation, inputs_, options, context),
      pool_(directory, context.worker_clock, reporter_, options.jobs) {
  pool_.started = [this](const UnitJob& job) { records_.Begin(job); };
  pool_.ended = [this](const JobResult& result) { Ended(result, pool_.stopped()); };
  QObject::connect(&directory_, &UnitDirectory::Changed, &loop_, [this] { Look(); });
  if (context_.termination != nullptr) {
    QObject::connect(context_.termination, &TerminationSignals::Received, &loop_,
                     [this] { HearSignal(); });
  }
  // Queued to the history's writer: the main thread never waits on the server.
  QObject::connect(&resend_, &QTimer::timeout, &loop_, [this] {
    if (context_.history->Waiting() > 0) context_.history->RequestSync();
  });
  // The history's sender says when its server went away or came back, from its own thread: the
  // notice is posted to this loop, which says it at once.
  if (context_.history != nullptr && context_.history->HasServer()) {
    context_.history->SetServerNotice([this] {
      QMetaObject::invokeMethod(
          &loop_, [this] { TellServerChange(); }, Qt::QueuedConnection);
    });
  }
}

Station::~Station() {
  // No notice after this; one posted already goes with the loop.
  if (context_.history != nullptr && context_.history->HasServer()) {
    context_.history->SetServerNotice({});
  }
}

void Station::TellServerChange() {
  const std::optional<ServerChange> change = context_.history->ServerChanged();
  if (!change) return;
  reporter_.HistoryServer(context_.history->ServerName(), change->reached, change->error,
                          change->waiting, context_.history->path().toStdString());
}

int Station::Run() {
  reporter_.SetRolling(true);
  if (context_.history != nullptr && context_.history->HasServer()) {
    resend_.start(kResendEvery);
  }
  // A signal that came before the station began (it waits in its socket pair) starts no unit.
  QCoreApplication::processEvents();
  if (directory_.Settled()) Look();
  reporter_.Note(options_.count > 0 ? "station: waiting for units (" +
                                          std::to_string(options_.count) + " to go; Ctrl-C ends)"
                                    : "station: waiting for units (Ctrl-C ends)");
  Counts();
  if (!Over()) loop_.exec();
  resend_.stop();

  // What still waits for the history's server gets one more try before the station ends (the
  // history's stop, after the command, waits for it within its bound).
  if (context_.history != nullptr && context_.history->HasServer() &&
      context_.history->Waiting() > 0) {
    context_.history->RequestSync();
  }
  if (records_.count() == 0) outputs_ok_ = records_.WriteOutputs();
  // The last report and metrics are on disk before the station says it is done.
  outputs_ok_ = records_.FinishOutputs() && outputs_ok_;
  reporter_.Summary(Operation::kStation, records_.passed(), records_.failed());
  // A failed unit says more than the stop: it is what the line must look at.
  if (records_.failed() > 0) return Code(ExitStatus::kFailed);
  if (draining_) return Code(ExitStatus::kInterrupted);
  return outputs_ok_ ? Code(ExitStatus::kOk) : Code(ExitStatus::kFailed);
}

void Station::Look() {
  // The units present at the start are all looked at before any is taken: one of them could share
  // its number with another that is still being asked.
  if (!directory_.Settled()) return;
  const std::vector<UnitDirectory::Entry> present = directory_.Present();
  // A unit on a port that is no slot is said once per plug, and is never taken.
  std::erase_if(told_outside_, [&present](const HidDevicePtr& device) {
    return std::none_of(present.begin(), present.end(),
                        [&device](const auto& entry) { return entry.arrived == device; });
  });
  for (const auto& entry : present) {
    if (!entry.outside || !told_outside_.insert(entry.arrived).second) continue;
    reporter_.Error(entry.info.port.empty()
                        ? entry.info.path +
                              " is on no port that can be told, so on no slot of "
                              "this station"
                        : "plugged into " + entry.info.port + ", which is no slot of this station");
  }
  std::set<std::string> here;
  for (const auto& entry : present) here.insert(UnitKey(entry.info));
  // A unit that has left is done with: when it is plugged in again, it is a new plug.
  std::erase_if(done_, [&here](const std::string& unit) { return here.count(unit) == 0; });
  std::erase_if(unanswered_, [&here](const auto& node) { return here.count(node.first) == 0; });
  // A unit that left while it waited for a job slot was never worked on: it ends now, rather
  // than be tried on a node that is gone once its turn comes.
  std::vector<std::string> left;
  for (const std::string& unit : busy_) {
    if (here.count(unit) == 0) left.push_back(unit);
  }
  for (const std::string& unit : left) {
    std::optional<UnitJob> job = pool_.TakeWaiting(unit);
    if (!job) continue;
    EndUnstarted(std::move(*job), "left the bus before it was worked on", false);
    return;  // Ended looked again
  }
  // Units that share a number and that no port tells apart are none of them worked on: which is
  // which cannot be known, neither now nor when one comes back from a restart.
  std::set<std::string> twins_now;
  for (const auto& entry : present) {
    std::vector<const UnitInfo*> same;
    for (const auto& other : present) {
      if (CannotTellApart(entry.info, other.info)) same.push_back(&other.info);
    }
    if (same.size() < 2 || &entry.info != same.front()) continue;
    std::string where;
    std::string ports;  // what stays the same while they stay plugged in (not their paths)
    for (const UnitInfo* unit : same) {
      where += (where.empty() ? "" : "; ") + unit->path +
               (unit->port.empty() ? ", no port" : ", port " + unit->port);
      ports += "@" + unit->port;
    }
    const std::string told = FormatUnique(*entry.info.unique) + ports;
    twins_now.insert(told);
    if (told_twins_.insert(told).second) {
      reporter_.Error("unique number " + FormatUnique(*entry.info.unique) + " is on " +
                      std::to_string(same.size()) + " units that no port tells apart (" + where +
                      "): none of them is worked on while they are plugged in together");
    }
  }
  std::erase_if(told_twins_,
                [&twins_now](const std::string& told) { return twins_now.count(told) == 0; });
  bool took = false;
  for (const auto& entry : present) {
    if (Closed()) break;
    if (entry.outside) continue;
    const std::string name = UnitKey(entry.info);
    if (busy_.count(name) != 0 || done_.count(name) != 0) continue;
    const bool twin = std::any_of(present.begin(), present.end(), [&entry](const auto& other) {
      return other.arrived != entry.arrived && CannotTellApart(entry.info, other.info);
    });
    if (twin) continue;
    if (!entry.info.unique) {
      auto [node, first] = unanswered_.try_emplace(name);
      if (first) {
        node->second = std::make_unique<QTimer>();
        node->second->setSingleShot(true);
        QObject::connect(node->second.get(), &QTimer::timeout, &loop_, [this] { Look(); });
        node->second->start(kUnansweredGrace);
      }
      if (node->second->isActive()) continue;
    }
    busy_.insert(name);
    ++taken_;
    took = true;
    pool_.Add(MakeUnitJob(options_, inputs_, Operation::kStation, entry));
  }
  if (took) Counts();
}

void Station::HearSignal() {
  if (!draining_) {
    draining_ = true;
    for (UnitJob& job : pool_.DropWaiting()) {
      EndUnstarted(std::move(job), "not started: the station was stopped", true);
    }
    if (!pool_.Idle()) {
      reporter_.Note(
          "stopping: the units at work finish (press Ctrl-C again to stop them "
          "between two exchanges)");
    }
  } else {
    pool_.Stop();
  }
  Counts();
  if (Over()) loop_.quit();
}

void Station::EndUnstarted(UnitJob job, const std::string& error, bool stopped) {
  JobResult result;
  result.job = std::move(job);
  result.outcome.error = error;
  records_.Begin(result.job);
  Ended(result, stopped);
}

void Station::Ended(const JobResult& result, bool stopped) {
  records_.Finish(result, stopped);
  // The way out, for the operator, when the directory found the node closed to this user.
  TellAccessHint(reporter_, result.job.unit);
  const std::string unit = UnitKey(result.job.unit.info);
  busy_.erase(unit);
  done_.insert(unit);
  outputs_ok_ = records_.WriteOutputs() && outputs_ok_;
  Counts();
  Look();
  if (Over()) loop_.quit();
}

void Station::Counts() {
  reporter_.Counts(records_.passed(), records_.failed(), pool_.running(), pool_.waiting());
}

}  // namespace kv318::cli
