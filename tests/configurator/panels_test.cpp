// The four panels: temperature LEDs, display, external LEDs, additional settings.
#include <QPushButton>
#include <QTest>
#include <algorithm>

#include "tests/configurator/window_fixture.h"

namespace kv318::configurator {
namespace {

using testing::Choose;
using testing::FakeClock;
using testing::Lines;
using testing::MakeReport;
using testing::ScriptedWindowTest;
using testing::SimWindowTest;

const std::string kConnected = "USB-устройство KV318 подключено";

std::vector<std::string> After(std::vector<std::string> lines) {
  lines.insert(lines.begin(), kConnected);
  return lines;
}

class UnpluggedSimWindowTest : public SimWindowTest {
 protected:
  UnpluggedSimWindowTest() : SimWindowTest(/*plugged=*/false) {}
};

// ---- nothing attached: every panel stays quiet ----

TEST_F(ScriptedWindowTest, PanelsDoNothingWhileNotAttached) {
  // A device that was remembered but rejected: exchanges would reach it, so silence is the
  // handlers' own doing.
  device_->replies.push_back(MakeReport({0x1D, 0x32}));
  controller_->Plug(device_);
  device_->sent.clear();
  TMain& w = *window_;
  Choose(w.ComboBoxLedsT, 1);
  Choose(w.ComboBoxLedsD, 2);
  w.TrackBarLedsTCurrent->setValue(3);
  w.TrackBarLedsTDefault->setValue(4);
  w.ColumnBars[2]->setValue(5);
  w.RgbCurrentBars[6]->setValue(6);
  for (QPushButton* button : {w.ButtonSettingsRGBRead, w.ButtonSettingsRGBWrite,
                              w.ButtonSettingsRead, w.ButtonSettingsWrite}) {
    QTest::mouseClick(button, Qt::LeftButton);
  }
  EXPECT_TRUE(device_->sent.empty());
  EXPECT_TRUE(Lines(w).empty());
  // The controls keep what the user did to them; the arrays are untouched.
  EXPECT_EQ(w.ColumnBars[2]->value(), 5);
  EXPECT_EQ(w.Commands().RgbLevels, RgbLedArray{});
  EXPECT_EQ(w.Commands().DigitColumns, DigitColumnArray{});
}

// ---- temperature LEDs ----

class LedPanelTest : public SimWindowTest {
 protected:
  LedPanelTest() {
    board().temp_leds() = {10, 20, 30, 40, 50};
    board().eeprom()[eeprom::TempLedDefault(2)] = 99;
  }
};

TEST_F(LedPanelTest, ChoosingAnLedReadsItAndWritesTheMovedBarsBack) {
  Choose(window_->ComboBoxLedsT, 1);  // LED_T2
  EXPECT_EQ(Lines(*window_), After({"LED_T1...5 = 10 / 20 / 30 / 40 / 50", "EE_INT_LED_T2 = 99"}));
  EXPECT_EQ(window_->TrackBarLedsTCurrent->value(), 20);
  EXPECT_EQ(window_->TrackBarLedsTDefault->value(), 99);
  // Both bars moved, so the nested change handler wrote each value straight back.
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{
                ToHex(MakeReport({0x06})), ToHex(MakeReport({0x60, 10, 20, 30, 40, 50})),
                ToHex(MakeReport({0xE0, 6})), ToHex(MakeReport({0x0E, 6, 99}))}));
  EXPECT_EQ(clock_.waits, (std::vector<FakeClock::Taken>{{WaitKind::kSleep, 5}}));
}

TEST_F(LedPanelTest, BarsAlreadyAtTheValuesOnlyRead) {
  window_->TrackBarLedsTCurrent->setValue(20);  // no LED chosen: these moves send nothing
  window_->TrackBarLedsTDefault->setValue(99);
  ASSERT_TRUE(Requests().empty());
  Choose(window_->ComboBoxLedsT, 1);
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{ToHex(MakeReport({0x06})), ToHex(MakeReport({0xE0, 6}))}));
  EXPECT_EQ(Lines(*window_), After({"LED_T1...5 = 10 / 20 / 30 / 40 / 50", "EE_INT_LED_T2 = 99"}));
}

