/*
 * Each report becomes either a JSON line or English text, handed to the two writers given at
 * construction. On a terminal, Progress, Result and Counts first change the stored state (slots,
 * units, count line), and Redraw then paints the whole block from it, so a skipped paint loses
 * nothing. drawn_ ties the parts together: it says how many lines the cursor must climb to reach
 * the top of the block, and Above relies on it to slip a plain line in over the block. SetSlots
 * has to come before the first report, and Summary ends the drawing by forgetting all live lines.
 */
#include "cli/reporter.h"

#include <algorithm>
#include <cstdio>

namespace kv318::cli {

namespace {

// Unforced redraws closer together than this are skipped; a new phase, a result or a new count is
// drawn at once.
constexpr std::chrono::milliseconds kRedrawEvery{100};
constexpr int kBarWidth = 24;

std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", double(ms) / 1000.0);
  return text;
}

// The group code is a character the device sends (0 for the application, 2 for the bootloader):
// shown as that character, and as a hex byte when it is no printable one.
std::string GroupText(int group) {
  // A space (0x20) is left out because it would be invisible. Code 50 gives "2", code 0 gives
  // "0x00"; the mask below keeps the hex form at two digits, so -1 gives "0xFF".
  if (group > 0x20 && group < 0x7F) return std::string(1, char(group));
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", unsigned(group) & 0xFFu);
  return text;
}

// A unit's name as lines show it: after its slot, when it has one.
std::string Shown(const std::string& unit, const std::string& slot) {
  return slot.empty() ? unit : slot + " " + unit;
}

}  // namespace

Reporter::Reporter(Form form, bool quiet, Writer out, Writer err, Now now)
    : form_(form),
      quiet_(quiet),
      out_(std::move(out)),
      err_(std::move(err)),
      now_(std::move(now)) {}

std::string Reporter::Bar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Rounded down, so the last cell fills only at 100: with 24 cells, 50 gives 12 and 99 gives 23.
  // The clamping above keeps the filled part between the brackets.
  const int full = percent * width / 100;
  std::string bar(std::size_t(width) + 2, '.');
  bar.front() = '[';
  bar.back() = ']';
  bar.replace(1, std::size_t(full), std::size_t(full), '#');
  return bar;
}

void Reporter::Line(const std::string& text) { Above(out_, text); }

void Reporter::Above(const Writer& writer, const std::string& text) {
  if (form_ == Form::kTerminal && drawn_ > 0) {
    // The live lines stay below everything else: clear them, write, draw them again.
    out_("\x1b[" + std::to_string(drawn_) + "A\x1b[J");
    // Redraw climbs by drawn_ lines. The cursor already stands at the top of the cleared block, so
    // without this zero the new block would be painted over the text just written.
    drawn_ = 0;
    writer(text + "\n");
    Redraw(true);
    return;
  }
  writer(text + "\n");
}

void Reporter::Unit(const UnitInfo& unit) {
  if (form_ == Form::kJson) {
    out_(UnitEvent(unit).toStdString() + "\n");
    return;
  }
  if (quiet_) return;
  std::string text =
      UnitName(unit) + "  " + unit.path + "  " + (unit.port.empty() ? "-" : unit.port) + "  ";
  // The slot column appears only while slots are set; a unit without one gets "-" so that the
  // columns keep their order.
  if (!slot_order_.empty()) text += (unit.slot.empty() ? "-" : unit.slot) + "  ";
  if (!unit.problem.empty()) {
    text += unit.product + "  (" + unit.problem + ")";
  } else {
    text += std::string(unit.firmware ? Name(*unit.firmware) : "unknown") + "  version " +
            (unit.version ? std::to_string(*unit.version) : "?") + "  group " +
            (unit.group ? GroupText(*unit.group) : "?") + "  " + unit.product;
  }
  Line(text);
}

void Reporter::Value(const std::string& unit, const std::string& key, std::optional<int> value) {
  if (form_ == Form::kJson) {
    out_(ValueEvent(unit, key, value).toStdString() + "\n");
    return;
  }
  // A missing value counts as an error and is told even when quiet; in JSON form the event above
  // carries it instead.
  if (!value) {
    Error(unit + ": " + key + ": no reply");
    return;
  }
  if (quiet_) return;
  Line(unit + "  " + key + "=" + std::to_string(*value));
}

void Reporter::SetSlots(std::vector<std::string> names) {
  slot_order_ = std::move(names);
  slot_lines_.clear();
  slot_width_ = 0;
  for (const std::string& name : slot_order_) {
    // Indexing creates the empty entry. Progress and Result take a slot as known only if it is in
    // this map, and SlotText throws for a name that is not.
    slot_lines_[name];
    slot_width_ = std::max(slot_width_, name.size());
  }
}

