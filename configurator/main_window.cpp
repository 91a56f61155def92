#include "configurator/main_window.h"

#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QSlider>
#include <algorithm>
#include <string>
#include <utility>

#include "configurator/application_attachment.h"
#include "configurator/settings_file.h"

namespace kv318::configurator {

namespace {

const QColor kNavy{0x00, 0x00, 0x80};  // clNavy
const QColor kBlue{0x00, 0x00, 0xFF};  // clBlue

// The window's font is DejaVu Sans where the program was drawn with MS Sans Serif: the nearest
// face every Linux desktop has.
QFont PixelFont(int pixels, bool bold = false) {
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPixelSize(pixels);
  font.setBold(bold);
  return font;
}

void SetTextColour(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::ButtonText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

QGroupBox* MakeGroup(QWidget* parent, const char* name, const QString& caption, const QString& hint,
                     QRect place) {
  auto* group = new QGroupBox(caption, parent);
  group->setObjectName(QString::fromLatin1(name));
  group->setGeometry(place);
  group->setFont(PixelFont(13, true));
  SetTextColour(group, kNavy);
  group->setToolTip(hint);
  return group;
}

QLabel* MakeLabel(QWidget* parent, const char* name, const QString& caption, QRect place) {
  auto* label = new QLabel(caption, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setGeometry(place);
  label->setFont(PixelFont(13));
  SetTextColour(label, kBlue);
  // Labels size themselves to their text: DejaVu Sans runs wider than the face the places were
  // measured with, and a clipped caption helps nobody. The place's left, top and height hold.
  label->resize(std::max(place.width(), label->sizeHint().width()), place.height());
  return label;
}

QPushButton* MakeButton(QWidget* parent, const QString& name, const QString& caption,
                        const QString& hint, QRect place) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(name);
  button->setGeometry(place);
  button->setToolTip(hint);
  return button;
}

// The Read and Write buttons of the panels carry a navy 13-pixel caption.
QPushButton* MakePanelButton(QWidget* parent, const char* name, const QString& caption,
                             const QString& hint, QRect place) {
  QPushButton* button = MakeButton(parent, QString::fromLatin1(name), caption, hint, place);
  button->setFont(PixelFont(13));
  SetTextColour(button, kNavy);
  return button;
}

// A track bar: its position is the value itself; setValue keeps it inside the range and signals
// valueChanged only when the position really changes, from the user or from code alike.
QSlider* MakeBar(QWidget* parent, const QString& name, Qt::Orientation orientation, int minimum,
                 int maximum, int tick, int start, const QString& hint, QRect place) {
  auto* bar = new QSlider(orientation, parent);
  bar->setObjectName(name);
  bar->setRange(minimum, maximum);
  bar->setTickInterval(tick);
  bar->setValue(start);
  bar->setGeometry(place);
  bar->setToolTip(hint);
  if (orientation == Qt::Horizontal) {
    bar->setTickPosition(QSlider::TicksBelow);
  } else {
    // Position 0 is the top end, and the keys move the thumb the way the arrows point.
    bar->setTickPosition(QSlider::TicksRight);
    bar->setInvertedAppearance(true);
    bar->setInvertedControls(true);
  }
  return bar;
}

// "a / b / c": levels in decimal, in order.
std::string JoinLevels(const std::uint8_t* levels, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += " / ";
    text += std::to_string(levels[i]);
  }
  return text;
}

// Moves a bar without its change handler running (its only listener), so that showing what was
// read does not write it back to the device.
void ShowQuietly(QSlider* bar, int value) {
  const QSignalBlocker quiet(bar);
  bar->setValue(value);
}

// One of the two settings-file dialogs.
QFileDialog* NewSettingsFileDialog(QWidget* parent, const char* name,
                                   QFileDialog::AcceptMode mode) {
  auto* dialog = new QFileDialog(parent);
  dialog->setObjectName(QString::fromLatin1(name));
  // The same dialog on every desktop, and one whose default suffix and filters behave as set.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setAcceptMode(mode);
  // A name typed in need not exist: saving creates it, and loading reports it missing.
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setNameFilters(QString::fromUtf8(kSettingsFileFilter).split(QStringLiteral(";;")));
  dialog->selectNameFilter(dialog->nameFilters().first());
  dialog->setDefaultSuffix(QString::fromUtf8(kSettingsFileDefaultSuffix));
  dialog->setSizeGripEnabled(true);
  return dialog;
}

}  // namespace

std::optional<QString> QtConfiguratorDialogs::RunFileDialog(QFileDialog& dialog) {
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return files.first();
}

void QtConfiguratorDialogs::ShowSaveError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QStringLiteral("KV318"), text);
}