TEST_F(LedPanelTest, MovingTheBarsOfTheChosenLed) {
  Choose(window_->ComboBoxLedsT, 4);  // LED_T5
  board().trace().clear();
  window_->TrackBarLedsTCurrent->setValue(255);
  window_->TrackBarLedsTDefault->setValue(0);
  EXPECT_EQ(Requests(), (std::vector<std::string>{ToHex(MakeReport({0x60, 10, 20, 30, 40, 255})),
                                                  ToHex(MakeReport({0x0E, 9, 0}))}));
  EXPECT_EQ(board().temp_leds(), (std::array<std::uint8_t, 5>{10, 20, 30, 40, 255}));
  EXPECT_EQ(board().eeprom()[9], 0);
}

TEST_F(LedPanelTest, WithNoLedChosenTheBarsSendNothing) {
  window_->TrackBarLedsTCurrent->setValue(1);
  window_->TrackBarLedsTDefault->setValue(2);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(window_->Commands().TempLedLevels, TempLedArray{});
}

TEST_F(LedPanelTest, SelectionStepWithNothingChosenOnlyReadsTheLevels) {
  // As a settings-file load runs it before the user has chosen anything.
  window_->ComboBox_Leds(window_->ComboBoxLedsT);
  EXPECT_EQ(Requests(), std::vector<std::string>{ToHex(MakeReport({0x06}))});
  EXPECT_EQ(Lines(*window_), After({"LED_T1...5 = 10 / 20 / 30 / 40 / 50"}));
  EXPECT_EQ(window_->TrackBarLedsTCurrent->value(), 127);
  EXPECT_EQ(window_->TrackBarLedsTDefault->value(), 127);
}

TEST_F(LedPanelTest, OtherSendersAreIgnored) {
  Choose(window_->ComboBoxLedsT, 0);
  board().trace().clear();
  const std::size_t lines = Lines(*window_).size();
  window_->ComboBox_Leds(window_->ColumnBars[0]);
  window_->ComboBox_Leds(nullptr);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(Lines(*window_).size(), lines);
}

TEST_F(ScriptedWindowTest, FailedReadsInTheLedSelectionStep) {
  Attach();
  // ReadLedT gets no reply at all; ReadEeprom of cell 8 then answers.
  device_->replies = {std::nullopt, std::nullopt, std::nullopt, MakeReport({0xE0, 8, 77})};
  Choose(window_->ComboBoxLedsT, 3);  // LED_T4
  EXPECT_EQ(Lines(*window_),
            After({"Ошибка чтения LED_T", "EE_INT_LED_T4 = 77", "Ошибка записи EEPROM"}));
  EXPECT_EQ(window_->TrackBarLedsTCurrent->value(), 127);  // stays where it was
  EXPECT_EQ(window_->TrackBarLedsTDefault->value(), 77);
  // Three tries of the level read, the default read, the write-back of the default (which gets
  // no reply here and so fails with its own line after three tries).
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                ToHex(MakeReport({0x06})), ToHex(MakeReport({0x06})), ToHex(MakeReport({0x06})),
                ToHex(MakeReport({0xE0, 8})), ToHex(MakeReport({0x0E, 8, 77})),
                ToHex(MakeReport({0x0E, 8, 77})), ToHex(MakeReport({0x0E, 8, 77}))}));

  // A default read that fails: its line, no value line, the bar stays.
  device_->sent.clear();
  device_->replies = {MakeReport({0x06, 1, 2, 3, 4, 5}), MakeReport({0x60, 1, 2, 3, 4, 5})};
  Choose(window_->ComboBoxLedsT, 0);  // LED_T1
  EXPECT_EQ(window_->TrackBarLedsTCurrent->value(), 1);
  EXPECT_EQ(window_->TrackBarLedsTDefault->value(), 77);
  const std::vector<std::string> lines = Lines(*window_);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"LED_T1...5 = 1 / 2 / 3 / 4 / 5", "Ошибка чтения EEPROM"}));
}

// ---- display ----

class DisplayPanelTest : public SimWindowTest {
 protected:
  DisplayPanelTest() {
    board().digits()[0] = {1, 2, 3, 4, 5};
    board().digits()[1] = {0, 127, 8, 8, 127};
    board().digits()[2] = {11, 22, 200, 44, 55};
  }
};

TEST_F(DisplayPanelTest, ChoosingAPositionReadsAllThreeAndWritesNothing) {
  Choose(window_->ComboBoxLedsD, 1);  // DIG_2
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{ToHex(MakeReport({0x76})), ToHex(MakeReport({0x86})),
                                      ToHex(MakeReport({0x96}))}));
  EXPECT_EQ(Lines(*window_), After({"LED_D2 = 0 / 127 / 8 / 8 / 127"}));
  const int expected[] = {0, 127, 8, 8, 127};
  for (int c = 0; c < 5; ++c) EXPECT_EQ(window_->ColumnBars[c]->value(), expected[c]);
}

