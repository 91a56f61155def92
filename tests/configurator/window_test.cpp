// The configurator window: its controls, attachment and removal, Info and Restart.
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <cmath>

#include "tests/configurator/window_fixture.h"

namespace kv318::configurator {
namespace {

using testing::Lines;
using testing::MakeReport;
using testing::PumpUntil;
using testing::ScriptedDevice;
using testing::ScriptedWindowTest;
using testing::SimWindowTest;

const std::string kConnected = "USB-устройство KV318 подключено";
const std::string kRemoved = "USB-устройство KV318 извлечено";

// ---- the window as drawn ----

TEST_F(ScriptedWindowTest, CaptionSizeAndStartState) {
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("KV318.exe (V1)"));
  EXPECT_EQ(window_->size(), QSize(542, 605));
  EXPECT_EQ(window_->minimumSize(), window_->maximumSize());  // not resizable
  EXPECT_FALSE(window_->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(window_->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_EQ(window_->palette().color(QPalette::Window), QColor(0xC0, 0xDC, 0xC0));
  EXPECT_EQ(window_->LogColour(), QColor(0xFF, 0xFF, 0x00));
  EXPECT_TRUE(window_->Memo->isReadOnly());
  EXPECT_TRUE(Lines(*window_).empty());
  EXPECT_FALSE(window_->Attached());
  EXPECT_EQ(window_->ComboBoxLedsT->currentIndex(), -1);
  EXPECT_EQ(window_->ComboBoxLedsD->currentIndex(), -1);
  EXPECT_FALSE(window_->TimerLoadFile->isActive());
  EXPECT_FALSE(window_->TimerExit->isActive());
  EXPECT_EQ(window_->TimerLoadFile->interval(), 250);
  EXPECT_EQ(window_->TimerExit->interval(), 2000);
}

// Each row: a control by name, its place in its parent, its caption and its hint.
struct Placed {
  const char* name;
  QRect place;
  const char* caption;
  const char* hint;
};

TEST_F(ScriptedWindowTest, ControlsStandWhereTheyBelongWithTheirCaptionsAndHints) {
  const Placed rows[] = {
      {"Memo", {0, 451, 542, 154}, nullptr, nullptr},
      {"BottonInfo", {8, 392, 81, 22}, "Инфо", "Общая информация"},
      {"BottonReBoot",
       {104, 392, 81, 22},
       "Перезапуск",
       "Перезапуск устройства и переход к KV318BOOT"},
      {"ButtonLoadFile",
       {8, 422, 81, 22},
       "Загрузить",
       "Загрузить настройки из ini-файла в устройство"},
      {"ButtonSaveFile",
       {104, 422, 81, 22},
       "Сохранить",
       "Сохранить настройки из устройства в ini-файла"},
      {"GroupBoxLeds",
       {8, 8, 177, 145},
       " Светодиоды ",
       "Изменение параметров температурных светодиодов"},
      {"GroupBoxDisplay", {8, 160, 177, 225}, " Дисплей ", "Пример управления дисплеем"},
      {"GroupBoxRGB",
       {192, 8, 345, 321},
       " Внешние светодиоды ",
       "Изменение параметров внешних светодиодов"},
      {"GroupBoxSettings",
       {192, 336, 345, 105},
       " Дополнительные настройки ",
       "Изменение параметров дополнительных настроек"},
      {"LabelLedsRGBCurrent", {8, 16, 108, 16}, "текущая яркость", nullptr},
      {"LabelLedsRGBDefault", {184, 16, 94, 16}, "по умолчанию", nullptr},
      {"TrackBarRGBCurrent1", {8, 32, 161, 20}, nullptr, "Изменение яркости внешнего светодиода 1"},
      {"TrackBarRGBCurrent15",
       {8, 256, 161, 20},
       nullptr,
       "Изменение яркости внешнего светодиода 15"},
      {"TrackBarRGBDefault1",
       {176, 32, 161, 20},
       nullptr,
       "Изменение яркости по умолчанию внешнего светодиода 1"},
      {"TrackBarRGBDefault15",
       {176, 256, 161, 20},
       nullptr,
       "Изменение яркости по умолчанию внешнего светодиода 15"},
      {"ButtonSettingsRGBRead",
       {40, 288, 105, 25},
       "Прочитать",
       "Чтение установок по умолчанию внешних светодиодов из энергонезависимой памяти "
       "устройства"},
      {"ButtonSettingsRGBWrite",
       {208, 288, 105, 25},
       "Записать",
       "Запись установок по умолчанию внешних светодиодов в энергонезависимую память "
       "устройства"},
      {"LabelSettingsAutoDelay", {8, 16, 146, 16}, "задержка авт. режима", nullptr},
      {"LabelSettingsTempDelay", {184, 16, 129, 16}, "задержка датчиков", nullptr},
      {"TrackBarSettingsAutoDelay",
       {8, 32, 161, 20},
       nullptr,
       "Определяет время перехода в автономный режим (в секундах)"},
      {"TrackBarSettingsTempDelay",
       {176, 32, 161, 20},
       nullptr,
       "Определяет время отображения температуры датчиков (в секундах)"},
      {"ButtonSettingsRead",
       {40, 64, 105, 25},
       "Прочитать",
       "Чтение настроек из энергонезависимой памяти устройства"},
      {"ButtonSettingsWrite",
       {208, 64, 105, 25},
       "Записать",
       "Запись настроек в энергонезависимую память устройства"},
      {"ComboBoxLedsT", {}, nullptr, "Выбор светодиода"},
      {"TrackBarLedsTCurrent",
       {},
       nullptr,
       "Изменение текущей яркости выбранного светодиода (0...255)"},
      {"TrackBarLedsTDefault",
       {},
       nullptr,
       "Изменение яркости выбранного светодиода по умолчанию  (0...255)"},
      {"LabelLedsTCurrent", {}, "текущая яркость", nullptr},
      {"LabelLedsTDefault", {}, "по умолчанию", nullptr},
      {"ComboBoxLedsD", {}, nullptr, "Выбор позиции дисплея"},
      {"TrackBarLED_DP0", {}, nullptr, "Изменение столбца дисплея (0...127)"},
      {"TrackBarLED_DP4", {}, nullptr, "Изменение столбца дисплея (0...127)"},
  };
  for (const Placed& row : rows) {
    SCOPED_TRACE(row.name);
    auto* widget = window_->findChild<QWidget*>(QString::fromUtf8(row.name));
    ASSERT_NE(widget, nullptr);
    if (row.place.isNull()) {
      // A place of this program's own choosing; checked below to lie inside its panel.
    } else if (qobject_cast<QLabel*>(widget) != nullptr) {
      // Labels grow to fit their text from the given left, top and height.
      EXPECT_EQ(widget->pos(), row.place.topLeft());
      EXPECT_EQ(widget->height(), row.place.height());
      EXPECT_GE(widget->width(), row.place.width());
      EXPECT_GE(widget->width(), widget->sizeHint().width());
    } else {
      EXPECT_EQ(widget->geometry(), row.place);
    }
    // Whatever has no given place still lies wholly inside its panel.
    EXPECT_TRUE(widget->parentWidget()->rect().contains(widget->geometry()));
    if (row.hint != nullptr) {
      EXPECT_EQ(widget->toolTip(), QString::fromUtf8(row.hint));
    }
    if (row.caption == nullptr) continue;
    QString caption;
    if (auto* group = qobject_cast<QGroupBox*>(widget)) caption = group->title();
    if (auto* button = qobject_cast<QPushButton*>(widget)) caption = button->text();
    if (auto* label = qobject_cast<QLabel*>(widget)) caption = label->text();
    EXPECT_EQ(caption, QString::fromUtf8(row.caption));
  }
  EXPECT_EQ(window_->ComboBoxLedsT->count(), 5);
  EXPECT_EQ(window_->ComboBoxLedsT->itemText(4), QStringLiteral("LED_T5"));
  EXPECT_EQ(window_->ComboBoxLedsD->itemText(2), QStringLiteral("DIG_3"));
  EXPECT_FALSE(window_->ComboBoxLedsT->isEditable());
}

TEST_F(ScriptedWindowTest, FontsAndColours) {
  for (QGroupBox* group : {window_->GroupBoxLeds, window_->GroupBoxDisplay, window_->GroupBoxRGB,
                           window_->GroupBoxSettings}) {
    EXPECT_EQ(group->font().pixelSize(), 13);
    EXPECT_TRUE(group->font().bold());
    EXPECT_EQ(group->palette().color(QPalette::WindowText), QColor(0, 0, 0x80));
  }
  for (QLabel* label : {window_->LabelLedsRGBCurrent, window_->LabelSettingsTempDelay,
                        window_->LabelLedsTCurrent}) {
    EXPECT_EQ(label->font().pixelSize(), 13);
    EXPECT_FALSE(label->font().bold());
    EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0, 0, 0xFF));
  }
  EXPECT_EQ(window_->ButtonSettingsRead->palette().color(QPalette::ButtonText), QColor(0, 0, 0x80));
  EXPECT_EQ(window_->ButtonSettingsRead->font().pixelSize(), 13);
  EXPECT_EQ(window_->BottonInfo->font().pixelSize(), 11);
  EXPECT_EQ(window_->BottonInfo->font().family(), QStringLiteral("DejaVu Sans"));
}

// A log line longer than the pane is wide wraps onto more rows of the pane: no horizontal scroll
// bar shows, and the log still holds it as the one line it is.
TEST_F(ScriptedWindowTest, ALongLogLineWrapsWithoutAHorizontalScrollBar) {
  window_->show();
  ASSERT_TRUE(PumpUntil([this] { return window_->isVisible(); }));
  std::string line = "Не найден файл ";
  for (int i = 0; i < 12; ++i) line += "/очень/длинный/путь/к/файлу/настроек";
  window_->Log().Append(line);
  QCoreApplication::processEvents();

  QPlainTextEdit* memo = window_->Memo;
  ASSERT_GT(memo->fontMetrics().horizontalAdvance(QString::fromStdString(line)),
            memo->viewport()->width());
  EXPECT_FALSE(memo->horizontalScrollBar()->isVisible());
  EXPECT_GT(memo->document()->firstBlock().layout()->lineCount(), 1);
  EXPECT_EQ(Lines(*window_), std::vector<std::string>{line});
}

TEST_F(ScriptedWindowTest, TrackBarsRangesAndStartPositions) {
  struct Bar {
    QSlider* bar;
    int minimum, maximum, tick, start;
  };
  const Bar bars[] = {
      {window_->TrackBarLedsTCurrent, 0, 255, 16, 127},
      {window_->TrackBarLedsTDefault, 0, 255, 16, 127},
      {window_->RgbCurrentBars[6], 0, 255, 16, 127},
      {window_->RgbDefaultBars[14], 0, 255, 16, 127},
      {window_->TrackBarSettingsAutoDelay, 0, 255, 16, 127},
      {window_->TrackBarSettingsTempDelay, 1, 255, 16, 127},
      {window_->ColumnBars[0], 0, 127, 8, 0},
      {window_->ColumnBars[4], 0, 127, 8, 0},
  };
  for (const Bar& b : bars) {
    SCOPED_TRACE(b.bar->objectName().toStdString());
    EXPECT_EQ(b.bar->minimum(), b.minimum);
    EXPECT_EQ(b.bar->maximum(), b.maximum);
    EXPECT_EQ(b.bar->tickInterval(), b.tick);
    EXPECT_EQ(b.bar->value(), b.start);
  }
}

// The window relies on these track-bar rules: a change is signalled only when the position really
// changes, also when code sets it, and the position stays inside the range.
TEST_F(ScriptedWindowTest, TrackBarSignalsOnlyRealChangesAndClamps) {
  QSlider* bar = window_->ColumnBars[1];
  std::vector<int> changes;
  QObject::connect(bar, &QSlider::valueChanged, [&](int v) { changes.push_back(v); });
  bar->setValue(5);
  bar->setValue(5);
  bar->setValue(200);
  bar->setValue(300);
  bar->setValue(-4);
  EXPECT_EQ(changes, (std::vector<int>{5, 127, 0}));
  window_->TrackBarSettingsTempDelay->setValue(0);
  EXPECT_EQ(window_->TrackBarSettingsTempDelay->value(), 1);
}

// Where a vertical column bar draws its thumb for a value, as a mean row of the pixels that
// change between two positions.
double ChangedRowsMean(QSlider* bar, int from, int to) {
  bar->setValue(from);
  const QImage a = bar->grab().toImage();
  bar->setValue(to);
  const QImage b = bar->grab().toImage();
  double sum = 0;
  int count = 0;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      if (a.pixel(x, y) != b.pixel(x, y)) {
        sum += y;
        ++count;
      }
    }
  }
  return count > 0 ? sum / count : -1;
}