void Reporter::Progress(const std::string& unit, Operation operation, Phase phase, int percent,
                        const std::string& slot) {
  if (form_ == Form::kTerminal && slot_lines_.count(slot) != 0) {
    if (quiet_) return;
    SlotLine& line = slot_lines_[slot];
    // A result resets the slot's live part, so the same unit coming back also counts as first and
    // starts with fresh progress.
    const bool first = !line.live || line.unit != unit;
    const bool new_phase = first || line.live->phase != phase;
    if (!new_phase && line.live->percent == percent) return;
    if (first) line.live.emplace();
    if (new_phase) line.live->phase_start = now_();
    line.unit = unit;
    line.live->phase = phase;
    line.live->percent = percent;
    Redraw(new_phase);
    return;
  }
  // This state is kept in every form, since it also holds back repeated JSON events and plain
  // lines. The map sorts by name, so order_ remembers who reported first.
  auto [it, first] = live_.try_emplace(unit);
  Live& live = it->second;
  if (first) order_.push_back(unit);
  // A line that already shows a result starts over as a new phase, which restarts the clock for
  // the time left.
  const bool new_phase = first || live.phase != phase || live.done;
  if (!new_phase && live.percent == percent) return;
  if (new_phase) live.phase_start = now_();
  live.phase = phase;
  live.percent = percent;
  live.done = false;
  switch (form_) {
    case Form::kJson:
      out_(ProgressEvent(unit, operation, phase, percent, slot).toStdString() + "\n");
      return;
    case Form::kPlain:
      if (new_phase && !quiet_) {
        Line(Shown(unit, slot) + ": " + Name(operation) + ": " + Name(phase));
      }
      return;
    case Form::kTerminal:
      if (quiet_) return;
      live.text = LiveText(Shown(unit, slot), operation, live);
      Redraw(new_phase);
      return;
  }
}

std::string Reporter::LiveText(const std::string& unit, Operation operation,
                               const Live& live) const {
  std::string text = unit + "  " + Name(operation) + "  " + Name(live.phase);
  // Pads to 36 characters so that the bars line up; a longer text is kept whole and pushes its bar
  // to the right.
  text.resize(std::max<std::size_t>(text.size(), 36), ' ');
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", live.percent);
  // Appended piece by piece: GCC 12 at -O3 takes " " + a temporary string for an overlapping
  // copy (-Wrestrict), wrongly.
  text += ' ';
  text += Bar(live.percent, kBarWidth);
  text += ' ';
  text += percent;
  // At 0 the division below would fail, and at 100 nothing is left to estimate.
  if (live.percent > 0 && live.percent < 100) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(now_() - live.phase_start).count();
    // Assumes the phase goes on at its average pace so far: 3000 ms at 40 percent leaves 3000 * 60
    // / 40 = 4500 ms, which the next line rounds up to "5 s left".
    const std::int64_t left = elapsed * (100 - live.percent) / live.percent;
    text += "  " + std::to_string((left + 999) / 1000) + " s left";
  }
  return text;
}

std::string Reporter::SlotText(const std::string& slot) const {
  const SlotLine& line = slot_lines_.at(slot);
  std::string text = slot;
  text.resize(slot_width_ + 2, ' ');
  text += line.unit.empty() ? "-" : line.unit;
  if (line.live) {
    // Leaves 12 characters for the unit's name; a longer name is not cut but moves the rest to the
    // right.
    text.resize(std::max(text.size(), slot_width_ + 14), ' ');
    std::string phase = Name(line.live->phase);
    phase.resize(std::max<std::size_t>(phase.size(), 12), ' ');
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", line.live->percent);
    text += phase;
    text += Bar(line.live->percent, kBarWidth);
    text += ' ';
    text += percent;
  }
  // The previous result stays visible behind the progress of the next unit; in an idle slot it
  // takes the place of the phase.
  if (!line.last.empty()) {
    text.resize(std::max(text.size(), slot_width_ + 14), ' ');
    text += (line.live ? "  last: " : "last: ") + line.last;
  }
  return text;
}