TMain::TMain(std::unique_ptr<HidDeviceController> controller, Clock& clock, QStringList arguments,
             Options options, QWidget* parent)
    : QWidget(parent),
      Memo(new QPlainTextEdit(this)),
      controller_(std::move(controller)),
      clock_(clock),
      arguments_(std::move(arguments)),
      options_(std::move(options)),
      log_(Memo, options_.echo_log),
      link_(clock, log_),
      commands_(link_),
      attachment_(link_, ApplicationAttachmentRule(commands_, options_.vendor_name)) {
  if (!options_.dialogs) options_.dialogs = std::make_shared<QtConfiguratorDialogs>();
  // The log's colour shows whether a device is attached; a rejected identification leaves it.
  attachment_.changed = [this](AttachmentEvent event) {
    if (event == AttachmentEvent::kAttached) SetLogColour(kColourAttached);
    if (event == AttachmentEvent::kOpenFailed || event == AttachmentEvent::kRemoved) {
      SetLogColour(kColourNotAttached);
    }
  };
  BuildControls();
  if (controller_) {
    connect(controller_.get(), &HidDeviceController::Arrival, this, &TMain::USB_CONNECT);
    connect(controller_.get(), &HidDeviceController::Removal, this, &TMain::USB_DISCONNECT);
  }
  FormCreate();
}

TMain::~TMain() {
  // The controller goes before the members its events would reach.
  if (controller_) {
    controller_->disconnect(this);
    controller_.reset();
  }
}

QColor TMain::LogColour() const { return Memo->palette().color(QPalette::Base); }

void TMain::SetLogColour(const QColor& colour) {
  QPalette palette = Memo->palette();
  palette.setColor(QPalette::Base, colour);
  Memo->setPalette(palette);
}

