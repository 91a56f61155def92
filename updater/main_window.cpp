#include "updater/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>

#include "link/file_name.h"
#include "link/program_directory.h"
#include "updater/firmware_package.h"

namespace kv318::updater {

namespace {

// The Controller menu's operation items, in menu order below the update item.
struct ControllerAction {
  QAction* TMain::*member;
  const char* caption;
  FlashStep step;
};
constexpr ControllerAction kControllerActions[] = {
    {&TMain::MainMenuCPUErasePage, "Стирание постраничное", FlashStep::kErasePages},
    {&TMain::MainMenuCPUEraseAll, "Стирание целиком", FlashStep::kEraseAll},
    {&TMain::MainMenuCPUTestErasePage, "Проверка стирания постраничная",
     FlashStep::kBlankCheckPages},
    {&TMain::MainMenuCPUTestEraseAll, "Проверка стирания целиком", FlashStep::kBlankCheckAll},
    {&TMain::MainMenuCPUWrite, "Программирование", FlashStep::kProgram},
    {&TMain::MainMenuCPUTestWrite, "Проверка программирования", FlashStep::kVerify},
    {&TMain::MainMenuCPURunApp, "Запуск приложения", FlashStep::kStartApplication},
    {&TMain::MainMenuCPUReboot, "Перезагрузка", FlashStep::kRestart},
};

}  // namespace

// The flash engine's progress shown in the window, and the update's retry question.
class TMain::Progress final : public FlashProgress, public RetryPolicy {
 public:
  explicit Progress(TMain& window) : w_(window) {}

  void Began(FlashStep) override {
    w_.RefreshImageItems();
    w_.SetMenusEnabled(false, false);
    w_.flash_running_ = true;
  }
  void BarShown() override { w_.ProgressBar->setVisible(true); }
  void BarAt(int position) override { w_.ProgressBar->setPosition(position); }
  // The bar's move (setPosition asks for a paint) is painted by the event loop inside the pumped
  // waits of the commands that follow, where it costs no time while the wait has room for it. A
  // mark posted after every page tells whether the event loop ran during the next one; when it
  // did not (a page loop without pumped waits, like the page-wise blank check), the bar is
  // painted here, at once, so that it still shows every page. Only a changed log is worth a
  // repaint (painting the log pane costs more than a page's exchanges).
  void PageDone(bool with_log) override {
    if (!loop_ran_) w_.ProgressBar->repaintIfChanged();
    loop_ran_ = false;
    if (!mark_posted_) {
      mark_posted_ = true;
      QMetaObject::invokeMethod(
          &w_,
          [this] {
            mark_posted_ = false;
            loop_ran_ = true;
          },
          Qt::QueuedConnection);
    }
    if (!with_log || painted_log_revision_ == w_.memo_log_.revision()) return;
    painted_log_revision_ = w_.memo_log_.revision();
    w_.Memo->viewport()->repaint();
  }
  void BarHidden() override {
    w_.ProgressBar->setVisible(false);
    w_.ProgressBar->setPosition(0);
  }
  void Finished() override { w_.dialogs_->Beep(); }
  void Returned(const FlashResult& result) override {
    if (result.step != FlashStep::kStartApplication && result.step != FlashStep::kRestart) {
      w_.operation_ok_ = result.ok;
    }
    w_.flash_running_ = false;
    w_.SetMenusEnabled(true, w_.Attached());
    w_.SchedulePending();
  }

  // The window stays usable while the question waits.
  bool Again(const FlashResult&) override {
    w_.asking_retry_ = true;
    const bool again = w_.dialogs_->AskRetry();
    w_.asking_retry_ = false;
    return again;
  }