TEST_F(ScriptedWindowTest, ColumnBarsHaveZeroAtTheTop) {
  QSlider* bar = window_->ColumnBars[2];
  const int height = bar->height();
  // Between 0 and 10 only the top end changes; between 117 and 127 only the bottom end.
  const double low = ChangedRowsMean(bar, 0, 10);
  const double high = ChangedRowsMean(bar, 117, 127);
  ASSERT_GE(low, 0);
  ASSERT_GE(high, 0);
  EXPECT_LT(low, height / 3.0);
  EXPECT_GT(high, 2 * height / 3.0);
}

// ---- arrival and removal ----

TEST_F(ScriptedWindowTest, ApplicationFirmwareIsAttached) {
  device_->replies.push_back(MakeReport({0x1D, 0x30}));
  controller_->Plug(device_);
  EXPECT_TRUE(window_->Attached());
  EXPECT_EQ(window_->Link().AttachedDevice, device_);
  EXPECT_EQ(device_->open_calls, 1);
  EXPECT_EQ(Sent(), std::vector<std::string>{ToHex(MakeReport({0x1D}))});
  EXPECT_EQ(Lines(*window_), std::vector<std::string>{kConnected});
  EXPECT_EQ(window_->LogColour(), QColor(0x00, 0xFF, 0xFF));
}

