#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <array>
#include <cstddef>
#include <optional>

namespace kv318 {

// The protocol's own messages as both ends write them: one JSON object without spaces whose
// members are plain strings, whole numbers and booleans. Reading such a line takes a fraction of
// what a JSON document costs, and thousands of them pass every second of an update. Anything else
// (spaces, escapes, non-ASCII text, fractions, exponents, leading zeros, null, nesting, a name
// given twice, more than kMostMembers members) is no flat object; the caller then reads the line
// as the JSON document it may still be, so that nothing valid is lost.
class FlatObject {
 public:
  static constexpr std::size_t kMostMembers = 8;

  enum class Kind { kString, kInteger, kBool };
  struct Member {
    QByteArrayView name;
    Kind kind = Kind::kString;
    QByteArrayView text;  // a string's bytes, between its quotes
    qint64 integer = 0;   // at most 15 digits, so a double holds it exactly
    bool boolean = false;
  };

  // Views into `line`, which must outlive the object.
  static std::optional<FlatObject> Read(QByteArrayView line);

  // The member of that name, or none.
  const Member* Find(QByteArrayView name) const;
  std::size_t size() const { return count_; }
  const Member& operator[](std::size_t index) const { return members_[index]; }

 private:
  std::array<Member, kMostMembers> members_{};
  std::size_t count_ = 0;
};

// Writes a protocol message by hand, byte for byte as QJsonDocument's compact form writes the
// same object, members in the order of their names. The caller adds the members in that order.
class FlatWriter {
 public:
  FlatWriter& String(const char* name, QByteArrayView text);  // text needs no escaping
  FlatWriter& Integer(const char* name, qint64 value);
  FlatWriter& Bool(const char* name, bool value);
  // The message and its line end.
  QByteArray Line();

 private:
  void Name(const char* name);
  QByteArray line_{"{"};
};

}  // namespace kv318
