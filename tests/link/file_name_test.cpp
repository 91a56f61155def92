/*
 * Checks that a file name made of any bytes survives the trip into a QString and back, so the same
 * file can be opened again. Other tests pin down that valid UTF-8 becomes ordinary text and that
 * stray bytes are displayed as U+FFFD.
 */
#include "link/file_name.h"

#include <gtest/gtest.h>

namespace kv318 {
namespace {

struct NameCase {
  const char* name;
  QByteArray bytes;
};

class FileNames : public ::testing::TestWithParam<NameCase> {};

// Whatever the bytes, the text form opens the same file.
TEST_P(FileNames, BytesComeBackUnchanged) {
  const QByteArray& bytes = GetParam().bytes;
  EXPECT_EQ(FileNameBytes(FileNameFromBytes(bytes)), bytes);
}

// The broken rows are ones a plain UTF-8 decoder would lose: a lead byte with nothing after it, a
// slash spelled in two bytes, and surrogates encoded on their own. The last row is U+10080, in
// UTF-16 the pair D800 DC80, followed by a lone 0x80.
INSTANTIATE_TEST_SUITE_P(
    Names, FileNames,
    ::testing::Values(NameCase{"Ascii", "/tmp/fw.cbin"}, NameCase{"Cyrillic", "/tmp/прошивка.bin"},
                      NameCase{"BeyondTheBmp", "/tmp/\xF0\x9F\x98\x80.bin"},
                      NameCase{"StrayBytes", "/tmp/fw\xff\xfe\x80.bin"},
                      NameCase{"CutSequence", "fw\xd0"}, NameCase{"Overlong", "\xc0\xaf"},
                      NameCase{"EncodedSurrogates", "\xed\xb2\x80\xed\xa0\x80"},
                      NameCase{"PairThenStrayByte", "\xF0\x90\x82\x80\x80"}),
    [](const ::testing::TestParamInfo<NameCase>& row) { return std::string(row.param.name); });

TEST(FileNames, Utf8IsPlainText) {
  EXPECT_EQ(FileNameFromBytes("/tmp/прошивка.cbin"), QString::fromUtf8("/tmp/прошивка.cbin"));
  EXPECT_EQ(FileNameBytes(QString::fromUtf8("/tmp/прошивка.cbin")),
            QByteArray("/tmp/прошивка.cbin"));
}

TEST(FileNames, StrayBytesReadAsReplacementCharacters) {
  // This form is for display only: once 0xFF has become U+FFFD, the original byte cannot be
  // recovered from it.
  EXPECT_EQ(FileNameAsText(FileNameFromBytes("fw\xff.bin")), QString::fromUtf8("fw\uFFFD.bin"));
}

}  // namespace
}  // namespace kv318