TEST_F(DisplayPanelTest, AColumnAbove127ShowsAs127AndIsSentAs127OnTheNextMove) {
  Choose(window_->ComboBoxLedsD, 2);  // DIG_3
  EXPECT_EQ(Lines(*window_), After({"LED_D3 = 11 / 22 / 200 / 44 / 55"}));
  EXPECT_EQ(window_->ColumnBars[2]->value(), 127);
  EXPECT_EQ(window_->Commands().DigitColumns[2][2], 200);
  ASSERT_EQ(Requests().size(), 3u);  // showing the columns wrote nothing
  board().trace().clear();

  window_->ColumnBars[4]->setValue(56);
  EXPECT_EQ(window_->Commands().DigitColumns[2],
            (std::array<std::uint8_t, 5>{11, 22, 127, 44, 56}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{ToHex(MakeReport({0x67, 1, 2, 3, 4, 5})),
                                                  ToHex(MakeReport({0x68, 0, 127, 8, 8, 127})),
                                                  ToHex(MakeReport({0x69, 11, 22, 127, 44, 56}))}));
  EXPECT_EQ(board().digits()[2], (std::array<std::uint8_t, 5>{11, 22, 127, 44, 56}));
}

TEST_F(DisplayPanelTest, MovingAColumnChangesTheChosenRowAndSendsAllPositions) {
  Choose(window_->ComboBoxLedsD, 0);  // DIG_1
  board().trace().clear();
  window_->ColumnBars[2]->setValue(100);
  EXPECT_EQ(window_->Commands().DigitColumns[0], (std::array<std::uint8_t, 5>{1, 2, 100, 4, 5}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{ToHex(MakeReport({0x67, 1, 2, 100, 4, 5})),
                                                  ToHex(MakeReport({0x68, 0, 127, 8, 8, 127})),
                                                  ToHex(MakeReport({0x69, 11, 22, 200, 44, 55}))}));
  // Every further change sends all three again; no change, nothing.
  board().trace().clear();
  window_->ColumnBars[2]->setValue(101);
  window_->ColumnBars[2]->setValue(101);
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(DisplayPanelTest, WithNoPositionChosenAColumnMoveSendsNothing) {
  window_->ColumnBars[1]->setValue(9);
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(window_->Commands().DigitColumns, DigitColumnArray{});
  // The selection step run by a settings-file load with nothing chosen: three reads, no line,
  // the bars stay.
  window_->ComboBox_LedsD(window_->ComboBoxLedsD);
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(Lines(*window_), After({}));
  EXPECT_EQ(window_->ColumnBars[1]->value(), 9);
}

TEST_F(ScriptedWindowTest, FailedDigitReadsShowWhatTheyLeft) {
  Attach();
  // DIG_1 answers; DIG_2 answers with a wrong echo three times; DIG_3 never answers.
  const Report bad = MakeReport({0x87, 9, 9, 9, 9, 9});
  device_->replies = {MakeReport({0x76, 1, 1, 1, 1, 1}), bad, bad,
                      MakeReport({0x87, 6, 7, 8, 9, 10})};
  Choose(window_->ComboBoxLedsD, 1);  // DIG_2
  EXPECT_EQ(Lines(*window_), After({"Ошибка чтения LED_D12", "Ошибка чтения LED_D3",
                                    "LED_D2 = 6 / 7 / 8 / 9 / 10"}));
  EXPECT_EQ(window_->ColumnBars[4]->value(), 10);
  EXPECT_EQ(device_->sent.size(), 7u);  // 1 + 3 + 3, nothing written
}

// ---- external LEDs ----

TEST_F(SimWindowTest, MovingACurrentLevelBarRewritesAllFiveGroups) {
  window_->RgbCurrentBars[6]->setValue(200);  // TrackBarRGBCurrent7
  EXPECT_EQ(Requests(),
            (std::vector<std::string>{
                ToHex(MakeReport({0x61, 127, 127, 127})), ToHex(MakeReport({0x62, 127, 127, 127})),
                ToHex(MakeReport({0x63, 200, 127, 127})), ToHex(MakeReport({0x64, 127, 127, 127})),
                ToHex(MakeReport({0x65, 127, 127, 127}))}));
  EXPECT_EQ(board().rgb_leds()[6], 200);
  EXPECT_EQ(board().rgb_leds()[14], 127);
  EXPECT_EQ(Lines(*window_), After({}));
}

TEST_F(SimWindowTest, ReadingTheExternalLedsRefreshesBothColumnsWithoutWriting) {
  for (int i = 0; i < 15; ++i) board().rgb_leds()[i] = static_cast<std::uint8_t>(i);
  board().rgb_leds()[12] = 1;
  board().rgb_leds()[13] = 2;
  board().rgb_leds()[14] = 3;
  for (int n = 1; n <= 15; ++n) board().eeprom()[9 + n] = static_cast<std::uint8_t>(200 + n);
  QTest::mouseClick(window_->ButtonSettingsRGBRead, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_), After({"RGB1 = 0 / 1 / 2", "RGB2 = 3 / 4 / 5", "RGB3 = 6 / 7 / 8",
                                    "RGB4 = 9 / 10 / 11", "RGB5 = 1 / 2 / 3"}));
  EXPECT_EQ(window_->RgbCurrentBars[12]->value(), 1);
  EXPECT_EQ(window_->RgbCurrentBars[14]->value(), 3);
  for (int n = 1; n <= 15; ++n) EXPECT_EQ(window_->RgbDefaultBars[n - 1]->value(), 200 + n);
  std::vector<std::string> expected = {ToHex(MakeReport({0x16})), ToHex(MakeReport({0x26})),
                                       ToHex(MakeReport({0x36})), ToHex(MakeReport({0x46})),
                                       ToHex(MakeReport({0x56}))};
  for (int n = 1; n <= 15; ++n)
    expected.push_back(ToHex(MakeReport({0xE0, static_cast<std::uint8_t>(9 + n)})));
  EXPECT_EQ(Requests(), expected);
  // The refreshed bars are bound again: a move now writes.
  board().trace().clear();
  window_->RgbCurrentBars[0]->setValue(50);
  EXPECT_EQ(Requests().size(), 5u);
}

