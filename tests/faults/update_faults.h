#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv318::faults {

// Where in the update chain a fault strikes: the one command of that phase that it hits.
enum class Phase {
  kEraseAll,       // the whole-area erase
  kBlankCheckAll,  // the whole-area blank check
  kWriteFirst,     // the write of page 0
  kWriteMiddle,    // the write of the middle page
  kWriteLast,      // the write of the image's last page
  kVerifyFirst,    // the write check of page 0
  kVerifyMiddle,
  kVerifyLast,
  kStartApplication,  // the start request after "*** ОБНОВЛЕНИЕ - OK ***"
  // With a .cbin image, whose pages the device converts itself:
  kCbinInitProgramming,  // the start of the programming pass
  kCbinConvertMiddle,    // the conversion of the middle page while programming
};

enum class Fault {
  kUnplugged,     // the board leaves the bus as the command's request comes
  kNoReply,       // the request is swallowed on every try: no reply to read
  kWrongEcho,     // every try's reply carries a wrong byte 1
  kWrongValue,    // every try's reply carries a wrong byte 2
  kFailedSend,    // every try's set-feature fails
  kFailingPage,   // the board reports the page (or, for the blank check, a page) as failed
  kOneLostReply,  // only the first try's request is swallowed: the second try succeeds
};

struct Scenario {
  Phase phase;
  Fault fault;
  std::string Name() const;  // e.g. "WriteMiddle_WrongEcho"
};

// Every phase with every fault that applies to it.
std::vector<Scenario> AllScenarios();

// What happened, gathered while the scenario ran.
struct Outcome {
  bool reached = false;            // the fault was armed at the chosen command
  std::string first_error;         // the first failure line of the first run ("" when none)
  int questions = 0;               // retry questions asked
  int ok_lines = 0;                // "*** ОБНОВЛЕНИЕ - OK ***" lines logged
  int ok_lines_flash_differs = 0;  // ... of them while the board's flash differed from the image
  bool first_run_ok = false;       // the first run logged "*** ОБНОВЛЕНИЕ - OK ***"
  bool application_after_first_run = false;  // the board ran its application after it
  bool recovered = false;       // in the end: application running, flash equal to the image
  std::uint32_t device_ms = 0;  // time the program waited, on the fake clock
  std::size_t log_lines = 0;
  std::string Row() const;  // the table's outcome column
};

// What the program must do in the scenario.
struct Expectation {
  bool chain_fails;         // the first run fails and the retry question comes
  std::string first_error;  // its first failure line ("" when none is logged)
};
Expectation Expect(const Scenario& scenario);

// The window of KV318_BOOT against the in-process virtual KV318 on a fake clock: a full-size .bin
// image (.cbin for the .cbin phases), an old firmware in the flash, "*** ОБНОВИТЬ ***" with the
// fault armed; a failed run's question is answered Yes after the fault is gone and the board is
// back on the bus.
Outcome RunScenario(const Scenario& scenario);

}  // namespace kv318::faults