void Reporter::Redraw(bool force) {
  const auto now = now_();
  if (!force && last_draw_ && now - *last_draw_ < kRedrawEvery) return;
  last_draw_ = now;
  std::string block;
  // Climbs to the top of the old block and overwrites it line by line. This clears no surplus
  // lines, so a block that has shrunk must be wiped through Above first.
  if (drawn_ > 0) block += "\x1b[" + std::to_string(drawn_) + "A";
  for (const std::string& slot : slot_order_) block += "\x1b[2K" + SlotText(slot) + "\n";
  for (const std::string& unit : order_) block += "\x1b[2K" + live_[unit].text + "\n";
  if (!status_.empty()) block += "\x1b[2K" + status_ + "\n";
  // Must equal the number of newlines written above, or the next climb ends on the wrong line.
  drawn_ = int(slot_order_.size() + order_.size()) + (status_.empty() ? 0 : 1);
  out_(block);
}

void Reporter::Result(const std::string& unit, Operation operation, bool ok,
                      const std::string& error, std::int64_t ms,
                      const std::optional<PackageFields>& package, const std::string& slot) {
  if (form_ == Form::kJson) {
    out_(ResultEvent(unit, operation, ok, error, ms, package, slot).toStdString() + "\n");
    return;
  }
  const std::string outcome = ok ? "ok (" + Seconds(ms) + ")" : "failed: " + error;
  const std::string text = Shown(unit, slot) + ": " + Name(operation) + " " + outcome;
  // With slots, the slot's line shows the result where its unit was; a failure is said on
  // standard error as well.
  if (form_ == Form::kTerminal && slot_lines_.count(slot) != 0) {
    if (!quiet_) {
      SlotLine& line = slot_lines_[slot];
      line.unit = unit;
      // Ends the progress display, while the unit's name stays beside its result until another
      // unit reports here.
      line.live.reset();
      line.last = outcome;
      Redraw(true);
    }
    if (!ok) Above(err_, "kv318ctl: " + text);
    return;
  }
  if (form_ == Form::kTerminal && !quiet_ && rolling_ && live_.count(unit) != 0) {
    // Removed without a redraw of its own: the Above or Line call further down wipes the old,
    // longer block and draws the shorter one under the result.
    live_.erase(unit);
    order_.erase(std::find(order_.begin(), order_.end(), unit));
  } else if (form_ == Form::kTerminal && !quiet_ && live_.count(unit) != 0) {
    // Outside rolling mode the unit keeps its place in order_, and its progress text is replaced
    // by the result.
    Live& live = live_[unit];
    live.done = true;
    live.text = text;
    Redraw(true);
    return;
  }
  if (!ok) {
    Above(err_, "kv318ctl: " + text);
  } else if (!quiet_) {
    Line(text);
  }
}

void Reporter::Summary(Operation operation, int passed, int failed) {
  if (form_ == Form::kJson) {
    out_(SummaryEvent(operation, passed, failed).toStdString() + "\n");
    return;
  }
  if (quiet_) return;
  // The live lines, as last drawn, stay where they are as plain lines: the summary goes below
  // them, last and once, and nothing is drawn again after it.
  if (form_ == Form::kTerminal) Settle();
  Line(std::string(Name(operation)) + ": " + std::to_string(passed) + " passed, " +
       std::to_string(failed) + " failed");
}

void Reporter::Settle() {
  // Brings the screen up to date with changes the redraw interval held back, so it has to run
  // before the lists are emptied. With drawn_ at zero, later lines are written plainly below the
  // block.
  if (drawn_ > 0) Redraw(true);
  drawn_ = 0;
  order_.clear();
  live_.clear();
  slot_order_.clear();
  slot_lines_.clear();
  status_.clear();
}

void Reporter::Counts(int passed, int failed, int running, int waiting) {
  if (form_ == Form::kJson) {
    out_(CountsEvent(passed, failed, running, waiting).toStdString() + "\n");
    return;
  }
  if (quiet_) return;
  std::string text = "station: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
                     " failed, " + std::to_string(running) + " in progress";
  if (waiting > 0) text += ", " + std::to_string(waiting) + " waiting";
  if (form_ == Form::kPlain) return Line(text);
  status_ = text;
  Redraw(true);
}

void Reporter::Note(const std::string& text) {
  if (form_ == Form::kJson || quiet_) return;
  Line(text);
}

void Reporter::Error(const std::string& text) { Above(err_, "kv318ctl: " + text); }

void Reporter::HistoryServer(const std::string& server, bool reached, const std::string& error,
                             int waiting, const std::string& store) {
  // No return here: in JSON form the event comes in addition to the line on standard error.
  if (form_ == Form::kJson) out_(ServerEvent(server, reached, error, waiting).toStdString() + "\n");
  if (reached) {
    Error("history: " + server + " reached again; the records that waited were sent");
  } else {
    Error("history: " + error + "; " + std::to_string(waiting) + " record(s) wait in " + store +
          " until it is back");
  }
}

}  // namespace kv318::cli
