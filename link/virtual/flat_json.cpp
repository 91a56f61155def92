/*
 * Reads and writes one-line JSON objects whose values are strings, booleans or integers. Read goes
 * through the line once; its helpers share the index `at` and move it past what they accept. Names
 * and texts are views into the line, so its bytes must outlive the object. Whitespace between
 * tokens, escapes, nesting and other JSON forms give nothing. FlatWriter appends members one by
 * one, and Line closes the object.
 */
#include "link/virtual/flat_json.h"

#include <charconv>

namespace kv318 {

namespace {

// A string's bytes up to its closing quote: printable ASCII without a backslash.
bool ReadString(QByteArrayView line, qsizetype& at, QByteArrayView& text) {
  if (at >= line.size() || line[at] != '"') return false;
  // Steps over the opening quote, so the view holds only what is between the quotes: "id" in
  // quotes gives 2 bytes.
  const qsizetype begin = ++at;
  for (; at < line.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(line[at]);
    if (c == '"') {
      text = line.sliced(begin, at - begin);
      ++at;
      return true;
    }
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return false;
}

// Takes at most 15 digits, which always fit a qint64. "0" and "-12" pass; "007", "-0" and a lone
// "-" are refused. What follows the digits is for Read to judge, so "1.5" fails there at the '.'.
bool ReadInteger(QByteArrayView line, qsizetype& at, qint64& value) {
  const qsizetype begin = at;
  if (at < line.size() && line[at] == '-') ++at;
  const qsizetype digits = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  const qsizetype count = at - digits;
  // JSON has no leading zeros; "-0" is left to the full reader.
  if (count == 0 || count > 15 || (line[digits] == '0' && (count > 1 || digits != begin))) {
    return false;
  }
  const auto [end, error] = std::from_chars(line.data() + begin, line.data() + at, value);
  return error == std::errc() && end == line.data() + at;
}

bool ReadWord(QByteArrayView line, qsizetype& at, QByteArrayView word) {
  // Only the word itself is compared: "truex" passes here and fails in Read, where ',' or '}' must
  // follow.
  if (!line.sliced(at).startsWith(word)) return false;
  at += word.size();
  return true;
}

}  // namespace

std::optional<FlatObject> FlatObject::Read(QByteArrayView line) {
  FlatObject object;
  qsizetype at = 0;
  if (line.isEmpty() || line[at++] != '{') return std::nullopt;
  if (at < line.size() && line[at] == '}')
    return at + 1 == line.size() ? std::optional(object) : std::nullopt;
  for (;;) {
    // Checked before a member is read, so the array is never overrun; an object with exactly
    // kMostMembers still passes if '}' follows the last.
    if (object.count_ == kMostMembers) return std::nullopt;
    Member member;
    if (!ReadString(line, at, member.name)) return std::nullopt;
    // A repeated name is refused, since Find would only ever show the first.
    if (object.Find(member.name) != nullptr) return std::nullopt;
    // The last test makes sure that there is a byte for line[at] below.
    if (at >= line.size() || line[at++] != ':' || at >= line.size()) return std::nullopt;
    const char first = line[at];
    if (first == '"') {
      member.kind = Kind::kString;
      if (!ReadString(line, at, member.text)) return std::nullopt;
    } else if (first == 't' || first == 'f') {
      member.kind = Kind::kBool;
      member.boolean = first == 't';
      if (!ReadWord(line, at, member.boolean ? "true" : "false")) return std::nullopt;
    } else {
      member.kind = Kind::kInteger;
      if (!ReadInteger(line, at, member.integer)) return std::nullopt;
    }
    object.members_[object.count_++] = member;
    if (at >= line.size()) return std::nullopt;
    const char next = line[at++];
    // The brace must be the final byte: a line still carrying its newline is refused.
    if (next == '}') return at == line.size() ? std::optional(object) : std::nullopt;
    if (next != ',') return std::nullopt;
  }
}

const FlatObject::Member* FlatObject::Find(QByteArrayView name) const {
  for (std::size_t index = 0; index < count_; ++index) {
    if (members_[index].name == name) return &members_[index];
  }
  return nullptr;
}

void FlatWriter::Name(const char* name) {
  // More than one byte means that a member is already there, so a comma is due.
  if (line_.size() > 1) line_ += ',';
  line_ += '"';
  line_ += name;
  line_ += "\":";
}

// The text goes in unescaped: it must be printable ASCII without quotes or backslashes, or
// ReadString will not take it back.
FlatWriter& FlatWriter::String(const char* name, QByteArrayView text) {
  Name(name);
  line_ += '"';
  line_ += text;
  line_ += '"';
  return *this;
}

FlatWriter& FlatWriter::Integer(const char* name, qint64 value) {
  Name(name);
  // The longest qint64, -9223372036854775808, has 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  line_.append(digits, end - digits);
  return *this;
}

FlatWriter& FlatWriter::Bool(const char* name, bool value) {
  Name(name);
  line_ += value ? "true" : "false";
  return *this;
}

// Moves the text out, so a writer gives one line and is then used up.
QByteArray FlatWriter::Line() {
  line_ += "}\n";
  return std::move(line_);
}

}  // namespace kv318
