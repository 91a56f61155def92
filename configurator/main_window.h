#pragma once

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "configurator/batch_load.h"
#include "configurator/command_set.h"
#include "link/attachment.h"
#include "link/backends.h"
#include "link/clock.h"
#include "link/device_link.h"
#include "widgets/memo_log.h"

class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace kv318::configurator {

// What the settings-file buttons ask of the user, behind one seam so that tests give the answers
// and see the questions.
class ConfiguratorDialogs {
 public:
  virtual ~ConfiguratorDialogs() = default;
  // Runs a file dialog as the window has set it up; the chosen full path, or none when the user
  // cancelled.
  virtual std::optional<QString> RunFileDialog(QFileDialog& dialog) = 0;
  // Tells the user that a settings file could not be written (`text` says which and why).
  virtual void ShowSaveError(QWidget* parent, const QString& text) = 0;
};

// The real ones: the dialog run modally, the error in a critical message box.
class QtConfiguratorDialogs final : public ConfiguratorDialogs {
 public:
  std::optional<QString> RunFileDialog(QFileDialog& dialog) override;
  void ShowSaveError(QWidget* parent, const QString& text) override;
};

// Both file dialogs: settings files first, then any file.
inline constexpr const char* kSettingsFileFilter = "Файл настроек *.ini (*.ini);;Все файлы (*)";
inline constexpr const char* kSettingsFileName = "KV318.ini";
// Followed by the device's unique number in unsigned decimal.
inline constexpr const char* kUniqueNumberPrefix = "Уникальный номер устройства : ";
// The extension a name typed without one gets: "1", as the program has always had it, so
// "mine" becomes "mine.1" (the filter does not add ".ini").
inline constexpr const char* kSettingsFileDefaultSuffix = "1";

// The configurator's one window. It binds the controls to the command set: the handlers below
// carry the names of their bindings and do the work; the device protocol lives in
// ConfiguratorCommands, the link in DeviceLink.
//
// Controls are public members named as the program has always named them (objectName is the same
// name), so that the settings-file code and tests reach them the way the handlers do.
class TMain final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int ProgramVersion = 1;

  // Log colours: yellow while no device is attached, aqua while one is.
  static inline const QColor kColourNotAttached{0xFF, 0xFF, 0x00};  // clYellow
  static inline const QColor kColourAttached{0x00, 0xFF, 0xFF};     // clAqua
  static inline const QColor kBackground{0xC0, 0xDC, 0xC0};         // clMoneyGreen

  struct Options {
    // The USB manufacturer string a device must report, compared exactly.
    std::string vendor_name = ExpectedVendorName();
    // Every log line also to standard output.
    bool echo_log = true;
    // The file dialogs and the error box; none: the real ones.
    std::shared_ptr<ConfiguratorDialogs> dialogs;
    // The command-line arguments as the system gave them, byte for byte, beside their text in
    // `arguments`; none when the arguments did not come from a command line. A file name that is
    // no UTF-8 has lost bytes in its text, and is opened by these instead.
    std::vector<QByteArray> raw_arguments;
  };

  // The batch mode's time limit from its start, load and wait before closing included. A load
  // takes about a second; one still running after this waits on a device or a server that will
  // not finish it, and a script waiting for the program must not wait forever.
  static constexpr int kBatchTimeLimitMs = 30000;

  // The batch mode's outer window height, in pixels.
  static constexpr int kBatchWindowHeight = 200;

  // The window owns its controller. `clock` takes the plain pause of the EEPROM write; it must
  // outlive the window. `arguments` are the command-line arguments without the program name.
  TMain(std::unique_ptr<HidDeviceController> controller, Clock& clock, QStringList arguments,
        Options options, QWidget* parent = nullptr);
  TMain(std::unique_ptr<HidDeviceController> controller, Clock& clock, QStringList arguments)
      : TMain(std::move(controller), clock, std::move(arguments), Options{}) {}
  ~TMain() override;

  // State.
  bool Attached() const { return attachment_.Attached(); }
  DeviceLink& Link() { return link_; }
  ConfiguratorCommands& Commands() { return commands_; }
  widgets::MemoLog& Log() { return log_; }
  QColor LogColour() const;
  // Started with exactly one argument: the unattended load of that settings file.
  bool BatchMode() const { return batch_.Active(); }
  // What the program returns. Interactive: 0. Batch mode: 0 only once the load has read the file
  // and every device operation of it succeeded; 1 until then, and for a missing device, a missing
  // or unreadable file, any failed operation, or a batch mode its time limit stopped.
  int ExitStatus() const { return batch_.ExitStatus(); }

  // Controls. Arrays hold numbered controls in order: RgbCurrentBars[n-1] is
  // TrackBarRGBCurrent<n>, ColumnBars[c] is TrackBarLED_DP<c>.
  QPlainTextEdit* Memo = nullptr;
  QPushButton* BottonInfo = nullptr;
  QPushButton* BottonReBoot = nullptr;
  QPushButton* ButtonLoadFile = nullptr;
  QPushButton* ButtonSaveFile = nullptr;

