#pragma once

#include <cstdint>

namespace kv318::configurator {

class TMain;

// The configurator's batch mode: started with exactly one argument, the window loads the
// settings file of that name into the attached device unattended and closes itself 2 s later.
// The window keeps the handlers of its timers (Timer_LoadFile, Timer_Exit, Timer_TimeLimit) and
// hands them to this; the exit status is kept here.
class BatchLoad {
 public:
  explicit BatchLoad(TMain& window) : w_(window) {}

  // The window's TimerLoadFile, TimerExit and TimerTimeLimit, bound to its handlers; stopped.
  void MakeTimers();
  // The window as the batch mode shows it (minimised, the log alone, kBatchWindowHeight high),
  // the load's timer and the time limit started.
  void Start();
  bool Active() const { return active_; }
  // Interactive: 0. Batch mode: 1 until the load has read the file and every device operation
  // of it succeeded, 0 from then on; a stopped batch mode stays at 1.
  int ExitStatus() const { return exit_status_; }

  // A unit of ours arrived while another was attached; the attachment ignores it.
  void AnotherUnitArrived() { another_unit_ = true; }
  // The load, once; then the exit timer starts. With more than one unit plugged, the unique number
  // of the attached one, which the load goes to, is logged first: the others are left as they are.
  void LoadFile();
  // The window closes.
  void Exit();
  // The time limit ran out: the run has failed, standard error says so, and the window closes,
  // whatever the load was doing.
  void TimeLimit();
  // Keeps the batch window's outer height at kBatchWindowHeight once its frame is known.
  void FitHeight();

 private:
  // The load of the file named by the one argument.
  bool LoadArgumentFile();

  TMain& w_;
  bool active_ = false;
  bool stopped_ = false;
  std::uint32_t start_ms_ = 0;
  int exit_status_ = 0;
  bool another_unit_ = false;
};

}  // namespace kv318::configurator
