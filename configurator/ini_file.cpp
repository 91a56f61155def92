#include "ini_file.h"

#include <limits>

namespace kv318 {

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
  if (text.empty()) return std::nullopt;

  // The magnitude stops growing once it is out of range, so any number of digits is safe.
  const long long limit = negative ? -kMin : kMax;
  long long magnitude = 0;
  for (const char c : text) {
    const int digit = base == 16 ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (digit < 0) return std::nullopt;
    magnitude = magnitude * base + digit;
    if (magnitude > limit) return std::nullopt;
  }
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

IniFile::IniFile() = default;

IniFile::IniFile(std::string_view bytes) { Parse(bytes); }

void IniFile::Parse(std::string_view bytes) {
  std::size_t lf_endings = 0;
  std::size_t crlf_endings = 0;
  // The section the coming entries belong to (none before the first header and after a broken
  // one), and whether this is its first occurrence, the one that new keys go to.
  Section* current = nullptr;
  bool first_occurrence = false;

  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    Line line;
    if (lf == std::string_view::npos) {
      line.text = std::string(bytes.substr(pos));
      pos = bytes.size();
    } else if (lf > pos && bytes[lf - 1] == '\r') {
      line.text = std::string(bytes.substr(pos, lf - 1 - pos));
      line.ending = "\r\n";
      ++crlf_endings;
      pos = lf + 1;
    } else {
      line.text = std::string(bytes.substr(pos, lf - pos));
      line.ending = "\n";
      ++lf_endings;
      pos = lf + 1;
    }

    // The views below point into line.text, so the line is stored only once they are done.
    const std::string_view text = line.text;
    const std::size_t first = SkipBlanks(text, 0);
    if (first < text.size() && text[first] == '[') {
      const std::size_t close = text.find(']', first + 1);
      std::optional<std::string> name;
      if (close != std::string_view::npos) {
        name = Lower(Trim(text.substr(first + 1, close - first - 1)));
      }
      lines_.push_back(std::move(line));
      if (!name) {
        current = nullptr;
        continue;
      }
      auto [it, inserted] = sections_.try_emplace(std::move(*name));
      if (inserted) it->second.insert_after = std::prev(lines_.end());
      current = &it->second;
      first_occurrence = inserted;
      continue;
    }

    const std::size_t equals = text.find('=');
    std::string key;
    if (first < text.size() && text[first] != ';' && equals != std::string_view::npos) {
      key = Lower(Trim(text.substr(0, equals)));
      line.value_begin = SkipBlanks(text, equals + 1);
      line.value_end = TrimEnd(text, line.value_begin, text.size());
    }
    lines_.push_back(std::move(line));
    if (!key.empty() && current != nullptr) {
      const LineIt entry = std::prev(lines_.end());
      current->keys.try_emplace(std::move(key), entry);
      if (first_occurrence) current->insert_after = entry;
    }
  }
  if (crlf_endings > lf_endings) new_line_ending_ = "\r\n";
}

std::optional<std::string> IniFile::ReadString(std::string_view section,
                                               std::string_view key) const {
  const auto s = sections_.find(Lower(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.keys.find(Lower(key));
  if (k == s->second.keys.end()) return std::nullopt;
  const Line& line = *k->second;
  return line.text.substr(line.value_begin, line.value_end - line.value_begin);
}

std::int32_t IniFile::ReadInteger(std::string_view section, std::string_view key) const {
  const std::optional<std::string> value = ReadString(section, key);
  if (!value) return -1;
  return ParseIniInteger(*value).value_or(-1);
}

IniFile::LineIt IniFile::InsertAfter(LineIt pos, std::string text) {
  // A last line without an ending needs one before anything can follow it.
  if (pos->ending.empty()) pos->ending = new_line_ending_;
  Line line;
  line.text = std::move(text);
  line.ending = new_line_ending_;
  return lines_.insert(std::next(pos), std::move(line));
}

void IniFile::AppendLine(std::string text) {
  if (lines_.empty()) {
    Line line;
    line.text = std::move(text);
    line.ending = new_line_ending_;
    lines_.push_back(std::move(line));
  } else {
    InsertAfter(std::prev(lines_.end()), std::move(text));
  }
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  const std::string lower_key = Lower(key);
  auto s = sections_.find(Lower(section));
  if (s == sections_.end()) {
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) AppendLine("");
    AppendLine("[" + std::string(section) + "]");
    s = sections_.try_emplace(Lower(section)).first;
    s->second.insert_after = std::prev(lines_.end());
  }
  Section& target = s->second;

  const auto k = target.keys.find(lower_key);
  if (k != target.keys.end()) {
    Line& line = *k->second;
    line.text.replace(line.value_begin, line.value_end - line.value_begin, value);
    line.value_end = line.value_begin + value.size();
    return;
  }

  std::string text = std::string(key) + "=";
  const std::size_t value_begin = text.size();
  text += value;
  const LineIt entry = InsertAfter(target.insert_after, std::move(text));
  entry->value_begin = value_begin;
  entry->value_end = entry->text.size();
  target.insert_after = entry;
  target.keys.emplace(lower_key, entry);
}

void IniFile::SetInteger(std::string_view section, std::string_view key, long long value) {
  Set(section, key, std::to_string(value));
}

std::string IniFile::Text() const {
  std::size_t size = 0;
  for (const Line& line : lines_) size += line.text.size() + line.ending.size();
  std::string out;
  out.reserve(size);
  for (const Line& line : lines_) {
    out += line.text;
    out += line.ending;
  }
  return out;
}

}  // namespace kv318