void TMain::BuildControls() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setFixedSize(542, 605);
  setFont(PixelFont(11));
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, kBackground);
  setPalette(palette);
  setAutoFillBackground(true);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = rect();
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }

  Memo->setObjectName(QStringLiteral("Memo"));
  Memo->setGeometry(0, 451, 542, 154);
  Memo->setReadOnly(true);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Long lines (file paths, the list of reads a save could not make) wrap at the pane's width, as
  // in KV318_BOOT: the whole of each line can be read without scrolling sideways.
  Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  SetLogColour(kColourNotAttached);

  BottonInfo = MakeButton(this, QStringLiteral("BottonInfo"), QStringLiteral("Инфо"),
                          QStringLiteral("Общая информация"), {8, 392, 81, 22});
  BottonReBoot =
      MakeButton(this, QStringLiteral("BottonReBoot"), QStringLiteral("Перезапуск"),
                 QStringLiteral("Перезапуск устройства и переход к KV318BOOT"), {104, 392, 81, 22});
  ButtonLoadFile =
      MakeButton(this, QStringLiteral("ButtonLoadFile"), QStringLiteral("Загрузить"),
                 QStringLiteral("Загрузить настройки из ini-файла в устройство"), {8, 422, 81, 22});
  ButtonSaveFile = MakeButton(this, QStringLiteral("ButtonSaveFile"), QStringLiteral("Сохранить"),
                              QStringLiteral("Сохранить настройки из устройства в ini-файла"),
                              {104, 422, 81, 22});
  connect(BottonInfo, &QPushButton::clicked, this, [this] { Infarmation(); });
  connect(BottonReBoot, &QPushButton::clicked, this, [this] { Botton_ReBoot(); });
  connect(ButtonLoadFile, &QPushButton::clicked, this, [this] { ButtonFile(ButtonLoadFile); });
  connect(ButtonSaveFile, &QPushButton::clicked, this, [this] { ButtonFile(ButtonSaveFile); });

  // Temperature LEDs. The places inside the two left-hand panels are this program's own.
  GroupBoxLeds =
      MakeGroup(this, "GroupBoxLeds", QStringLiteral(" Светодиоды "),
                QStringLiteral("Изменение параметров температурных светодиодов"), {8, 8, 177, 145});
  ComboBoxLedsT = new QComboBox(GroupBoxLeds);
  ComboBoxLedsT->setObjectName(QStringLiteral("ComboBoxLedsT"));
  ComboBoxLedsT->addItems({QStringLiteral("LED_T1"), QStringLiteral("LED_T2"),
                           QStringLiteral("LED_T3"), QStringLiteral("LED_T4"),
                           QStringLiteral("LED_T5")});
  ComboBoxLedsT->setCurrentIndex(-1);
  ComboBoxLedsT->setGeometry(8, 20, 161, 22);
  ComboBoxLedsT->setToolTip(QStringLiteral("Выбор светодиода"));
  LabelLedsTCurrent = MakeLabel(GroupBoxLeds, "LabelLedsTCurrent",
                                QStringLiteral("текущая яркость"), {8, 46, 161, 16});
  TrackBarLedsTCurrent =
      MakeBar(GroupBoxLeds, QStringLiteral("TrackBarLedsTCurrent"), Qt::Horizontal, 0, 255, 16, 127,
              QStringLiteral("Изменение текущей яркости выбранного светодиода (0...255)"),
              {8, 62, 161, 24});
  LabelLedsTDefault = MakeLabel(GroupBoxLeds, "LabelLedsTDefault", QStringLiteral("по умолчанию"),
                                {8, 90, 161, 16});
  TrackBarLedsTDefault =
      MakeBar(GroupBoxLeds, QStringLiteral("TrackBarLedsTDefault"), Qt::Horizontal, 0, 255, 16, 127,
              QStringLiteral("Изменение яркости выбранного светодиода по умолчанию  (0...255)"),
              {8, 106, 161, 24});
  connect(ComboBoxLedsT, &QComboBox::activated, this, [this] { ComboBox_Leds(ComboBoxLedsT); });
  connect(TrackBarLedsTCurrent, &QSlider::valueChanged, this,
          [this] { ComboBox_Leds(TrackBarLedsTCurrent); });
  connect(TrackBarLedsTDefault, &QSlider::valueChanged, this,
          [this] { ComboBox_Leds(TrackBarLedsTDefault); });

  // Display.
  GroupBoxDisplay = MakeGroup(this, "GroupBoxDisplay", QStringLiteral(" Дисплей "),
                              QStringLiteral("Пример управления дисплеем"), {8, 160, 177, 225});
  ComboBoxLedsD = new QComboBox(GroupBoxDisplay);
  ComboBoxLedsD->setObjectName(QStringLiteral("ComboBoxLedsD"));
  ComboBoxLedsD->addItems(
      {QStringLiteral("DIG_1"), QStringLiteral("DIG_2"), QStringLiteral("DIG_3")});
  ComboBoxLedsD->setCurrentIndex(-1);
  ComboBoxLedsD->setGeometry(8, 20, 161, 22);
  ComboBoxLedsD->setToolTip(QStringLiteral("Выбор позиции дисплея"));
  for (int c = 0; c < kDigitColumnCount; ++c) {
    ColumnBars[c] = MakeBar(
        GroupBoxDisplay, QStringLiteral("TrackBarLED_DP%1").arg(c), Qt::Vertical, 0, 127, 8, 0,
        QStringLiteral("Изменение столбца дисплея (0...127)"), {12 + 32 * c, 50, 28, 166});
  }
  connect(ComboBoxLedsD, &QComboBox::activated, this, [this] { ComboBox_LedsD(ComboBoxLedsD); });
  for (QSlider* bar : ColumnBars) {
    connect(bar, &QSlider::valueChanged, this, [this, bar] { TrackBar_LED_DP(bar); });
  }

  // External LEDs.
  GroupBoxRGB =
      MakeGroup(this, "GroupBoxRGB", QStringLiteral(" Внешние светодиоды "),
                QStringLiteral("Изменение параметров внешних светодиодов"), {192, 8, 345, 321});
  LabelLedsRGBCurrent = MakeLabel(GroupBoxRGB, "LabelLedsRGBCurrent",
                                  QStringLiteral("текущая яркость"), {8, 16, 108, 16});
  LabelLedsRGBDefault = MakeLabel(GroupBoxRGB, "LabelLedsRGBDefault",
                                  QStringLiteral("по умолчанию"), {184, 16, 94, 16});
  for (int n = 1; n <= kRgbLedCount; ++n) {
    const int top = 32 + 16 * (n - 1);
    RgbCurrentBars[n - 1] = MakeBar(
        GroupBoxRGB, QStringLiteral("TrackBarRGBCurrent%1").arg(n), Qt::Horizontal, 0, 255, 16, 127,
        QStringLiteral("Изменение яркости внешнего светодиода %1").arg(n), {8, top, 161, 20});
    RgbDefaultBars[n - 1] = MakeBar(
        GroupBoxRGB, QStringLiteral("TrackBarRGBDefault%1").arg(n), Qt::Horizontal, 0, 255, 16, 127,
        QStringLiteral("Изменение яркости по умолчанию внешнего светодиода %1").arg(n),
        {176, top, 161, 20});
  }
  ButtonSettingsRGBRead = MakePanelButton(
      GroupBoxRGB, "ButtonSettingsRGBRead", QStringLiteral("Прочитать"),
      QStringLiteral("Чтение установок по умолчанию внешних светодиодов из энергонезависимой "
                     "памяти устройства"),
      {40, 288, 105, 25});
  ButtonSettingsRGBWrite = MakePanelButton(
      GroupBoxRGB, "ButtonSettingsRGBWrite", QStringLiteral("Записать"),
      QStringLiteral("Запись установок по умолчанию внешних светодиодов в энергонезависимую "
                     "память устройства"),
      {208, 288, 105, 25});
  connect(ButtonSettingsRGBRead, &QPushButton::clicked, this,
          [this] { RGB_WR(ButtonSettingsRGBRead); });
  connect(ButtonSettingsRGBWrite, &QPushButton::clicked, this,
          [this] { RGB_WR(ButtonSettingsRGBWrite); });
  for (QSlider* bar : RgbCurrentBars) {
    connect(bar, &QSlider::valueChanged, this, [this, bar] { TrackBarRGBCurrent(bar); });
  }

  // Additional settings.
  GroupBoxSettings = MakeGroup(
      this, "GroupBoxSettings", QStringLiteral(" Дополнительные настройки "),
      QStringLiteral("Изменение параметров дополнительных настроек"), {192, 336, 345, 105});
  LabelSettingsAutoDelay = MakeLabel(GroupBoxSettings, "LabelSettingsAutoDelay",
                                     QStringLiteral("задержка авт. режима"), {8, 16, 146, 16});
  LabelSettingsTempDelay = MakeLabel(GroupBoxSettings, "LabelSettingsTempDelay",
                                     QStringLiteral("задержка датчиков"), {184, 16, 129, 16});
  TrackBarSettingsAutoDelay =
      MakeBar(GroupBoxSettings, QStringLiteral("TrackBarSettingsAutoDelay"), Qt::Horizontal, 0, 255,
              16, 127, QStringLiteral("Определяет время перехода в автономный режим (в секундах)"),
              {8, 32, 161, 20});
  // The device takes no temperature display time of 0 seconds: the bar starts at 1.
  TrackBarSettingsTempDelay = MakeBar(
      GroupBoxSettings, QStringLiteral("TrackBarSettingsTempDelay"), Qt::Horizontal, 1, 255, 16,
      127, QStringLiteral("Определяет время отображения температуры датчиков (в секундах)"),
      {176, 32, 161, 20});
  ButtonSettingsRead = MakePanelButton(
      GroupBoxSettings, "ButtonSettingsRead", QStringLiteral("Прочитать"),
      QStringLiteral("Чтение настроек из энергонезависимой памяти устройства"), {40, 64, 105, 25});
  ButtonSettingsWrite = MakePanelButton(
      GroupBoxSettings, "ButtonSettingsWrite", QStringLiteral("Записать"),
      QStringLiteral("Запись настроек в энергонезависимую память устройства"), {208, 64, 105, 25});
  connect(ButtonSettingsRead, &QPushButton::clicked, this,
          [this] { Settings(ButtonSettingsRead); });
  connect(ButtonSettingsWrite, &QPushButton::clicked, this,
          [this] { Settings(ButtonSettingsWrite); });

  batch_.MakeTimers();
}