TEST_F(ScriptedWindowTest, RejectedArrivals) {
  struct Case {
    const char* name;
    std::string vendor;
    bool opens;
    std::vector<std::optional<Report>> replies;
    bool remembered;
    int closes;
    std::vector<std::string> lines;
    std::size_t sends;
  };
  const Case cases[] = {
      // The vendor string is compared exactly: case matters.
      {"other vendor", "WWW.KV318.EXAMPLE", true, {}, false, 0, {}, 0},
      {"open fails",
       "www.kv318.example",
       false,
       {},
       true,
       0,
       {"Ошибка подключения к USB-устройству"},
       0},
      {"bootloader", "www.kv318.example", true, {MakeReport({0x1D, 0x32})}, true, 1, {}, 1},
      {"no answer", "www.kv318.example", true, {}, true, 1, {"Ошибка чтения группового кода"}, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto controller = std::make_unique<testing::FakeController>();
    auto* raw = controller.get();
    TMain window(std::move(controller), clock_, {}, testing::QuietOptions());
    auto device = std::make_shared<ScriptedDevice>(k.vendor);
    device->open_result = k.opens;
    device->replies.assign(k.replies.begin(), k.replies.end());
    raw->Plug(device);
    EXPECT_FALSE(window.Attached());
    EXPECT_EQ(window.Link().AttachedDevice == device, k.remembered);
    EXPECT_EQ(device->close_calls, k.closes);
    EXPECT_EQ(Lines(window), k.lines);
    EXPECT_EQ(window.LogColour(), QColor(0xFF, 0xFF, 0x00));
    EXPECT_EQ(device->sent.size(), k.sends);
  }
}

TEST_F(ScriptedWindowTest, FailedOpenPaintsTheLogYellow) {
  // A close error at removal leaves the log aqua with nothing attached.
  Attach();
  device_->close_result = false;
  controller_->Unplug(device_);
  ASSERT_EQ(window_->LogColour(), QColor(0x00, 0xFF, 0xFF));
  auto stuck = std::make_shared<ScriptedDevice>();
  stuck->open_result = false;
  controller_->Plug(stuck);
  EXPECT_EQ(Lines(*window_).back(), "Ошибка подключения к USB-устройству");
  EXPECT_EQ(window_->LogColour(), QColor(0xFF, 0xFF, 0x00));
  EXPECT_EQ(window_->Link().AttachedDevice, stuck);
  EXPECT_FALSE(window_->Attached());
}

TEST_F(ScriptedWindowTest, OpenRefusedForLackOfRightsPointsToTheUdevRule) {
  auto locked = std::make_shared<ScriptedDevice>();
  locked->open_result = false;
  locked->access_denied = true;
  controller_->Plug(locked);
  EXPECT_EQ(Lines(*window_),
            (std::vector<std::string>{
                "Ошибка подключения к USB-устройству",
                "Нет доступа к scripted: установите правило udev 70-kv318.rules (README, «Права "
                "доступа»)"}));
}

TEST_F(ScriptedWindowTest, ASecondDeviceIsIgnored) {
  Attach();
  auto second = std::make_shared<ScriptedDevice>();
  second->replies.push_back(MakeReport({0x1D, 0x30}));
  controller_->Plug(second);
  EXPECT_EQ(second->open_calls, 0);
  EXPECT_TRUE(second->sent.empty());
  EXPECT_EQ(Lines(*window_), std::vector<std::string>{kConnected});
  EXPECT_EQ(window_->Link().AttachedDevice, device_);
  // Its removal changes nothing either.
  controller_->Unplug(second);
  EXPECT_TRUE(window_->Attached());
  EXPECT_EQ(Lines(*window_), std::vector<std::string>{kConnected});
  EXPECT_EQ(window_->LogColour(), QColor(0x00, 0xFF, 0xFF));
}

TEST_F(ScriptedWindowTest, RemovalOfTheAttachedDevice) {
  Attach();
  controller_->Unplug(device_);
  EXPECT_FALSE(window_->Attached());
  EXPECT_EQ(window_->Link().AttachedDevice, nullptr);
  EXPECT_EQ(device_->close_calls, 1);
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{kConnected, kRemoved}));
  EXPECT_EQ(window_->LogColour(), QColor(0xFF, 0xFF, 0x00));
}

