/*
 * Asks for a slot name, waits for a unit to be plugged in and binds the name to its port, again
 * and again until the input ends. Input, arrivals and signals all come through one event loop, and
 * two states take turns: `asking_` is set while a name is wanted, `naming_` is filled while a unit
 * is awaited. The file is written whole after each slot, so a signal loses only the slot still
 * waiting for its unit.
 */
#include "cli/slots_learn.h"

#include <unistd.h>

#include <QEventLoop>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <deque>
#include <set>
#include <vector>

#include "cli/exit_status.h"
#include "cli/records.h"
#include "cli/slots.h"
#include "link/file_name.h"

namespace kv318::cli {

// Counts up the number at the end of the name: "A1" gives "A2", "B09" gives "B10", and "left",
// without one, gives "left2".
std::string NextSlotName(const std::string& last) {
  if (last.empty()) return "A1";
  std::size_t digits = last.size();
  while (digits > 0 && last[digits - 1] >= '0' && last[digits - 1] <= '9') --digits;
  // More than 9 digits are not counted up but get a "2" added, which keeps the number well within
  // what stoll can hold.
  if (digits == last.size() || last.size() - digits > 9) return last + "2";
  return last.substr(0, digits) + std::to_string(std::stoll(last.substr(digits)) + 1);
}

namespace {

class Learner {
 public:
  Learner(const std::string& file, SlotsLearnContext& context)
      : file_(file), path_(FileNameFromBytes(QByteArray::fromStdString(file))), context_(context) {}

  int Run() {
    QObject::connect(context_.controller, &HidDeviceController::Arrival, &loop_,
                     [this](const HidDevicePtr& device) { Arrived(device); });
    QSocketNotifier input(context_.input_fd, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &loop_, [this, &input] {
      // A descriptor at its end stays readable, so a notifier left on would fire over and over.
      if (!Read()) input.setEnabled(false);
    });
    if (context_.termination != nullptr) {
      QObject::connect(context_.termination, &TerminationSignals::Received, &loop_, [this] {
        status_ = Code(ExitStatus::kInterrupted);
        loop_.quit();
      });
    }
    // The controller reports the units present at start before any timer: those are not
    // counted; the first question comes after them.
    QTimer::singleShot(0, &loop_, [this] {
      settled_ = true;
      Ask();
    });
    loop_.exec();
    if (status_ == Code(ExitStatus::kInterrupted)) {
      context_.prompt("\n");
      Tell("stopped: " + Learnt());
    }
    return status_;
  }

 private:
  // Reads what the input has; false at its end (or an error).
  bool Read() {
    char buffer[512];
    const ssize_t got = ::read(context_.input_fd, buffer, sizeof buffer);
    if (got > 0) {
      // One read may bring several lines or part of one: "A1\nB" queues "A1" and keeps "B" until
      // its line end comes.
      pending_.append(buffer, std::size_t(got));
      for (std::size_t end = pending_.find('\n'); end != std::string::npos;
           end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        answers_.push_back(line);
        pending_.erase(0, end + 1);
      }
      Answer();
      return true;
    }
    // An interrupted read is not the end of the input: the notifier stays on and the next
    // activation reads again.
    if (got < 0 && errno == EINTR) return true;
    // A last line without its line end is an answer too.
    if (!pending_.empty()) answers_.push_back(pending_);
    pending_.clear();
    input_ended_ = true;
    Answer();
    return false;
  }

  void Ask() {
    asking_ = true;
    // Counts on from the last name learnt and passes over those taken: after A2 and then A1, A2 is
    // skipped and A3 offered.
    offered_ = NextSlotName(learnt_.empty() ? "" : learnt_.back().name);
    while (Taken(offered_)) offered_ = NextSlotName(offered_);
    context_.prompt("slot name [" + offered_ + "] (Ctrl-D ends): ");
    // Lines typed ahead or piped in may be queued already, and no new input event would come for
    // them.
    Answer();
  }