QFileDialog& TMain::OpenFileDialog() {
  if (OpenDialog == nullptr)
    OpenDialog = NewSettingsFileDialog(this, "OpenDialog", QFileDialog::AcceptOpen);
  return *OpenDialog;
}

QFileDialog& TMain::SaveFileDialog() {
  if (SaveDialog == nullptr) {
    SaveDialog = NewSettingsFileDialog(this, "SaveDialog", QFileDialog::AcceptSave);
    SaveDialog->setOption(QFileDialog::DontConfirmOverwrite, false);
  }
  return *SaveDialog;
}

void TMain::FormCreate() {
  setWindowTitle(QStringLiteral("KV318.exe (V%1)").arg(ProgramVersion));
  // One argument names a settings file to load unattended; none, or two and more, are ignored.
  if (arguments_.size() == 1) batch_.Start();
}

void TMain::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  batch_.FitHeight();
}

void TMain::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  batch_.FitHeight();
}

void TMain::USB_CONNECT(HidDevicePtr device) {
  // One unit at a time: another one that comes while one is attached is ignored.
  if (Attached() && device && device->VendorName() == options_.vendor_name) {
    batch_.AnotherUnitArrived();
  }
  attachment_.Arrive(device);
}

void TMain::USB_DISCONNECT(HidDevicePtr device) { attachment_.Remove(device); }