TEST_F(ScriptedWindowTest, RemovalWithACloseErrorKeepsTheColour) {
  Attach();
  device_->close_result = false;
  controller_->Unplug(device_);
  EXPECT_FALSE(window_->Attached());
  EXPECT_EQ(window_->Link().AttachedDevice, nullptr);
  EXPECT_EQ(Lines(*window_),
            (std::vector<std::string>{kConnected, "Ошибка извлечения USB-устройства"}));
  EXPECT_EQ(window_->LogColour(), QColor(0x00, 0xFF, 0xFF));
}

TEST_F(ScriptedWindowTest, RemovalOfARejectedDeviceForgetsItSilently) {
  device_->replies.push_back(MakeReport({0x1D, 0x32}));
  controller_->Plug(device_);
  ASSERT_EQ(window_->Link().AttachedDevice, device_);
  controller_->Unplug(device_);
  EXPECT_EQ(window_->Link().AttachedDevice, nullptr);
  EXPECT_TRUE(Lines(*window_).empty());
  EXPECT_EQ(device_->close_calls, 1);  // only the one at the rejection
}

// ---- Info ----

TEST_F(ScriptedWindowTest, InfoWithoutAnyDevice) {
  QTest::mouseClick(window_->BottonInfo, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{
                                 "Версия программы KV318.exe : 1",
                                 "Ошибка чтения уникального номера устройства",
                                 "Ошибка чтения группового кода",
                                 "Ошибка чтения номера версии прошивки",
                             }));
}

