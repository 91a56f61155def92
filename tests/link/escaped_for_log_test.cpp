/*
 * Checks that EscapedForLog turns any file name into text that stays on one log line and hides
 * nothing from the reader. Each table row goes through the QString form and, if its text survives
 * a trip through UTF-8, through the std::string form as well, and both must give the same result.
 * A separate test covers bytes that are not UTF-8 at all, which only the std::string form can
 * receive.
 */
#include <gtest/gtest.h>

#include <QString>
#include <string>

#include "link/device_name.h"

namespace kv318 {
namespace {

struct EscapeCase {
  const char* name;
  QString text;
  QString shown;
};

// Googletest finds this overload by argument type and prints the row's name, so control characters
// from the row do not reach the test output.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

const EscapeCase kEscapeCases[] = {
    {"PlainPath", QStringLiteral("/home/u/fw 1.bin"), QStringLiteral("/home/u/fw 1.bin")},
    {"CyrillicAndSymbols", QStringLiteral("настройки (копия) №2 — ok.ini"),
     QStringLiteral("настройки (копия) №2 — ok.ini")},
    {"EmojiOutsideTheBmp", QStringLiteral("fw\U0001F600.bin"), QStringLiteral("fw\U0001F600.bin")},
    {"ForgedLine", QStringLiteral("/x/fw\n*** ОБНОВЛЕНИЕ - OK ***"),
     QStringLiteral("/x/fw\\n*** ОБНОВЛЕНИЕ - OK ***")},
    {"CarriageReturnAndTab", QStringLiteral("a\rb\tc"), QStringLiteral("a\\rb\\tc")},
    {"OtherC0AndDel", QStringLiteral("\x01\x1b[2K\x7f"), QStringLiteral("\\x01\\x1b[2K\\x7f")},
    {"Nul", QString(QChar(0)) + QStringLiteral("x"), QStringLiteral("\\x00x")},
    {"C1NextLineAndCsi", QStringLiteral("a\u0085b\u009bc"), QStringLiteral("a\\x85b\\x9bc")},
    {"LineAndParagraphSeparators", QStringLiteral("a\u2028b\u2029c"),
     QStringLiteral("a\\u2028b\\u2029c")},
    {"BidiEmbeddingsAndOverride", QStringLiteral("\u202a\u202b\u202c\u202d\u202e"),
     QStringLiteral("\\u202a\\u202b\\u202c\\u202d\\u202e")},
    {"BidiIsolates", QStringLiteral("\u2066\u2067\u2068\u2069"),
     QStringLiteral("\\u2066\\u2067\\u2068\\u2069")},
    {"OtherFormatCharacters", QStringLiteral("a\u200bb\u200ec\ufeffd\u00ade\u061c"),
     QStringLiteral("a\\u200bb\\u200ec\\ufeffd\\u00ade\\u061c")},
    {"FormatCharacterOutsideTheBmp", QStringLiteral("tag\U000E0041"),
     QStringLiteral("tag\\U000e0041")},
    {"LoneSurrogate", QString(QChar(0xD800)) + QStringLiteral("x"), QStringLiteral("\\ud800x")},
    // A name that holds the text of an escape must not read as the escaped character.
    {"BackslashIsDoubled", QStringLiteral("a\\nb\\"), QStringLiteral("a\\\\nb\\\\")},
};

class EscapedForLogTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapedForLogTable, ShowsTheNameOnOneVisibleLine) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(EscapedForLog(c.text), c.shown);
  // The UTF-8 form, which the log lines are made of, says the same (a lone surrogate has none).
  if (QString::fromStdString(c.text.toStdString()) == c.text) {
    EXPECT_EQ(EscapedForLog(c.text.toStdString()), c.shown.toStdString());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EscapedForLogTable, ::testing::ValuesIn(kEscapeCases),
                         [](const auto& param_info) { return param_info.param.name; });

TEST(EscapedForLog, BytesThatAreNoUtf8ShowAsReplacementCharacters) {
  // 0xFF cannot occur in UTF-8, so it decodes to U+FFFD. The newline after it must still be
  // escaped: a bad byte does not end the escaping.
  EXPECT_EQ(EscapedForLog(std::string("bad\xff"
                                      "name\n.ini")),
            "bad\uFFFDname\\n.ini");
}

}  // namespace
}  // namespace kv318
