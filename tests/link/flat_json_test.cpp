/*
 * Compares the quick JSON reader and writer with Qt's own JSON classes, which serve as the
 * reference. FlatObject::Read may refuse a line, but what it accepts must have the same members,
 * types and values as the parsed document. FlatWriter must produce the same bytes as ProtocolLine
 * does for an equal object.
 */
#include "link/virtual/flat_json.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "link/virtual/virtual_protocol.h"

namespace kv318 {
namespace {

// Every line the quick reading takes, it reads as the JSON document reads it.
TEST(FlatObject, ReadsWhatItTakesAsTheJsonDocumentDoes) {
  // These lines mark the edges of what is accepted: an empty object, an empty string, zero, a
  // negative number and an integer of 15 digits. One digit more is refused in the next test.
  const char* const lines[] = {
      R"({"seq":1,"op":"open","device":12})",
      R"({"data":"001d30010012345678","ok":true,"reply":3})",
      R"({"held":false,"ok":true,"reply":900719925474099})",
      R"({"after":-5,"zero":0,"empty":""})",
      R"({})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    const std::optional<FlatObject> flat = FlatObject::Read(line);
    ASSERT_TRUE(flat.has_value());
    const QJsonObject document = QJsonDocument::fromJson(line).object();
    // With equal sizes, looking up each flat member in the document is enough; a member that the
    // reader dropped would show here.
    ASSERT_EQ(qsizetype(flat->size()), document.size());
    for (std::size_t index = 0; index < flat->size(); ++index) {
      const FlatObject::Member& member = (*flat)[index];
      const QJsonValue value = document[QString::fromLatin1(member.name)];
      switch (member.kind) {
        case FlatObject::Kind::kString:
          EXPECT_EQ(QString::fromLatin1(member.text), value.toString());
          // The type needs its own check, because toString gives an empty string for a value that
          // is no string, which would match the "empty" member. The same holds for 0 and false in
          // the other cases.
          EXPECT_TRUE(value.isString());
          break;
        case FlatObject::Kind::kInteger:
          EXPECT_EQ(member.integer, value.toInteger());
          EXPECT_TRUE(value.isDouble());
          break;
        case FlatObject::Kind::kBool:
          EXPECT_EQ(member.boolean, value.toBool());
          EXPECT_TRUE(value.isBool());
          break;
      }
    }
  }
}

// Anything beyond the simplest form is left to the JSON document, valid or not.
TEST(FlatObject, LeavesEveryOtherFormToTheJsonDocument) {
  // Valid and broken lines are mixed on purpose. Spaces, escapes, fractions, null, nesting and a
  // ninth member are good JSON, while 01, a lone minus and a trailing comma are not.
  const char* const lines[] = {
      "",
      " {\"seq\":1}",
      R"({"seq": 1})",
      R"({"seq":1} )",
      R"({"s":"a\"b"})",
      R"({"s":"\u0041"})",
      "{\"s\":\"\xc3\xa9\"}",
      "{\"s\":\"a\tb\"}",
      R"({"n":1.5})",
      R"({"n":1e3})",
      R"({"n":01})",
      R"({"n":-0})",
      R"({"n":-})",
      R"({"n":1234567890123456})",
      R"({"n":null})",
      R"({"o":{}})",
      R"({"a":[1]})",
      R"({"a":1,"a":2})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})",
      R"({"a":1}x)",
      R"({"a":1)",
      R"({"a":1,})",
      R"({"a"1})",
      R"({a:1})",
      R"(["a"])",
      R"({"t":tru})",
      R"({"t":truex})",
      R"({"t":"open)",
  };
  for (const char* line : lines) {
    // An empty result therefore does not mean a syntax error; the caller still has to give the
    // line to the full parser.
    EXPECT_FALSE(FlatObject::Read(line).has_value()) << line;
  }
}

// The hand-written messages are, byte for byte, what the JSON document writes for them.
TEST(FlatWriter, WritesWhatTheJsonDocumentWrites) {
  struct Case {
    QByteArray written;
    QJsonObject object;
  };
  // QJsonObject writes its keys in sorted order, whatever order they were given in, so the
  // writer's calls are made in that order: data, ok, reply. A new message whose calls are not
  // sorted would differ from the document's bytes.
  const Case cases[] = {
      {FlatWriter()
           .String("data", "001d30010012345678")
           .Bool("ok", true)
           .Integer("reply", 3)
           .Line(),
       {{"reply", 3}, {"ok", true}, {"data", "001d30010012345678"}}},
      {FlatWriter().Bool("ok", false).Integer("reply", 9007199254740992).Line(),
       {{"reply", qint64(9007199254740992)}, {"ok", false}}},
      {FlatWriter().Bool("held", false).Bool("ok", true).Integer("reply", -7).Line(),
       {{"reply", -7}, {"ok", true}, {"held", false}}},
      {FlatWriter()
           .Integer("after", 41)
           .Integer("device", 1)
           .String("op", "get_feature")
           .Integer("seq", 42)
           .Line(),
       {{"seq", 42}, {"op", "get_feature"}, {"device", 1}, {"after", 41}}},
      {FlatWriter().Line(), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.written, ProtocolLine(c.object));
  }
}

}  // namespace
}  // namespace kv318