void TMain::Infarmation() {
  // Works in every state: the reads go to whatever device was remembered, and fail with their
  // own lines when there is none.
  log_.Append("Версия программы KV318.exe : " + std::to_string(ProgramVersion));
  std::uint32_t number = 0;
  if (commands_.ReadUniqueNumber(number)) {
    log_.Append(kUniqueNumberPrefix + std::to_string(number));
  }
  std::uint8_t code = 0;
  if (commands_.ReadGroupCode(code)) {
    log_.Append("Групповой код устройства : " + std::to_string(code));
  }
  std::int32_t version = 0;
  if (commands_.ReadFirmwareVersion(version)) {
    log_.Append("Номер версии прошивки : " + std::to_string(version));
  }
}

void TMain::Botton_ReBoot() {
  if (!Attached()) return;
  log_.Append("Перезапуск устройства...");
  // The device leaves the bus; the removal arrives through the controller as usual.
  commands_.Reboot();
}

void TMain::ComboBox_Leds(QObject* sender) {
  if (!Attached()) return;
  // n = 1..5 for LED_Tn, 0 when nothing is chosen.
  const int n = ComboBoxLedsT->currentIndex() + 1;
  const bool chosen = n >= 1 && n <= kTempLedCount;

  if (sender == ComboBoxLedsT) {
    // Moving the bars below raises this handler again, nested, with the bar as sender: the
    // values just read are written straight back. A bar already at the value stays silent.
    if (commands_.ReadLedT()) {
      log_.Append("LED_T1...5 = " +
                  JoinLevels(commands_.TempLedLevels.data(), commands_.TempLedLevels.size()));
      if (chosen) TrackBarLedsTCurrent->setValue(commands_.TempLedLevels[n - 1]);
    }
    if (!chosen) return;
    std::uint8_t value = 0;
    if (commands_.ReadEeprom(eeprom::TempLedDefault(n), value)) {
      log_.Append("EE_INT_LED_T" + std::to_string(n) + " = " + std::to_string(value));
      TrackBarLedsTDefault->setValue(value);
    }
    return;
  }

  if (sender == TrackBarLedsTCurrent) {
    // With no LED chosen there is no level to change: the bar moves, nothing is stored or sent.
    if (!chosen) return;
    commands_.TempLedLevels[n - 1] = static_cast<std::uint8_t>(TrackBarLedsTCurrent->value());
    static_cast<void>(commands_.WriteLedT());  // a failure has logged its own line
    return;
  }

  if (sender == TrackBarLedsTDefault) {
    if (!chosen) return;
    static_cast<void>(commands_.WriteEeprom(
        eeprom::TempLedDefault(n), static_cast<std::uint8_t>(TrackBarLedsTDefault->value())));
  }
}