  QGroupBox* GroupBoxLeds = nullptr;
  QComboBox* ComboBoxLedsT = nullptr;
  QLabel* LabelLedsTCurrent = nullptr;
  QSlider* TrackBarLedsTCurrent = nullptr;
  QLabel* LabelLedsTDefault = nullptr;
  QSlider* TrackBarLedsTDefault = nullptr;

  QGroupBox* GroupBoxDisplay = nullptr;
  QComboBox* ComboBoxLedsD = nullptr;
  std::array<QSlider*, kDigitColumnCount> ColumnBars{};

  QGroupBox* GroupBoxRGB = nullptr;
  QLabel* LabelLedsRGBCurrent = nullptr;
  QLabel* LabelLedsRGBDefault = nullptr;
  std::array<QSlider*, kRgbLedCount> RgbCurrentBars{};
  std::array<QSlider*, kRgbLedCount> RgbDefaultBars{};
  QPushButton* ButtonSettingsRGBRead = nullptr;
  QPushButton* ButtonSettingsRGBWrite = nullptr;

  QGroupBox* GroupBoxSettings = nullptr;
  QLabel* LabelSettingsAutoDelay = nullptr;
  QLabel* LabelSettingsTempDelay = nullptr;
  QSlider* TrackBarSettingsAutoDelay = nullptr;
  QSlider* TrackBarSettingsTempDelay = nullptr;
  QPushButton* ButtonSettingsRead = nullptr;
  QPushButton* ButtonSettingsWrite = nullptr;

  QTimer* TimerLoadFile = nullptr;
  QTimer* TimerExit = nullptr;
  QTimer* TimerTimeLimit = nullptr;
  // They keep the last name chosen in them and offer it again. Made on first use: building a
  // file dialog (its file-system model and icons) would double the window's start-up time.
  QFileDialog* OpenDialog = nullptr;
  QFileDialog* SaveDialog = nullptr;
  QFileDialog& OpenFileDialog();
  QFileDialog& SaveFileDialog();

  // Reads the device's 57 settings into the named file and logs "Сохранен файл " and the name;
  // does nothing without a device. A file that cannot be written is left as it was and the user
  // is told why; nothing is logged then. When a device read fails nothing is written either, and
  // the log, not a dialog, says which reads failed.
  void SaveSettingsFile(const QString& file_name);
  // Loads the named settings file into the device, logging as it goes (no dialog, no control).
  // True only when the file was read and every device operation succeeded.
  bool LoadSettingsFile(const QString& file_name);

 public slots:
  // Window created: caption, then, with exactly one command-line argument, the batch mode.
  void FormCreate();
  // A HID device arrived: identify it and attach it when it is a KV318 running its application.
  void USB_CONNECT(kv318::HidDevicePtr device);
  // A HID device went away: detach when it is ours.
  void USB_DISCONNECT(kv318::HidDevicePtr device);
  // Info button: program version and the device's identity; works in every state.
  void Infarmation();
  // Restart button: the device restarts towards its bootloader.
  void Botton_ReBoot();

  // Temperature-LED panel: the LED combo box and both of its bars.
  void ComboBox_Leds(QObject* sender);
  // Display panel: the position combo box (the sender is not looked at).
  void ComboBox_LedsD(QObject* sender);
  // Display panel: any of the five column bars (the sender is not looked at).
  void TrackBar_LED_DP(QObject* sender);

  // External-LED panel: any of the fifteen current-level bars.
  void TrackBarRGBCurrent(QObject* sender);
  // External-LED panel: the Read and Write buttons of the defaults.
  void RGB_WR(QObject* sender);
  // Additional-settings panel: its Read and Write buttons.
  void Settings(QObject* sender);

  // The Load and Save buttons: a file dialog, then the load (followed by a refresh of the four
  // panels from the device) or the save.
  void ButtonFile(QObject* sender);
  // The batch mode: the load of the file named on the command line, once; then, 2 s later, the
  // window closes.
  void Timer_LoadFile();
  void Timer_Exit();
  // The batch mode's time limit ran out: the run has failed (exit status 1), which standard error
  // says, and the window closes, whatever the load was doing.
  void Timer_TimeLimit();

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void BuildControls();
  // The batch mode reaches the controls, the link, the attachment and the command line.
  friend class BatchLoad;

  // Runs one of the file dialogs offering its last name; remembers a confirmed one.
  std::optional<QString> AskFileName(QFileDialog& dialog, QString& last_name);
  void SetLogColour(const QColor& colour);

  // Taken over when the window is made; let go first when it goes, before the members its
  // events would reach.
  std::unique_ptr<HidDeviceController> controller_;
  Clock& clock_;
  QStringList arguments_;
  Options options_;
  QString open_file_name_ = QString::fromUtf8(kSettingsFileName);
  QString save_file_name_ = QString::fromUtf8(kSettingsFileName);

  widgets::MemoLog log_;
  DeviceLink link_;
  ConfiguratorCommands commands_;
  Attachment attachment_;
  BatchLoad batch_{*this};
};

}  // namespace kv318::configurator
