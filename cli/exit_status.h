#pragma once

namespace kv318::cli {

// kv318ctl's exit status: the same meanings for every command, so that scripts can rely on them.
enum class ExitStatus : int {
  kOk = 0,             // success, including nothing to do
  kFailed = 1,         // the operation failed on at least one unit
  kUsage = 2,          // the command line is wrong
  kNoUnit = 3,         // no unit, or not the one asked for
  kAmbiguous = 4,      // several units where one was meant, or a unique number present twice
  kBadInput = 5,       // an image or settings file that cannot be used
  kAccessDenied = 6,   // a selected unit's node may not be opened by this user
  kBusy = 7,           // a selected unit is held by another program (its lock); nothing was sent
  kInterrupted = 130,  // Ctrl-C or SIGTERM: units stopped between transactions
};

inline int Code(ExitStatus status) { return static_cast<int>(status); }

}  // namespace kv318::cli