void TMain::ComboBox_LedsD(QObject*) {
  if (!Attached()) return;
  // All three positions are read whichever is chosen; failures have logged their own lines and
  // the row shows what the reads left in it.
  for (int p = 1; p <= kDigitPositionCount; ++p) static_cast<void>(commands_.ReadDigit(p));
  const int p = ComboBoxLedsD->currentIndex() + 1;
  const bool chosen = p >= 1 && p <= kDigitPositionCount;
  if (!chosen) return;
  const auto& row = commands_.DigitColumns[p - 1];
  log_.Append("LED_D" + std::to_string(p) + " = " + JoinLevels(row.data(), row.size()));
  // Showing the columns must not write them back: a column above 127 shows as 127 and would be
  // sent as such.
  for (int c = 0; c < kDigitColumnCount; ++c) ShowQuietly(ColumnBars[c], row[c]);
}

void TMain::TrackBar_LED_DP(QObject*) {
  if (!Attached()) return;
  const int p = ComboBoxLedsD->currentIndex() + 1;
  // With no position chosen there is no row to change: the bar moves, nothing is stored or sent.
  if (p < 1 || p > kDigitPositionCount) return;
  for (int c = 0; c < kDigitColumnCount; ++c) {
    commands_.DigitColumns[p - 1][c] = static_cast<std::uint8_t>(ColumnBars[c]->value());
  }
  for (int q = 1; q <= kDigitPositionCount; ++q) static_cast<void>(commands_.WriteDigit(q));
}

void TMain::TrackBarRGBCurrent(QObject*) {
  if (!Attached()) return;
  // Every change rewrites all five groups, whichever bar moved; no coalescing.
  for (int i = 0; i < kRgbLedCount; ++i) {
    commands_.RgbLevels[i] = static_cast<std::uint8_t>(RgbCurrentBars[i]->value());
  }
  for (int g = 1; g <= kRgbGroupCount; ++g) static_cast<void>(commands_.WriteRgb(g));
}

void TMain::RGB_WR(QObject* sender) {
  if (!Attached()) return;
  if (sender == ButtonSettingsRGBRead) {
    for (int g = 1; g <= kRgbGroupCount; ++g) static_cast<void>(commands_.ReadRgb(g));
    for (int g = 1; g <= kRgbGroupCount; ++g) {
      const std::uint8_t* group = commands_.RgbLevels.data() + kRgbLedsPerGroup * (g - 1);
      log_.Append("RGB" + std::to_string(g) + " = " + JoinLevels(group, kRgbLedsPerGroup));
    }
    // Showing the levels read must not send them back.
    for (int i = 0; i < kRgbLedCount; ++i) ShowQuietly(RgbCurrentBars[i], commands_.RgbLevels[i]);
    // One value holder serves all fifteen reads, so a read that gets no reply at all shows the
    // value before it. Before the first read it holds the first bar's own position: a first read
    // without any reply leaves that bar where it stands rather than inventing a level.
    auto value = static_cast<std::uint8_t>(RgbDefaultBars[0]->value());
    for (int n = 1; n <= kRgbLedCount; ++n) {
      static_cast<void>(commands_.ReadEeprom(eeprom::RgbDefault(n), value));
      RgbDefaultBars[n - 1]->setValue(value);
    }
    return;
  }
  if (sender == ButtonSettingsRGBWrite) {
    for (int n = 1; n <= kRgbLedCount; ++n) {
      static_cast<void>(commands_.WriteEeprom(
          eeprom::RgbDefault(n), static_cast<std::uint8_t>(RgbDefaultBars[n - 1]->value())));
    }
  }
}