TEST_F(ScriptedWindowTest, InfoOfTheAttachedDevice) {
  Attach();
  const Report identity = MakeReport({0x1D, 0x30, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFE});
  device_->replies = {identity, identity, identity};
  QTest::mouseClick(window_->BottonInfo, Qt::LeftButton);
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{
                                 kConnected,
                                 "Версия программы KV318.exe : 1",
                                 "Уникальный номер устройства : 4294967294",
                                 "Групповой код устройства : 48",
                                 "Номер версии прошивки : 258",
                             }));
  EXPECT_EQ(Sent(), (std::vector<std::string>{ToHex(MakeReport({0x1D})), ToHex(MakeReport({0x1D})),
                                              ToHex(MakeReport({0x1D}))}));
}

TEST_F(ScriptedWindowTest, InfoReadsARejectedDevice) {
  device_->replies.push_back(MakeReport({0x1D, 0x32}));
  controller_->Plug(device_);
  ASSERT_FALSE(device_->IsOpen());
  const Report identity = MakeReport({0x1D, 0x32, 2, 0, 0, 0, 0, 7});
  // The unique number fails its three tries; the next reads still run.
  device_->replies = {std::nullopt, std::nullopt, std::nullopt, identity, identity};
  window_->Infarmation();
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{
                                 "Версия программы KV318.exe : 1",
                                 "Ошибка чтения уникального номера устройства",
                                 "Групповой код устройства : 50",
                                 "Номер версии прошивки : 2",
                             }));
}