TEST_F(SimWindowTest, WritingTheExternalLedDefaults) {
  for (int n = 1; n <= 15; ++n) window_->RgbDefaultBars[n - 1]->setValue(n * 10);
  ASSERT_TRUE(Requests().empty());  // the default bars have no change handler
  QTest::mouseClick(window_->ButtonSettingsRGBWrite, Qt::LeftButton);
  std::vector<std::string> expected;
  for (int n = 1; n <= 15; ++n) {
    expected.push_back(ToHex(
        MakeReport({0x0E, static_cast<std::uint8_t>(9 + n), static_cast<std::uint8_t>(n * 10)})));
    EXPECT_EQ(board().eeprom()[9 + n], n * 10);
  }
  EXPECT_EQ(Requests(), expected);
  EXPECT_EQ(clock_.waits.size(), 15u);
  EXPECT_EQ(Lines(*window_), After({}));
}

TEST_F(SimWindowTest, ADeviceThatRejectsEveryWrite) {
  board().faults().wrong_value = 1000;  // every reply echoes a wrong address
  QTest::mouseClick(window_->ButtonSettingsRGBWrite, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_), After(std::vector<std::string>(15, "Ошибка записи EEPROM")));
  EXPECT_EQ(Requests().size(), 45u);

  QTest::mouseClick(window_->ButtonSettingsWrite, Qt::LeftButton);
  const std::vector<std::string> lines = Lines(*window_);
  EXPECT_EQ(lines.size(), 1u + 15u + 2u);
  EXPECT_EQ(lines.back(), "Ошибка записи EEPROM");
  EXPECT_EQ(lines[lines.size() - 2], "Ошибка записи EEPROM");
}

TEST_F(ScriptedWindowTest, DefaultReadsWithoutAReplyShowTheValueBefore) {
  Attach();
  window_->RgbDefaultBars[0]->setValue(42);
  for (int g = 1; g <= 5; ++g) {
    device_->replies.push_back(MakeReport({static_cast<std::uint8_t>(0x06 + 0x10 * g), 1, 2, 3}));
  }
  // Cell 10 never answers; 11 answers 5; 12 never answers; 13..24 answer with a wrong address,
  // which still delivers their byte 3.
  for (int i = 0; i < 3; ++i) device_->replies.push_back(std::nullopt);
  device_->replies.push_back(MakeReport({0xE0, 11, 5}));
  for (int i = 0; i < 3; ++i) device_->replies.push_back(std::nullopt);
  for (int n = 4; n <= 15; ++n) {
    for (int i = 0; i < 3; ++i) {
      device_->replies.push_back(MakeReport({0xE0, 0, static_cast<std::uint8_t>(n)}));
    }
  }
  QTest::mouseClick(window_->ButtonSettingsRGBRead, Qt::LeftButton);
  // The first bar, with nothing received, stays where it stood.
  EXPECT_EQ(window_->RgbDefaultBars[0]->value(), 42);
  EXPECT_EQ(window_->RgbDefaultBars[1]->value(), 5);
  EXPECT_EQ(window_->RgbDefaultBars[2]->value(), 5);
  EXPECT_EQ(window_->RgbDefaultBars[3]->value(), 4);
  EXPECT_EQ(window_->RgbDefaultBars[14]->value(), 15);
  const std::vector<std::string> lines = Lines(*window_);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Ошибка чтения EEPROM"), 14);
  // Nothing was written: the current-level bars were refreshed with their handler taken off.
  for (const Report& sent : device_->sent) {
    EXPECT_TRUE(sent[1] == 0xE0 || (sent[1] & 0x0F) == 0x06) << ToHex(sent);
  }
  EXPECT_EQ(window_->RgbCurrentBars[0]->value(), 1);
}

