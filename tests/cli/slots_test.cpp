// The station's slots file, and the names slots learn offers.
#include "cli/slots.h"

#include <gtest/gtest.h>

#include "cli/slots_learn.h"

namespace kv318::cli {
namespace {

// Checks both directions of the slots file: Slots::Parse turns text into an ordered table or
// refuses it with a message, while SlotsText and NextSlotName produce the text and names that
// learning offers. Refusals are driven by rows that pair a text with its whole message, so a
// change of wording or line counting in the parser fails here.
TEST(Slots, KeepTheFilesOrderWithCommentsAndBlankLinesPassedOver) {
  std::string error;
  // The text mixes both comment signs, an indented comment, a CRLF line end and spaces around '='.
  // "B2 = 1-2.2" must still give the name "B2" and the port "1-2.2", and B2 stays ahead of A1
  // because nothing is sorted.
  const auto table = Slots::Parse(
      "# fixture 3\n; left hub\n\n[slots]\r\nB2 = 1-2.2\nA1=1-2.1\n  # between\nlast_one.x=1-3\n",
      "line.slots", error);
  ASSERT_TRUE(table) << error;
  ASSERT_EQ(table->all().size(), 3u);
  EXPECT_EQ(table->all()[0].name, "B2");
  EXPECT_EQ(table->all()[0].port, "1-2.2");
  EXPECT_EQ(table->all()[1].name, "A1");
  EXPECT_EQ(table->all()[2].name, "last_one.x");
  EXPECT_EQ(table->NameOf("1-2.1"), "A1");
  EXPECT_EQ(table->NameOf("1-3"), "last_one.x");
  // An unlisted port and an empty one both give no name, so a unit whose port is unknown is not
  // put in a slot.
  EXPECT_EQ(table->NameOf("1-2.7"), std::nullopt);
  EXPECT_EQ(table->NameOf(""), std::nullopt);
}

TEST(Slots, WhatLearnWritesReadsBackAlike) {
  const std::vector<Slots::Slot> learnt = {{"A1", "1-2.1"}, {"A2", "1-2.2"}, {"Z", "3"}};
  std::string error;
  const auto table = Slots::Parse(SlotsText(learnt), "x", error);
  ASSERT_TRUE(table) << error;
  // Asserted before the loop, which indexes the parsed table by the learnt list's size.
  ASSERT_EQ(table->all().size(), learnt.size());
  for (std::size_t i = 0; i < learnt.size(); ++i) {
    EXPECT_EQ(table->all()[i].name, learnt[i].name);
    EXPECT_EQ(table->all()[i].port, learnt[i].port);
  }
}

struct Refused {
  const char* text;
  const char* error;  // the whole message, with the file and the line
};

class SlotsRefused : public ::testing::TestWithParam<Refused> {};

TEST_P(SlotsRefused, NamesTheFileAndTheLine) {
  std::string error;
  EXPECT_FALSE(Slots::Parse(GetParam().text, "line.slots", error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    EveryMistake, SlotsRefused,
    ::testing::Values(
        Refused{"", "line.slots:1: no slot: the file needs [slots] and NAME=PORT lines"},
        Refused{"# only a comment\n\n",
                "line.slots:2: no slot: the file needs [slots] and NAME=PORT lines"},
        Refused{"[slots]\n", "line.slots:1: no slot: the file needs [slots] and NAME=PORT lines"},
        Refused{"A1=1-2.1\n[slots]\n", "line.slots:1: a line before the [slots] section"},
        Refused{"[slot]\nA1=1-2.1\n", "line.slots:1: only a [slots] section is known: [slot]"},
        Refused{"[slots]\nA1=1-2.1\n[slots]\n", "line.slots:3: a second [slots] section"},
        Refused{"[slots]\nA1 1-2.1\n", "line.slots:2: not NAME=PORT: A1 1-2.1"},
        Refused{"[slots]\nA1=1-2.1\nA1=1-2.2\n", "line.slots:3: slot A1 is named twice"},
        Refused{"[slots]\nA1=1-2.1\n\nA2=1-2.1\n",
                "line.slots:4: port 1-2.1 is given twice (slot A2)"},
        Refused{"[slots]\nA1=\n", "line.slots:2: slot A1: not a port: \"\""},
        Refused{"[slots]\nA1=1-2 .1\n", "line.slots:2: slot A1: not a port: \"1-2 .1\""},
        Refused{"[slots]\n=1-2.1\n",
                "line.slots:2: slot name \"\": 1 to 32 letters, digits, '-', '_' or '.', not "
                "starting with '.'"},
        // Names become file names and labels: nothing that climbs out of a folder or breaks a
        // line, a field or a label.
        Refused{"[slots]\n../A1=1-2.1\n",
                "line.slots:2: slot name \"../A1\": 1 to 32 letters, digits, '-', '_' or '.', "
                "not starting with '.'"},
        Refused{"[slots]\n.hidden=1-2.1\n",
                "line.slots:2: slot name \".hidden\": 1 to 32 letters, digits, '-', '_' or '.', "
                "not starting with '.'"},
        Refused{"[slots]\nA\"1=1-2.1\n",
                "line.slots:2: slot name \"A\"1\": 1 to 32 letters, digits, '-', '_' or '.', not "
                "starting with '.'"},
        Refused{"[slots]\nA 1=1-2.1\n",
                "line.slots:2: slot name \"A 1\": 1 to 32 letters, digits, '-', '_' or '.', not "
                "starting with '.'"}));

TEST(Slots, AFileThatCannotBeReadIsSaid) {
  std::string error;
  // No line number appears in this message, unlike those from Parse, as no line was read.
  EXPECT_FALSE(Slots::Load("/nonexistent/line.slots", error));
  EXPECT_EQ(error, "/nonexistent/line.slots: cannot be read");
}

TEST(SlotsLearn, OffersTheNextNameAfterTheLast) {
  // Trailing digits are counted up as a number, so A9 grows to A10 and B-07 loses its zero to
  // become B-8. A name without digits counts as the first, hence left2, and an empty one starts at
  // A1.
  const std::pair<const char*, const char*> cases[] = {
      {"", "A1"}, {"A1", "A2"}, {"A9", "A10"}, {"B-07", "B-8"}, {"left", "left2"}, {"7", "8"}};
  for (const auto& [last, next] : cases) EXPECT_EQ(NextSlotName(last), next) << last;
}

}  // namespace
}  // namespace kv318::cli
