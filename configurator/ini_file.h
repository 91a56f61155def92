#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv318 {

// The text of a settings file, held as the bytes it was read from, with an index for lookups.
// It never touches the disk: the caller reads and writes the bytes.
//
// Reading rules:
// - Lines end in LF or CRLF; a lone CR is an ordinary byte. Blanks are space, tab and CR.
// - A line whose first non-blank byte is '[' and that holds a ']' opens a section named by the
//   text between the two, trimmed of blanks; the rest of the line is ignored. A '[' line without
//   ']' opens a section that no name reaches, so the entries under it are never taken for those
//   of the section before it.
// - A line whose first non-blank byte is ';' is a comment. Any other line with an '=' is an
//   entry: the key is the text before the first '=', the value the text after it, both trimmed
//   of blanks. Entries before the first section belong to none and are never looked up.
// - Names are compared without regard to ASCII letter case; other bytes (other encodings, NUL)
//   compare exactly. A section that occurs more than once is read as one, and of several
//   entries with the same key the first in the file wins.
//
// Writing keeps every line it does not have to change byte for byte (comments, other sections,
// unknown keys, text in other encodings, NUL bytes, the line endings).
class IniFile {
 public:
  // An empty file.
  IniFile();
  explicit IniFile(std::string_view bytes);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;
  IniFile(IniFile&&) = default;
  IniFile& operator=(IniFile&&) = default;

  // The value of the first entry with this key in the section, trimmed; none when absent.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // The value as a signed 32-bit number (see ParseIniInteger); -1 when the key is absent or its
  // value is no such number. A value of -1 in the file reads the same.
  std::int32_t ReadInteger(std::string_view section, std::string_view key) const;

  // Gives the key this value. An existing entry (the first one, as read) keeps its place and its
  // spelling: only the value's bytes change. A missing key becomes a new line "KEY=value" after
  // the last entry of the section's first occurrence (so before the blank lines and comments that
  // trail it), or right after its header when it has none. A missing section is added at the end
  // of the file, after a blank line unless the file is empty or already ends in one. New lines
  // take the file's dominant line ending (LF for a file that has none yet).
  void Set(std::string_view section, std::string_view key, std::string_view value);
  void SetInteger(std::string_view section, std::string_view key, long long value);

  // The whole file as bytes.
  std::string Text() const;

 private:
  struct Line {
    std::string text;             // without its line ending
    std::string ending;           // "\n", "\r\n", or "" for a last line without one
    std::size_t value_begin = 0;  // entries: where the trimmed value starts in text
    std::size_t value_end = 0;    // and where it ends
  };
  using LineIt = std::list<Line>::iterator;
  struct Section {
    // Where a new key of the section goes: after this line (the last entry of the first
    // occurrence, or its header).
    LineIt insert_after;
    std::unordered_map<std::string, LineIt> keys;  // lower-case key -> its first entry
  };

  void Parse(std::string_view bytes);
  LineIt InsertAfter(LineIt pos, std::string text);
  void AppendLine(std::string text);

  std::list<Line> lines_;
  std::unordered_map<std::string, Section> sections_;  // lower-case name -> its entries
  std::string new_line_ending_ = "\n";
};

// A settings value as a signed 32-bit number: decimal digits with an optional '+' or '-', or
// hexadecimal digits (either case) after "0x", "0X" or "$", up to 0x7FFFFFFF. Blanks around the
// number are allowed, nothing else. None for anything else, and for a number outside the
// signed 32-bit range.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

}  // namespace kv318