// ---- additional settings ----

TEST_F(SimWindowTest, SettingsReadAndWriteBack) {
  board().eeprom()[eeprom::kNotUsbDelay] = 30;
  board().eeprom()[eeprom::kTempDelay] = 0;
  QTest::mouseClick(window_->ButtonSettingsRead, Qt::LeftButton);
  EXPECT_EQ(window_->TrackBarSettingsAutoDelay->value(), 30);
  // The stored 0 is logged as it is; the bar cannot go below 1.
  EXPECT_EQ(window_->TrackBarSettingsTempDelay->value(), 1);
  QTest::mouseClick(window_->ButtonSettingsWrite, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_),
            After({"Чтение EE_INT_NOT_USB_DELAY = 30", "Чтение EE_INT_TEMP_DELAY = 0",
                   "Запись EE_INT_NOT_USB_DELAY = 30 - Ok", "Запись EE_INT_TEMP_DELAY = 1 - Ok"}));
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            ToHex(MakeReport({0xE0, 4})), ToHex(MakeReport({0xE0, 27})),
                            ToHex(MakeReport({0x0E, 4, 30})), ToHex(MakeReport({0x0E, 27, 1}))}));
  EXPECT_EQ(board().eeprom()[eeprom::kTempDelay], 1);
}

// KV318 lets no event in while it talks to the device: every control's exchanges wait, where
// they wait at all, with plain sleeps. So no other button or bar can start a command inside a
// transaction, and the configurator needs no queue for commands that come while it is busy. (The
// settings file's save and load are held to the same in their own tests.)
TEST_F(SimWindowTest, NoControlLetsEventsInWhileItTalksToTheDevice) {
  Choose(window_->ComboBoxLedsT, 1);
  window_->TrackBarLedsTCurrent->setValue(window_->TrackBarLedsTCurrent->value() + 3);
  window_->TrackBarLedsTDefault->setValue(window_->TrackBarLedsTDefault->value() + 3);
  Choose(window_->ComboBoxLedsD, 2);
  window_->ColumnBars[0]->setValue(window_->ColumnBars[0]->value() + 3);
  window_->RgbCurrentBars[4]->setValue(window_->RgbCurrentBars[4]->value() + 3);
  window_->RgbDefaultBars[4]->setValue(window_->RgbDefaultBars[4]->value() + 3);
  for (QPushButton* button : {window_->ButtonSettingsRGBRead, window_->ButtonSettingsRGBWrite,
                              window_->ButtonSettingsRead, window_->ButtonSettingsWrite,
                              window_->BottonInfo, window_->BottonReBoot}) {
    QTest::mouseClick(button, Qt::LeftButton);
  }
  EXPECT_GT(board().trace().size(), 40u) << "the controls reached the device";
  for (const FakeClock::Taken& wait : clock_.waits) {
    EXPECT_EQ(wait.kind, WaitKind::kSleep) << wait.ms << " ms";
  }
}

TEST_F(ScriptedWindowTest, SettingsReadGoesOnAfterAFailedRead) {
  Attach();
  device_->replies = {std::nullopt, std::nullopt, std::nullopt, MakeReport({0xE0, 27, 9})};
  QTest::mouseClick(window_->ButtonSettingsRead, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_), After({"Ошибка чтения EEPROM", "Чтение EE_INT_TEMP_DELAY = 9"}));
  EXPECT_EQ(window_->TrackBarSettingsAutoDelay->value(), 127);
  EXPECT_EQ(window_->TrackBarSettingsTempDelay->value(), 9);
}

}  // namespace
}  // namespace kv318::configurator
