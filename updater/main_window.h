#pragma once

#include <QAction>
#include <QByteArray>
#include <QFileDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/backends.h"
#include "link/clock.h"
#include "link/device_link.h"
#include "updater/bootloader_attachment.h"
#include "updater/bootloader_commands.h"
#include "updater/firmware_image.h"
#include "updater/flasher.h"
#include "updater/gradient_progress_bar.h"
#include "updater/support_site.h"
#include "updater/updater_dialogs.h"
#include "widgets/memo_log.h"

namespace kv318::updater {

// What the window is built from. main() passes the real pieces; tests pass fakes.
struct TMainSetup {
  std::unique_ptr<HidDeviceController> controller;  // taken over by the window
  Clock* clock = nullptr;                           // must outlive the window
  QStringList arguments;                            // the command line after the program name
  // The same arguments as the system gave them, byte for byte; none when they did not come from
  // a command line. A firmware file name that is no UTF-8 has lost bytes in `arguments`, and is
  // opened by these instead.
  std::vector<QByteArray> raw_arguments;
  std::unique_ptr<UpdaterDialogs> dialogs;  // none: the real dialogs
  std::string expected_vendor = ExpectedVendorName();
  std::string support_site = SupportSiteAddress();
  bool echo_log = true;  // log lines also go to standard output
  // Ends the program's event loop (File > Exit); tests record it instead.
  std::function<void()> quit_application;
};

// The updater's window, KV318BOOT (V2): a log pane, a progress bar, the File and Controller
// menus and the keep-alive timer, bound to the bootloader command set, the firmware image and
// the flash engine.
class TMain final : public QMainWindow {
  Q_OBJECT

 public:
  static constexpr int kVersion = 2;
  static constexpr int kClientWidth = 462;
  static constexpr int kClientHeight = 201;
  static constexpr int kProgressBarHeight = 16;
  static constexpr int kKeepAliveIntervalMs = 10000;

  explicit TMain(TMainSetup setup, QWidget* parent = nullptr);
  ~TMain() override;

  // Handlers, named after their bindings.
  void FormCreate();
  void USB_CONNECT(kv318::HidDevicePtr HidDev);
  void USB_DISCONNECT(kv318::HidDevicePtr HidDev);
  void TimerNoSleepTimer();
  // The keep-alive timer's tick: the keep-alive goes once kKeepAliveIntervalMs have passed
  // without any transaction (by the window's clock); otherwise the timer is set for the rest.
  void TimerNoSleepDue();
  void MainMenu_CPU(QObject* Sender);
  void MainMenu_File(QObject* Sender);
  void MainMenuCPU_UpDate();

  // State, for the window's own tests.
  bool Attached() const { return attachment_.Attached(); }
  HidDevicePtr AttachedDevice() const { return link_.AttachedDevice; }
  // The outcome of the last erase, blank check, programming or verification.
  bool OperationOk() const { return operation_ok_; }
  const FirmwareImage& Image() const { return image_; }
  QString CurrentFileName() const { return open_file_name_; }
  QStringList LogLines() const { return memo_log_.Lines(); }
  bool ControllerMenuEnabled() const { return MainMenuCPU->menuAction()->isEnabled(); }
  bool FileMenuEnabled() const { return MainMenuFile->menuAction()->isEnabled(); }

  // Members, in the order of the form.
  GradientProgressBar* ProgressBar = nullptr;
  QPlainTextEdit* Memo;  // made first: the log is built on it
  QMenuBar* MainMenu = nullptr;
  QMenu* MainMenuCPU = nullptr;
  QTimer* TimerNoSleep = nullptr;
  QAction* MainMenuCPUErasePage = nullptr;
  QAction* MainMenuCPUEraseAll = nullptr;
  QAction* MainMenuCPUTestErasePage = nullptr;
  QAction* MainMenuCPUTestEraseAll = nullptr;
  QAction* MainMenuCPURunApp = nullptr;
  QMenu* MainMenuFile = nullptr;
  QAction* MainMenuFileOpen = nullptr;
  QAction* MainMenuFileExit = nullptr;
  // Made on first use: building a file dialog (its file-system model and icons) costs as much
  // as the rest of the start-up.
  QFileDialog* OpenFile = nullptr;
  QFileDialog& OpenFileDialog();
  QAction* MainMenuCPUWrite = nullptr;
  QAction* MainMenuCPUTestWrite = nullptr;
  QAction* MainMenuCPUReboot = nullptr;
  QAction* MainMenuCPUUpDate = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  class Progress;

  void BuildForm();
  // The Controller menu's common frame around every operation: the image items brought up to
  // date, both menus off while it runs, then the Controller menu as the attachment stands.
  void RefreshImageItems();
  void SetMenusEnabled(bool file_menu, bool controller_menu);
  void RunOperation(FlashStep step);
  // One rule for whatever comes while the link is busy (a transaction in one of its pumped waits,
  // an operation, an arrival's identification, the exit wait): it waits until the link is idle.
  // Arrivals then identify their device; menu commands then run if their item is still enabled,
  // in the order they came. Nothing runs inside another's exchanges: both share the report
  // buffers. (While the update's retry question waits, the link is idle and the window usable.)
  bool Busy() const;
  void SchedulePending();
  void HandlePending();
  // True when `command`, chosen through `item`, has to wait; it is then kept for later.
  bool DeferWhileBusy(QAction* item, std::function<void()> command);
  // The item and its menu are enabled: the command could be chosen now.
  bool Usable(const QAction* item) const;

  // Taken over when the window is made; let go first when it goes, before the members its
  // events would reach.
  std::unique_ptr<HidDeviceController> controller_;
  Clock& clock_;
  QStringList arguments_;
  std::vector<QByteArray> raw_arguments_;
  std::unique_ptr<UpdaterDialogs> dialogs_;
  std::function<void()> quit_application_;
  std::string support_site_;
  QString open_file_name_ = QStringLiteral("KV318");

  widgets::MemoLog memo_log_;
  FirmwareImage image_;
  DeviceLink link_;
  BootloaderCommands commands_;
  Attachment attachment_;
  Flasher flash_;
  std::unique_ptr<Progress> progress_;
  const bool exit_after_update_;

  struct PendingCommand {
    QAction* item;
    std::function<void()> run;
  };

  // An operation is between its start and its return to idle, or the program waits to end after
  // a successful update.
  bool flash_running_ = false;
  // The update waits for the answer to its retry question.
  bool asking_retry_ = false;
  bool operation_ok_ = false;
  bool in_arrival_ = false;
  bool exiting_ = false;  // File > Exit has begun: the program ends
  bool pending_scheduled_ = false;
  // When the last transaction ended, by clock_.Elapsed(): the keep-alive's quiet spell starts
  // there. Stamped after every transaction instead of restarting the timer, which cost as much as
  // a transaction with the in-process device.
  std::chrono::milliseconds last_exchange_{0};
  std::deque<HidDevicePtr> pending_arrivals_;
  std::deque<PendingCommand> pending_commands_;
};

inline constexpr const char* kExitLine = "Выход...";
inline constexpr const char* kExitWord = "EXIT";
inline constexpr std::uint32_t kExitWaitMs = 2000;
inline constexpr const char* kOpenDialogFilter =
    "Файл прошивки *.bin (*.bin);;Файл оригинальной прошивки *.cbin (*.cbin);;Все файлы (*)";
inline constexpr const char* kOpenDialogCbinFilter = "Файл оригинальной прошивки *.cbin (*.cbin)";

}  // namespace kv318::updater