// ---- Restart ----

TEST_F(ScriptedWindowTest, RestartWhileNotAttachedDoesNothing) {
  device_->replies.push_back(MakeReport({0x1D, 0x32}));
  controller_->Plug(device_);  // remembered, not attached
  device_->sent.clear();
  QTest::mouseClick(window_->BottonReBoot, Qt::LeftButton);
  EXPECT_TRUE(device_->sent.empty());
  EXPECT_TRUE(Lines(*window_).empty());
}

TEST_F(ScriptedWindowTest, RestartSendsOneRequestAndReadsNothing) {
  Attach();
  QTest::mouseClick(window_->BottonReBoot, Qt::LeftButton);
  EXPECT_EQ(Sent(), std::vector<std::string>{ToHex(MakeReport({0xAA}))});
  EXPECT_EQ(device_->receive_calls, 0);
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{kConnected, "Перезапуск устройства..."}));
  // Attached until the removal arrives.
  EXPECT_TRUE(window_->Attached());
}

TEST_F(SimWindowTest, RestartBringsTheBootloaderBackWithoutAWord) {
  EXPECT_EQ(Lines(*window_), std::vector<std::string>{kConnected});
  QTest::mouseClick(window_->BottonReBoot, Qt::LeftButton);
  ASSERT_TRUE(PumpUntil([this] {
    return board().firmware() == sim::Firmware::kBootloader && controller_->device() != nullptr &&
           window_->Link().AttachedDevice == controller_->device();
  }));
  // Let the event loop settle: nothing more may come.
  QCoreApplication::processEvents();
  EXPECT_FALSE(window_->Attached());
  EXPECT_EQ(Lines(*window_),
            (std::vector<std::string>{kConnected, "Перезапуск устройства...", kRemoved}));
  EXPECT_EQ(window_->LogColour(), QColor(0xFF, 0xFF, 0x00));
  // On the wire: the restart request, then the identification of the bootloader.
  const std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], ToHex(MakeReport({0xAA})));
  EXPECT_EQ(requests[1], ToHex(MakeReport({0x1D})));
}

TEST_F(SimWindowTest, InfoOfTheVirtualDevice) {
  window_->Infarmation();
  EXPECT_EQ(Lines(*window_), (std::vector<std::string>{
                                 kConnected,
                                 "Версия программы KV318.exe : 1",
                                 "Уникальный номер устройства : 305419896",  // 0x12345678
                                 "Групповой код устройства : 48",
                                 "Номер версии прошивки : 1",
                             }));
}

}  // namespace
}  // namespace kv318::configurator
