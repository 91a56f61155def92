#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kv318::configurator {

// The text of a settings file: the bytes it was read from, an index of its sections and keys,
// and the changes made since. It never touches the disk: the caller reads and writes the bytes.
//
// Reading rules:
// - Lines end in LF or CRLF; a lone CR is an ordinary byte. Blanks are space, tab and CR.
// - A line whose first non-blank byte is '[' and that holds a ']' opens a section named by the
//   text between the two, trimmed of blanks; the rest of the line is ignored. A '[' line without
//   ']' opens a section that no name reaches, so the entries under it are never taken for those
//   of the section before it.
// - A line whose first non-blank byte is ';' is a comment. Any other line with an '=' and a
//   non-empty key is an entry: the key is the text before the first '=', the value the text
//   after it, both trimmed of blanks. Entries before the first section belong to none and are
//   never looked up.
// - Names are compared without regard to ASCII letter case; other bytes (other encodings, NUL)
//   compare exactly. A section that occurs more than once is read as one, and of several
//   entries with the same key the first in the file wins.
//
// Writing keeps every byte it does not have to change (comments, other sections, unknown keys,
// text in other encodings, NUL bytes, the line endings).
//
// Cost: parsing is one pass; lookups and writes are hash lookups; memory grows with the file
// size and the number of distinct keys in scope, not with the number of lines.
class IniFile {
 public:
  // The sections and keys a reader looks at, by lower-case name. A file is read only for them:
  // other entries are kept as bytes and never indexed, so a huge file of unknown keys costs its
  // size, not an index entry a key.
  using Scope = std::unordered_map<std::string, std::unordered_set<std::string>>;

  // An empty file.
  IniFile();
  // `scope`: none indexes every section and key; otherwise lookups and Set are valid only for
  // the sections and keys it names.
  explicit IniFile(std::string bytes, std::optional<Scope> scope = std::nullopt);

  // The value of the first entry with this key in the section, trimmed; none when absent.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // The value as a signed 32-bit number (see ParseIniInteger); -1 when the key is absent or its
  // value is no such number. A value of -1 in the file reads the same.
  std::int32_t ReadInteger(std::string_view section, std::string_view key) const;

  // Gives the key this value. An existing entry (the first one, as read) keeps its place and its
  // spelling: only the value's bytes change. A missing key becomes a new line "KEY=value" after
  // the last entry of the section's first occurrence (so before the blank lines and comments that
  // trail it), or right after its header when it has none; several new keys keep the order in
  // which they were set. A missing section is added at the end of the file, after a blank line
  // unless the file is empty or already ends in one. New lines take the file's dominant line
  // ending (LF for a file that has none yet). Names and values are written as given, so they
  // must hold no line break, a section name no ']' and a key no '='.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  void SetInteger(std::string_view section, std::string_view key, long long value);

  // The whole file as bytes, with every change made.
  std::string Text() const;

 private:
  struct Entry {
    // The value's span in the original bytes; unused for an entry that Set added.
    std::size_t value_begin = 0;
    std::size_t value_end = 0;
    bool added = false;
    std::optional<std::string> value;  // set by Set
  };
  struct Section {
    std::string name;  // as spelled in its first header, or as Set was given it
    // Where new keys go in the original bytes: just after the line of the first occurrence's
    // last entry (or of its header). None for a section that Set added at the end.
    std::optional<std::size_t> insert_at;
    std::unordered_map<std::string, Entry> keys;  // lower-case key -> its first entry
    std::vector<std::pair<std::string, std::string>> added_keys;  // (as spelled, lower-case)
  };

  void Parse();
  std::string AddedLines(const Section& section) const;

  std::string original_;
  std::optional<Scope> scope_;
  std::unordered_map<std::string, Section> sections_;  // lower-case name -> section
  std::vector<std::string> added_sections_;            // lower-case names, in order
  std::string new_line_ending_ = "\n";
};

// A settings value as a signed 32-bit number: decimal digits with an optional '+' or '-', or
// hexadecimal digits (either case) after "0x", "0X" or "$", up to 0x7FFFFFFF. Blanks around the
// number are allowed, nothing else. None for anything else, and for a number outside the
// signed 32-bit range.
std::optional<std::int32_t> ParseIniInteger(std::string_view text);

}  // namespace kv318::configurator