void TMain::Settings(QObject* sender) {
  if (!Attached()) return;
  if (sender == ButtonSettingsRead) {
    std::uint8_t value = 0;
    if (commands_.ReadEeprom(eeprom::kNotUsbDelay, value)) {
      TrackBarSettingsAutoDelay->setValue(value);
      log_.Append("Чтение EE_INT_NOT_USB_DELAY = " + std::to_string(value));
    }
    // The line tells the stored value even where the bar cannot show it (0 shows as 1).
    if (commands_.ReadEeprom(eeprom::kTempDelay, value)) {
      TrackBarSettingsTempDelay->setValue(value);
      log_.Append("Чтение EE_INT_TEMP_DELAY = " + std::to_string(value));
    }
    return;
  }
  if (sender == ButtonSettingsWrite) {
    const auto auto_delay = static_cast<std::uint8_t>(TrackBarSettingsAutoDelay->value());
    if (commands_.WriteEeprom(eeprom::kNotUsbDelay, auto_delay)) {
      log_.Append("Запись EE_INT_NOT_USB_DELAY = " + std::to_string(auto_delay) + " - Ok");
    }
    const auto temp_delay = static_cast<std::uint8_t>(TrackBarSettingsTempDelay->value());
    if (commands_.WriteEeprom(eeprom::kTempDelay, temp_delay)) {
      log_.Append("Запись EE_INT_TEMP_DELAY = " + std::to_string(temp_delay) + " - Ok");
    }
  }
}

void TMain::SaveSettingsFile(const QString& file_name) {
  const SaveResult result = configurator::SaveSettingsFile(commands_, Attached(), file_name);
  // The old file is whole and nothing was logged; only the user hears of it. A save stopped by a
  // failed read has said so in the log, which is where the read failures are too.
  if (result.status == SaveStatus::kFailed) options_.dialogs->ShowSaveError(this, result.error);
}

bool TMain::LoadSettingsFile(const QString& file_name) {
  return configurator::LoadSettingsFile(commands_, Attached(), file_name);
}

std::optional<QString> TMain::AskFileName(QFileDialog& dialog, QString& last_name) {
  dialog.selectFile(last_name);
  std::optional<QString> chosen = options_.dialogs->RunFileDialog(dialog);
  if (chosen) last_name = *chosen;
  return chosen;
}

void TMain::ButtonFile(QObject* sender) {
  if (sender == ButtonSaveFile) {
    // The dialog opens also without a device; the save then drops the name without a word.
    if (const std::optional<QString> name = AskFileName(SaveFileDialog(), save_file_name_)) {
      SaveSettingsFile(*name);
    }
    return;
  }
  if (sender == ButtonLoadFile) {
    const std::optional<QString> name = AskFileName(OpenFileDialog(), open_file_name_);
    if (!name) return;
    static_cast<void>(LoadSettingsFile(*name));  // its lines tell the outcome
    // The panels show the device as it now is, whatever became of the load; each of these does
    // nothing without a device.
    ComboBox_Leds(ComboBoxLedsT);
    ComboBox_LedsD(ComboBoxLedsD);
    RGB_WR(ButtonSettingsRGBRead);
    Settings(ButtonSettingsRead);
  }
}

void TMain::Timer_LoadFile() { batch_.LoadFile(); }

void TMain::Timer_Exit() { batch_.Exit(); }

void TMain::Timer_TimeLimit() { batch_.TimeLimit(); }

}  // namespace kv318::configurator
