/*
 * Indexes the bytes of a settings file and writes them back with changes spliced in. Parse runs
 * once, in the constructor, and records offsets into original_ rather than copies of the values,
 * so original_ has to stay unchanged for the object's whole life. Set stores new values beside
 * those offsets, and reads prefer a stored value to the original span. Text builds its result from
 * the original bytes, the replaced spans, the lines added to existing sections and finally the
 * sections that Set created, leaving the object as it was.
 */
#include "configurator/ini_file.h"

#include <algorithm>
#include <limits>

namespace kv318::configurator {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::size_t SkipBlanks(std::string_view text, std::size_t from) {
  while (from < text.size() && IsBlank(text[from])) ++from;
  return from;
}

// End of the text once trailing blanks are left out, not going below `begin`.
std::size_t TrimEnd(std::string_view text, std::size_t begin, std::size_t end) {
  while (end > begin && IsBlank(text[end - 1])) --end;
  return end;
}

// For text made only of blanks, begin reaches text.size() and TrimEnd stops there, so the result
// is an empty view and substr stays in range.
std::string_view Trim(std::string_view text) {
  const std::size_t begin = SkipBlanks(text, 0);
  return text.substr(begin, TrimEnd(text, begin, text.size()) - begin);
}

// Only ASCII letters fold: names in other encodings compare byte for byte.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns -1 for a character that is no hexadecimal digit, which the caller takes as the end of
// the attempt.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::int32_t> ParseIniInteger(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<std::int32_t>::max();
  constexpr long long kMin = std::numeric_limits<std::int32_t>::min();

  int base = 10;
  bool negative = false;
  // The prefix and the sign exclude each other: "-0x10" takes the sign branch, goes on as decimal
  // and fails at 'x'. A lone "0" is too short for the prefix test and is read as decimal.
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // A bare "0x", "$", "+" or "-" has nothing left here and is no number.
  if (text.empty()) return std::nullopt;

