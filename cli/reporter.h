#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/events.h"
#include "cli/unit.h"

namespace kv318::cli {

// Everything kv318ctl tells its user, in one of three forms:
// - kJson: one JSON object per line on standard output and nothing else there;
// - kTerminal: English lines, and during operations one live line per unit (phase, bar,
//   percent, time left) redrawn in place;
// - kPlain: English lines, one per phase and per outcome, for pipes and log files.
// Errors always go to standard error, also with --quiet. Called on one thread only.
class Reporter {
 public:
  enum class Form { kJson, kTerminal, kPlain };
  using Writer = std::function<void(std::string_view)>;
  // The time since some fixed start, from the program's clock (Clock::Elapsed).
  using Now = std::function<std::chrono::milliseconds()>;

  Reporter(Form form, bool quiet, Writer out, Writer err, Now now);

  Form form() const { return form_; }

  // `list` and `info`: one unit present.
  void Unit(const UnitInfo& unit);
  // A line of `info` or `get` about a unit: "KEY VALUE" (json: the caller's own event).
  void Value(const std::string& unit, const std::string& key, std::optional<int> value);
  // `slot`: where the unit is (its slot, else its port; empty when unknown or not told): it goes
  // before the unit's name in every line, and into the events.
  void Progress(const std::string& unit, Operation operation, Phase phase, int percent,
                const std::string& slot = {});
  void Result(const std::string& unit, Operation operation, bool ok, const std::string& error,
              std::int64_t ms, const std::optional<PackageFields>& package = std::nullopt,
              const std::string& slot = {});
  // A station with slots: on a terminal, one fixed line per slot, in this order (its unit, phase,
  // progress and last result), above the count line, in place of a line per unit; `list` shows
  // each unit's slot. Before anything is told.
  void SetSlots(std::vector<std::string> names);
  // The last line of a command. On a terminal the live lines stay above it as they were last
  // drawn, and are not drawn again.
  void Summary(Operation operation, int passed, int failed);
  // The station's running count. On a terminal it stays on the last line, below the units at
  // work; in the plain form it is a line of its own.
  // `running`: units at work; `waiting`: units taken that wait for a job slot (said only when
  // there are any).
  void Counts(int passed, int failed, int running, int waiting = 0);
  // For a run without end (the station): a unit's live line leaves when its result comes, and the
  // result is written above the live lines as a plain line.
  void SetRolling(bool rolling) { rolling_ = rolling; }
  // A message for the user that is not an error (skipped with --quiet, and in JSON form).
  void Note(const std::string& text);
  // "kv318ctl: TEXT" on standard error.
  void Error(const std::string& text);
  // The shared history's server went away (`reached` false: `error` says why, and `waiting`
  // records wait in the local store at `store`), or records reach it again: a line on standard
  // error in every form (also with --quiet), and a server event in JSON form.
  void HistoryServer(const std::string& server, bool reached, const std::string& error, int waiting,
                     const std::string& store);

  // Draws a bar of `width` cells for `percent`.
  static std::string Bar(int percent, int width);

 private:
  struct Live {
    std::string text;
    std::chrono::milliseconds phase_start{};
    Phase phase = Phase::kRestart;
    int percent = -1;
    bool done = false;
  };

  void Line(const std::string& text);
  // Writes a line with `writer` above the live lines (kTerminal), which are drawn again below it.
  void Above(const Writer& writer, const std::string& text);
  void Redraw(bool force);
  // kTerminal: leaves the live lines on the screen as they are drawn now and forgets them.
  void Settle();
  std::string LiveText(const std::string& unit, Operation operation, const Live& live) const;
  // kTerminal with slots: the slot's fixed line.
  std::string SlotText(const std::string& slot) const;

  Form form_;
  bool quiet_;
  Writer out_;
  Writer err_;
  Now now_;
  // kTerminal: the live lines, in the order the units first reported.
  std::vector<std::string> order_;
  std::map<std::string, Live> live_;
  int drawn_ = 0;  // live lines on the screen below the last plain line
  bool rolling_ = false;
  std::string status_;  // kTerminal: the line below the live lines; empty: none
  std::optional<std::chrono::milliseconds> last_draw_;
  // With slots: the slots in the file's order, and what each line shows.
  struct SlotLine {
    std::string unit;
    std::optional<Live> live;  // the unit at work: its phase and progress
    std::string last;          // the last result in this slot
  };
  std::vector<std::string> slot_order_;
  std::map<std::string, SlotLine> slot_lines_;
  std::size_t slot_width_ = 0;
};

}  // namespace kv318::cli