 private:
  TMain& w_;
  std::uint64_t painted_log_revision_ = ~std::uint64_t{0};
  // The event loop has delivered the mark posted after a page since the last page; a mark is on
  // its way.
  bool loop_ran_ = false;
  bool mark_posted_ = false;
};

TMain::TMain(TMainSetup setup, QWidget* parent)
    : QMainWindow(parent),
      Memo(new QPlainTextEdit),
      controller_(std::move(setup.controller)),
      clock_(*setup.clock),
      arguments_(std::move(setup.arguments)),
      raw_arguments_(std::move(setup.raw_arguments)),
      dialogs_(setup.dialogs ? std::move(setup.dialogs) : std::make_unique<QtUpdaterDialogs>()),
      quit_application_(setup.quit_application ? std::move(setup.quit_application)
                                               : [] { QCoreApplication::exit(0); }),
      support_site_(setup.support_site),
      memo_log_(Memo, setup.echo_log),
      link_(clock_, memo_log_),
      commands_(link_),
      attachment_(link_, BootloaderAttachmentRule(
                             link_, commands_,
                             {setup.expected_vendor, setup.support_site,
                              !arguments_.isEmpty() &&
                                  arguments_.first() == QLatin1String(kRunApplicationWord)})),
      flash_(commands_, image_, memo_log_, clock_),
      progress_(std::make_unique<Progress>(*this)),
      exit_after_update_(arguments_.size() >= 2 && arguments_.at(1) == QLatin1String(kExitWord)) {
  BuildForm();

  if (controller_) {
    connect(controller_.get(), &HidDeviceController::Arrival, this,
            [this](kv318::HidDevicePtr device) { USB_CONNECT(std::move(device)); });
    connect(controller_.get(), &HidDeviceController::Removal, this,
            [this](kv318::HidDevicePtr device) { USB_DISCONNECT(std::move(device)); });
  }

  // Every transaction restarts the keep-alive's quiet spell when it ends, so the keep-alive only
  // reaches the bootloader after 10 s without any other request (TimerNoSleepDue).
  last_exchange_ = clock_.Elapsed();
  link_.AfterTransaction = [this] {
    last_exchange_ = clock_.Elapsed();
    if (!Busy()) SchedulePending();
  };
  // Every arrival looked at and every removal of the attached device leaves the Controller menu
  // as the attachment stands.
  attachment_.changed = [this](AttachmentEvent) {
    MainMenuCPU->menuAction()->setEnabled(Attached());
  };

  FormCreate();
}

TMain::~TMain() {
  dialogs_->DismissRetry();
  // The controller goes before the members its events would reach.
  if (controller_) {
    controller_->disconnect(this);
    controller_.reset();
  }
  link_.AttachedDevice.reset();
}

void TMain::BuildForm() {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("KV318BOOT"));
  QFont form_font(QStringLiteral("DejaVu Sans"));
  form_font.setPixelSize(11);
  setFont(form_font);

  MainMenu = menuBar();
  MainMenuFile = MainMenu->addMenu(QStringLiteral("Файл"));
  MainMenuFileOpen = MainMenuFile->addAction(QStringLiteral("Открыть"));
  MainMenuFileExit = MainMenuFile->addAction(QStringLiteral("Выход"));
  MainMenuCPU = MainMenu->addMenu(QStringLiteral("Контроллер"));
  MainMenuCPUUpDate = MainMenuCPU->addAction(QStringLiteral("*** ОБНОВИТЬ ***"));
  for (const ControllerAction& action : kControllerActions) {
    this->*action.member = MainMenuCPU->addAction(QString::fromUtf8(action.caption));
  }
  MainMenuCPU->menuAction()->setEnabled(false);

  for (QAction* item : {MainMenuFileOpen, MainMenuFileExit}) {
    connect(item, &QAction::triggered, this, [this, item] { MainMenu_File(item); });
  }
  connect(MainMenuCPUUpDate, &QAction::triggered, this, [this] { MainMenuCPU_UpDate(); });
  for (const ControllerAction& action : kControllerActions) {
    QAction* item = this->*action.member;
    connect(item, &QAction::triggered, this, [this, item] { MainMenu_CPU(item); });
  }
  // Opening the Controller menu is its own click: it brings the image items up to date.
  connect(MainMenuCPU, &QMenu::aboutToShow, this, [this] { MainMenu_CPU(MainMenuCPU); });

  auto* client = new QWidget(this);
  auto* layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  Memo->setParent(client);
  Memo->setReadOnly(true);
  Memo->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  QPalette memo_palette = Memo->palette();
  memo_palette.setColor(QPalette::Base, QColor(0xB9, 0xD1, 0xEA));  // gradient active caption
  memo_palette.setColor(QPalette::Text, Qt::blue);
  Memo->setPalette(memo_palette);
  QFont memo_font(QStringLiteral("DejaVu Sans"));
  memo_font.setPixelSize(13);
  memo_font.setBold(true);
  Memo->setFont(memo_font);
  layout->addWidget(Memo, 1);

  ProgressBar = new GradientProgressBar(client);
  ProgressBar->setFixedHeight(kProgressBarHeight);
  ProgressBar->setPosition(100);  // as designed; the start-up empties and hides it
  layout->addWidget(ProgressBar);

  client->setFixedSize(kClientWidth, kClientHeight);
  setCentralWidget(client);
  setFixedSize(kClientWidth, kClientHeight + MainMenu->sizeHint().height());