  // The magnitude stops growing once it is out of range, so any number of digits is safe.
  const long long limit = negative ? -kMin : kMax;
  // A negative number may reach 2147483648, one more than a positive one, so "-2147483648" is
  // accepted and "2147483648" is not. Negating kMin is possible because it is held as long long.
  long long magnitude = 0;
  for (const char c : text) {
    const int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + digit;
    // Testing after each digit keeps the next multiplication small: at most 2147483648 * 16 + 15,
    // far inside long long.
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

IniFile::IniFile() = default;

IniFile::IniFile(std::string bytes, std::optional<Scope> scope)
    : original_(std::move(bytes)), scope_(std::move(scope)) {
  Parse();
}

void IniFile::Parse() {
  const std::string_view bytes = original_;
  std::size_t lf_endings = 0;
  std::size_t crlf_endings = 0;
  // The section the coming entries belong to (none before the first header and after a broken
  // one), and whether this is its first occurrence, the one that new keys go to.
  Section* current = nullptr;
  bool first_occurrence = false;
  // The keys of `current` in scope; none: all of them.
  const std::unordered_set<std::string>* current_keys = nullptr;

  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    std::size_t content_end = bytes.size();
    std::size_t next = bytes.size();
    if (lf != std::string_view::npos) {
      next = lf + 1;
      // The lf > pos test keeps an LF at the very start of the file from indexing before the first
      // byte.
      if (lf > pos && bytes[lf - 1] == '\r') {
        content_end = lf - 1;
        ++crlf_endings;
      } else {
        content_end = lf;
        ++lf_endings;
      }
    }
    const std::string_view text = bytes.substr(pos, content_end - pos);
    const std::size_t first = SkipBlanks(text, 0);

    if (first < text.size() && text[first] == '[') {
      const std::size_t close = text.find(']', first + 1);
      if (close == std::string_view::npos) {
        // Dropping the current section makes the entries below be skipped until a header that can
        // be used.
        current = nullptr;
      } else {
        const std::string_view name = Trim(text.substr(first + 1, close - first - 1));
        std::string lower = Lower(name);
        bool in_scope = true;
        const std::unordered_set<std::string>* keys_in_scope = nullptr;
        if (scope_) {
          const auto wanted = scope_->find(lower);
          in_scope = wanted != scope_->end();
          // Points into scope_, which Parse does not change, so the pointer holds for the rest of
          // the pass.
          if (in_scope) keys_in_scope = &wanted->second;
        }
        if (!in_scope) {
          current = nullptr;  // out of scope: its entries are not indexed
        } else {
          current_keys = keys_in_scope;
          // A repeated header finds the Section made earlier, so its entries join the same index
          // while the name and insertion point stay those of the first occurrence.
          auto [it, inserted] = sections_.try_emplace(std::move(lower));
          if (inserted) {
            it->second.name = std::string(name);
            it->second.insert_at = next;
          }
          // References to unordered_map elements survive rehashing, so this pointer stays good as
          // more sections are added.
          current = &it->second;
          first_occurrence = inserted;
        }
      }
    } else if (current != nullptr && first < text.size() && text[first] != ';') {
      const std::size_t equals = text.find('=');
      if (equals != std::string_view::npos) {
        const std::string_view key = Trim(text.substr(0, equals));
        if (!key.empty()) {
          std::string lower = Lower(key);
          if (current_keys == nullptr || current_keys->count(lower) != 0) {
            Entry entry;
            // Line offsets become file offsets by adding pos. For "Key = 5 " starting at byte 10,
            // '=' is at 4, the value starts at 6 and ends at 7, giving the span 16 to 17. An empty
            // value gives an empty span at the end of the line, where Set's value is later put in.
            entry.value_begin = pos + SkipBlanks(text, equals + 1);
            entry.value_end = pos + TrimEnd(text, entry.value_begin - pos, text.size());
            // try_emplace leaves an existing key alone, which is what makes the first entry win,
            // also across repeated sections.
            current->keys.try_emplace(std::move(lower), entry);
          }
          // New keys go after the section's last entry, whether it is indexed or not.
          if (first_occurrence) current->insert_at = next;
        }
      }
    }
    pos = next;
  }
  // A tie, or a file without line endings, keeps the default LF.
  if (crlf_endings > lf_endings) new_line_ending_ = "\r\n";
}

std::optional<std::string> IniFile::ReadString(std::string_view section,
                                               std::string_view key) const {
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.keys.find(Lower(key));
  if (k == s->second.keys.end()) return std::nullopt;
  const Entry& entry = k->second;
  if (entry.value) return *entry.value;
  return original_.substr(entry.value_begin, entry.value_end - entry.value_begin);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key) const {
  const std::optional<std::string> value = ReadString(section, key);
  if (!value) return -1;
  return ParseIniInteger(*value).value_or(-1);
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  std::string lower_section = Lower(section);
  auto s = sections_.find(lower_section);
  if (s == sections_.end()) {
    s = sections_.try_emplace(lower_section).first;
    s->second.name = std::string(section);
    // Being in sections_ from now on, the section is found by later calls and so is listed here
    // once. Its insert_at stays empty, which makes Text write it at the end.
    added_sections_.push_back(std::move(lower_section));
  }
  Section& target = s->second;

  std::string lower_key = Lower(key);
  const auto k = target.keys.find(lower_key);
  if (k != target.keys.end()) {
    Entry& entry = k->second;
    // This also serves a key added earlier: its new value replaces the old one, while its place
    // and spelling in added_keys remain those of the first call.
    entry.value = std::string(value);
    return;
  }
  Entry entry;
  entry.added = true;
  entry.value = std::string(value);
  // The key is copied here because the next statement moves it into added_keys.
  target.keys.emplace(lower_key, std::move(entry));
  target.added_keys.emplace_back(std::string(key), std::move(lower_key));
}

void IniFile::SetInteger(std::string_view section, std::string_view key, long long value) {
  Set(section, key, std::to_string(value));
}

std::string IniFile::AddedLines(const Section& section) const {
  std::string lines;
  for (const auto& [spelled, lower] : section.added_keys) {
    lines += spelled;
    lines += '=';
    // Set puts each added key into both containers and gives it a value, so the lookup and the
    // dereference both succeed.
    lines += *section.keys.at(lower).value;
    lines += new_line_ending_;
  }
  return lines;
}

std::string IniFile::Text() const {
  struct Edit {
    std::size_t begin;
    std::size_t end;
    bool insertion;  // after a replacement that ends at the same place
    std::string text;
  };
  std::vector<Edit> edits;
  for (const auto& [lower, section] : sections_) {
    // Entries of the original whose value Set changed.
    for (const auto& [key, entry] : section.keys) {
      if (!entry.added && entry.value) {
        edits.push_back({entry.value_begin, entry.value_end, false, *entry.value});
      }
    }
    if (section.insert_at && !section.added_keys.empty()) {
      std::string text = AddedLines(section);
      // A last line without an ending needs one before anything can follow it.
      if (*section.insert_at == original_.size() && !original_.empty() &&
          original_.back() != '\n') {
        // With "[A]\nx=1" and a new y=2, the inserted text becomes "\ny=2\n" rather than running
        // on from "x=1".
        text.insert(0, new_line_ending_);
      }
      edits.push_back({*section.insert_at, *section.insert_at, true, std::move(text)});
    }
  }
  // The splice below needs ascending offsets. Equal ones occur when a file ends in "x=" without a
  // line ending: the new value of x and the lines added after it share that offset, and the value
  // must come first.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.insertion < b.insertion;
  });

  // One allocation for the edited original, which may be megabytes long; the few sections added
  // at the end fit in the allowance or cost one more.
  constexpr std::size_t kAddedSectionsAllowance = 1024;
  std::size_t size = original_.size() + kAddedSectionsAllowance;
  for (const Edit& edit : edits) size += edit.text.size();
  std::string out;
  out.reserve(size);
  std::size_t cursor = 0;
  for (const Edit& edit : edits) {
    // Copies the untouched bytes since the previous edit. Sorted edits that do not overlap keep
    // edit.begin at or beyond cursor, so the length cannot wrap.
    out.append(original_, cursor, edit.begin - cursor);
    out += edit.text;
    cursor = edit.end;
  }
  out.append(original_, cursor, std::string::npos);

  for (const std::string& lower : added_sections_) {
    const Section& section = sections_.at(lower);
    if (!out.empty()) {
      if (out.back() != '\n') out += new_line_ending_;
      const std::size_t final_lf = out.size() - 1;
      // When the only byte is the LF, final_lf - 1 would wrap round and rfind would find that same
      // LF again, hence the separate case.
      const std::size_t previous_lf =
          final_lf == 0 ? std::string::npos : out.rfind('\n', final_lf - 1);
      const std::size_t last_line = previous_lf == std::string::npos ? 0 : previous_lf + 1;
      // Looks at the last line without its LF; a CR counts as blank, so CRLF files work too.
      // "a=1\n\n" leaves an empty range, which counts as blank, and gets no further line; "a=1\n"
      // gets one.
      const bool blank = std::all_of(out.begin() + static_cast<std::ptrdiff_t>(last_line),
                                     out.begin() + static_cast<std::ptrdiff_t>(final_lf), IsBlank);
      if (!blank) out += new_line_ending_;
    }
    out += "[" + section.name + "]" + new_line_ending_;
    out += AddedLines(section);
  }
  return out;
}

}  // namespace kv318::configurator