  // Takes the next answer, when a name is asked for and one has come.
  void Answer() {
    // Lines that arrive while a unit is awaited stay queued until the next question.
    if (!asking_ || finished_) return;
    if (answers_.empty()) {
      // The end counts only once the queued answers are used up and a name is asked for: a unit
      // still awaited when the input closes can be plugged in and learnt.
      if (input_ended_) {
        context_.prompt("\n");
        Finish();
      }
      return;
    }
    std::string name = answers_.front();
    answers_.pop_front();
    const std::size_t first = name.find_first_not_of(" \t");
    name = first == std::string::npos
               ? ""
               : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (name.empty()) name = offered_;
    if (!UsableSlotName(name)) {
      context_.prompt("\"" + name +
                      "\" cannot name a slot: 1 to 32 letters, digits, '-', '_' or '.', not "
                      "starting with '.'\n");
      return Ask();
    }
    if (Taken(name)) {
      context_.prompt(name + " is learnt already\n");
      return Ask();
    }
    asking_ = false;
    naming_ = name;
    context_.prompt("plug a unit into " + name + "…\n");
  }

  void Arrived(const HidDevicePtr& device) {
    if (!settled_ || finished_ || !device || device->VendorName() != context_.expected_vendor) {
      return;
    }
    // A unit that comes while no place is being learnt (one that restarts, say) teaches nothing.
    if (naming_.empty()) return;
    // The two refusals below leave `naming_` as it is, so the same slot waits for another unit.
    const std::string port = device->Port();
    if (port.empty()) {
      context_.prompt("the unit on " + device->Path() +
                      " has no port that can be told: it cannot name a place\n");
      return;
    }
    for (const Slots::Slot& slot : learnt_) {
      if (slot.port == port) {
        context_.prompt("port " + port + " is slot " + slot.name + " already: plug a unit into " +
                        naming_ + "…\n");
        return;
      }
    }
    // Added before saving, since the file is made from the whole list each time.
    learnt_.push_back({naming_, port});
    naming_.clear();
    std::string error;
    if (!SaveOutputFile(path_, SlotsText(learnt_), error)) {
      context_.reporter->Error(error);
      status_ = Code(ExitStatus::kFailed);
      // Keeps Answer and Arrived from acting on events that still come before the loop returns.
      finished_ = true;
      loop_.quit();
      return;
    }
    context_.prompt(learnt_.back().name + " is port " + port + "\n");
    Ask();
  }

  bool Taken(const std::string& name) const {
    for (const Slots::Slot& slot : learnt_) {
      if (slot.name == name) return true;
    }
    return false;
  }

  std::string Learnt() const {
    return learnt_.empty() ? "no slot learnt, " + file_ + " not written"
                           : std::to_string(learnt_.size()) + " slot(s) in " + file_;
  }

  void Tell(const std::string& text) { context_.prompt("slots learn: " + text + "\n"); }

  void Finish() {
    finished_ = true;
    Tell(Learnt());
    status_ = Code(ExitStatus::kOk);
    loop_.quit();
  }

  std::string file_;
  QString path_;
  SlotsLearnContext& context_;
  QEventLoop loop_;
  std::vector<Slots::Slot> learnt_;
  std::deque<std::string> answers_;
  // The start of a line whose end has not been read yet.
  std::string pending_;
  std::string offered_;
  std::string naming_;  // the slot whose unit is awaited; empty while a name is asked for
  bool settled_ = false;
  bool asking_ = false;
  bool input_ended_ = false;
  bool finished_ = false;
  int status_ = Code(ExitStatus::kOk);
};

}  // namespace

int RunSlotsLearn(const std::string& file, bool force, SlotsLearnContext& context) {
  const QString path = FileNameFromBytes(QByteArray::fromStdString(file));
  // Looked at once, before the first question; the later saves replace the file this run has
  // written itself.
  if (!force && QFileInfo::exists(path)) {
    context.reporter->Error(file + " exists: --force replaces it");
    return Code(ExitStatus::kUsage);
  }
  return Learner(file, context).Run();
}

}  // namespace kv318::cli