  TimerNoSleep = new QTimer(this);
  TimerNoSleep->setInterval(kKeepAliveIntervalMs);
  connect(TimerNoSleep, &QTimer::timeout, this, [this] { TimerNoSleepDue(); });
  TimerNoSleep->start();

  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect desktop = screen->availableGeometry();
    move(desktop.center() - QPoint(width() / 2, height() / 2));
  }
}

QFileDialog& TMain::OpenFileDialog() {
  if (OpenFile == nullptr) {
    OpenFile = new QFileDialog(this);
    OpenFile->setFileMode(QFileDialog::AnyFile);  // a typed name need not exist
    OpenFile->setAcceptMode(QFileDialog::AcceptOpen);
    OpenFile->setOption(QFileDialog::ReadOnly, true);
    OpenFile->setNameFilters(QString::fromUtf8(kOpenDialogFilter).split(QStringLiteral(";;")));
    OpenFile->selectNameFilter(QString::fromUtf8(kOpenDialogCbinFilter));
  }
  return *OpenFile;
}

void TMain::FormCreate() {
  // Attached starts false with the attachment itself.
  setWindowTitle(QStringLiteral("KV318BOOT (V%1)").arg(kVersion));
  image_.Clear();
  ProgressBar->setPosition(0);
  ProgressBar->hide();
  memo_log_.Clear();
  memo_log_.Append(kVisitSitePrefix + support_site_);

  // The start-up load: the first argument names a file in the program's directory.
  if (arguments_.isEmpty()) return;
  // By the name's own bytes when main gave them, and they belong to these arguments: its text
  // has lost the bytes that are no UTF-8.
  QString name = arguments_.first();
  const std::vector<QByteArray>& raw = raw_arguments_;
  if (raw.size() == static_cast<std::size_t>(arguments_.size()) &&
      QFile::decodeName(raw.front()) == arguments_.first()) {
    name = FileNameFromBytes(raw.front());
  }
  const QString path = PathInProgramDirectory(name);
  if (!IsRegularFile(path)) return;
  // The kind goes by the argument as typed, not by the joined path (a package says its own).
  LoadFirmwareOrPackage(image_, path, arguments_.first(), memo_log_);
  open_file_name_ = arguments_.first();
}

bool TMain::Busy() const { return link_.Busy() || flash_running_ || in_arrival_ || exiting_; }

void TMain::USB_CONNECT(kv318::HidDevicePtr HidDev) {
  if (Attached() || !HidDev) return;
  if (Busy()) {
    pending_arrivals_.push_back(std::move(HidDev));
    return;
  }
  in_arrival_ = true;
  attachment_.Arrive(HidDev);
  in_arrival_ = false;
  SchedulePending();
}

void TMain::USB_DISCONNECT(kv318::HidDevicePtr HidDev) {
  std::erase(pending_arrivals_, HidDev);
  attachment_.Remove(HidDev);
}

bool TMain::DeferWhileBusy(QAction* item, std::function<void()> command) {
  if (!Busy()) return false;
  pending_commands_.push_back({item, std::move(command)});
  return true;
}

bool TMain::Usable(const QAction* item) const {
  const QMenu* menu =
      item == MainMenuFileOpen || item == MainMenuFileExit ? MainMenuFile : MainMenuCPU;
  return item->isEnabled() && menu->menuAction()->isEnabled();
}

void TMain::SchedulePending() {
  if ((pending_arrivals_.empty() && pending_commands_.empty()) || pending_scheduled_) return;
  pending_scheduled_ = true;
  // From the event loop, never from inside the handler that has just ended.
  QMetaObject::invokeMethod(this, &TMain::HandlePending, Qt::QueuedConnection);
}

void TMain::HandlePending() {
  pending_scheduled_ = false;
  // While busy, the end of the busy spell schedules this again. An arrival taken from the queue
  // while a device is attached is dropped, as it would have been at once; so is a command whose
  // item has been disabled meanwhile (the device has gone, an image is missing, the program ends).
  while (!Busy() && !pending_arrivals_.empty()) {
    HidDevicePtr device = std::move(pending_arrivals_.front());
    pending_arrivals_.pop_front();
    USB_CONNECT(std::move(device));
  }
  while (!Busy() && !pending_commands_.empty()) {
    PendingCommand command = std::move(pending_commands_.front());
    pending_commands_.pop_front();
    if (Usable(command.item)) command.run();
  }
}

void TMain::TimerNoSleepDue() {
  const std::chrono::milliseconds interval{kKeepAliveIntervalMs};
  // Inside a transaction's wait the quiet spell has not begun: it starts when the transaction ends.
  const std::chrono::milliseconds quiet =
      link_.Busy() ? std::chrono::milliseconds{0} : clock_.Elapsed() - last_exchange_;
  if (quiet < interval) {
    TimerNoSleep->start(static_cast<int>((interval - quiet).count()));
    return;
  }
  TimerNoSleep->start(kKeepAliveIntervalMs);
  TimerNoSleepTimer();
}

void TMain::TimerNoSleepTimer() {
  if (!Attached()) return;
  // Never inside another transaction (TimerNoSleepDue already waits for the link to be idle).
  if (link_.Busy()) return;
  [[maybe_unused]] const TransactionResult answered = commands_.CheckErasePage(0);
}

void TMain::RefreshImageItems() {
  const bool loaded = image_.LoadedLength() > 0;
  MainMenuCPUWrite->setEnabled(loaded);
  MainMenuCPUTestWrite->setEnabled(loaded);
  MainMenuCPUUpDate->setEnabled(loaded);
}

void TMain::SetMenusEnabled(bool file_menu, bool controller_menu) {
  MainMenuFile->menuAction()->setEnabled(file_menu);
  MainMenuCPU->menuAction()->setEnabled(controller_menu);
}

void TMain::RunOperation(FlashStep step) {
  FlashResult ignored;  // the log and operation_ok_ have it
  switch (step) {
    case FlashStep::kErasePages:
      ignored = flash_.ErasePages(*progress_);
      break;
    case FlashStep::kEraseAll:
      ignored = flash_.EraseAll(*progress_);
      break;
    case FlashStep::kBlankCheckPages:
      ignored = flash_.BlankCheckPages(*progress_);
      break;
    case FlashStep::kBlankCheckAll:
      ignored = flash_.BlankCheckAll(*progress_);
      break;
    case FlashStep::kProgram:
      ignored = flash_.Program(*progress_);
      break;
    case FlashStep::kVerify:
      ignored = flash_.Verify(*progress_);
      break;
    case FlashStep::kStartApplication:
      flash_.StartApplication(*progress_);
      break;
    case FlashStep::kRestart:
      flash_.Restart(*progress_);
      break;
  }
}

void TMain::MainMenu_CPU(QObject* Sender) {
  // Opening the menu only brings its items up to date; an item waits for an idle link.
  auto* item = qobject_cast<QAction*>(Sender);
  if (item != nullptr && DeferWhileBusy(item, [this, item] { MainMenu_CPU(item); })) return;
  const ControllerAction* chosen = nullptr;
  for (const ControllerAction& action : kControllerActions) {
    if (Sender == this->*action.member) chosen = &action;
  }
  // The menus are off while an operation runs; this only keeps a second operation from starting
  // inside the first one's waits by any other way.
  if (chosen == nullptr || flash_running_) {
    RefreshImageItems();
    return;
  }
  RunOperation(chosen->step);
}

void TMain::MainMenuCPU_UpDate() {
  if (DeferWhileBusy(MainMenuCPUUpDate, [this] { MainMenuCPU_UpDate(); })) return;
  if (asking_retry_) {
    dialogs_->RaiseRetry();
    return;
  }
  if (flash_running_) return;
  if (!flash_.Update(*progress_, *progress_, UpdateLines::kFramed)) return;
  flash_.StartApplication(*progress_);
  if (exit_after_update_) {
    // The program ends after this wait: nothing else starts meanwhile.
    flash_running_ = true;
    SetMenusEnabled(false, false);
    clock_.PumpWait(kBeforeExitWaitMs);
    flash_running_ = false;
    close();
  }
}

void TMain::MainMenu_File(QObject* Sender) {
  auto* item = qobject_cast<QAction*>(Sender);
  if (item != nullptr && DeferWhileBusy(item, [this, item] { MainMenu_File(item); })) return;
  if (Sender == MainMenuFileOpen) {
    QFileDialog& dialog = OpenFileDialog();
    dialog.setDirectory(QString::fromStdString(ProgramDirectory()));
    dialog.selectFile(open_file_name_);
    const std::optional<QString> chosen = dialogs_->RunOpenDialog(dialog);
    if (!chosen) return;
    open_file_name_ = *chosen;
    LoadFirmwareOrPackage(image_, *chosen, *chosen, memo_log_);
    return;
  }
  if (Sender == MainMenuFileExit) {
    // From here on the program ends: whatever is chosen during the wait never runs.
    exiting_ = true;
    memo_log_.Append(kExitLine);
    commands_.RunApplication();  // also without a device: its tries then fail silently
    dialogs_->Beep();
    clock_.PumpWait(kExitWaitMs);
    quit_application_();
    close();
  }
}

void TMain::closeEvent(QCloseEvent* event) {
  // A pending retry question must not outlive the window, nor keep the program running.
  dialogs_->DismissRetry();
  event->accept();
}

}  // namespace kv318::updater
