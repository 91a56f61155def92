// The settings-file buttons and the batch mode of the configurator window, against the virtual
// KV318 in the same process, with the dialogs answered by the test.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <deque>

#include "configurator/settings_file.h"
#include "sim/controller_group.h"
#include "tests/configurator/window_fixture.h"

namespace kv318::configurator {
namespace {

using testing::Choose;
using testing::DescribeRequest;
using testing::FakeClock;
using testing::Lines;
using testing::PumpUntil;
using Strings = std::vector<std::string>;

// What a file dialog looked like when the window ran it.
struct DialogSeen {
  QString name;
  QFileDialog::AcceptMode accept_mode;
  QFileDialog::FileMode file_mode;
  QStringList filters;
  QString selected_filter;
  QString default_suffix;
  bool confirms_overwrite;
  bool native;
  bool size_grip;
  QString offered;  // the file name it offered
};

// Answers the file dialogs from a queue: a name is typed into the dialog and confirmed, as a user
// does, or (none) the dialog is cancelled. Save errors are recorded.
class FakeDialogs final : public ConfiguratorDialogs {
 public:
  std::optional<QString> RunFileDialog(QFileDialog& dialog) override {
    const QStringList offered = dialog.selectedFiles();
    seen.push_back({dialog.objectName(), dialog.acceptMode(), dialog.fileMode(),
                    dialog.nameFilters(), dialog.selectedNameFilter(), dialog.defaultSuffix(),
                    !dialog.testOption(QFileDialog::DontConfirmOverwrite),
                    !dialog.testOption(QFileDialog::DontUseNativeDialog),
                    dialog.isSizeGripEnabled(), offered.isEmpty() ? QString() : offered.first()});
    EXPECT_FALSE(answers.empty()) << "a dialog nobody expected";
    if (answers.empty()) return std::nullopt;
    const std::optional<QString> answer = answers.front();
    answers.pop_front();
    if (!answer) return std::nullopt;
    // What the real dialog hands back once the typed name is confirmed.
    dialog.selectFile(*answer);
    return dialog.selectedFiles().value(0);
  }
  void ShowSaveError(QWidget*, const QString& text) override { errors.push_back(text); }

  std::deque<std::optional<QString>> answers;
  std::vector<DialogSeen> seen;
  QStringList errors;
};

std::string ReadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return "<unreadable>";
  return file.readAll().toStdString();
}

void WriteText(const QString& path, const std::string& text) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(text.data(), static_cast<qint64>(text.size())),
            static_cast<qint64>(text.size()));
}

// The window over the in-process virtual KV318, built with the command line a test gives.
class FileWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

  void Open(QStringList arguments = {}, bool plugged = true) {
    auto controller =
        std::make_unique<sim::InProcessController>(sim::VirtualKv318::Settings{}, plugged);
    controller->replug_delay_ms = 0;
    controller_ = controller.get();
    TMain::Options options = testing::QuietOptions();
    options.dialogs = dialogs_;
    window_ = std::make_unique<TMain>(std::move(controller), clock_, std::move(arguments),
                                      std::move(options));
    if (plugged) {
      ASSERT_TRUE(PumpUntil([this] { return window_->Attached(); }));
    }
    // Distinct values everywhere, so that a refresh shows where each one comes from.
    for (int i = 0; i < 5; ++i) board().temp_leds()[i] = static_cast<std::uint8_t>(10 + i);
    for (int i = 0; i < 15; ++i) board().rgb_leds()[i] = static_cast<std::uint8_t>(100 + i);
    board().digits() = {{{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}, {11, 12, 13, 14, 15}}};
    for (int cell = 4; cell <= 27; ++cell) board().eeprom()[cell] = static_cast<std::uint8_t>(cell);
    board().trace().clear();
    log_from_ = window_->Log().Lines().size();
  }

  sim::VirtualKv318& board() { return controller_->board(); }

  QString PathOf(const QString& name) const { return dir_.filePath(name); }

  // The lines logged since the window was set up (or since the test last moved the mark).
  Strings NewLines() const {
    const Strings all = Lines(*window_);
    return Strings(all.begin() + static_cast<std::ptrdiff_t>(log_from_), all.end());
  }

  Strings Requests() {
    Strings requests;
    for (const sim::TraceEntry& entry : board().trace()) {
      if (entry.set_feature) requests.push_back(DescribeRequest(entry.report));
    }
    return requests;
  }

  QTemporaryDir dir_;
  std::shared_ptr<FakeDialogs> dialogs_ = std::make_shared<FakeDialogs>();
  FakeClock clock_;
  sim::InProcessController* controller_ = nullptr;
  std::unique_ptr<TMain> window_;
  qsizetype log_from_ = 0;
};

// ---- the dialogs ----

TEST_F(FileWindowTest, BothDialogsAreSetUpAlikeAndCancellingSendsNothing) {
  Open();
  dialogs_->answers = {std::nullopt, std::nullopt};
  window_->ButtonSaveFile->click();
  window_->ButtonLoadFile->click();

  ASSERT_EQ(dialogs_->seen.size(), 2u);
  EXPECT_EQ(dialogs_->seen[0].name, QStringLiteral("SaveDialog"));
  EXPECT_EQ(dialogs_->seen[0].accept_mode, QFileDialog::AcceptSave);
  EXPECT_TRUE(dialogs_->seen[0].confirms_overwrite);
  EXPECT_EQ(dialogs_->seen[1].name, QStringLiteral("OpenDialog"));
  EXPECT_EQ(dialogs_->seen[1].accept_mode, QFileDialog::AcceptOpen);
  for (const DialogSeen& seen : dialogs_->seen) {
    SCOPED_TRACE(seen.name.toStdString());
    // A name typed in need not exist, for loading too.
    EXPECT_EQ(seen.file_mode, QFileDialog::AnyFile);
    EXPECT_EQ(seen.filters, (QStringList{QStringLiteral("Файл настроек *.ini (*.ini)"),
                                         QStringLiteral("Все файлы (*)")}));
    EXPECT_EQ(seen.selected_filter, QStringLiteral("Файл настроек *.ini (*.ini)"));
    EXPECT_EQ(seen.default_suffix, QStringLiteral("1"));
    EXPECT_FALSE(seen.native);
    EXPECT_TRUE(seen.size_grip);
    EXPECT_EQ(QFileInfo(seen.offered).fileName(), QStringLiteral("KV318.ini"));
  }
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(NewLines().empty());
  EXPECT_TRUE(dialogs_->errors.isEmpty());
}

TEST_F(FileWindowTest, EachDialogOffersItsLastNameAndANameWithoutExtensionGetsDotOne) {
  Open();
  const QString first = PathOf("first.ini");
  dialogs_->answers = {first, PathOf("plain"), std::nullopt, std::nullopt, std::nullopt};
  window_->ButtonSaveFile->click();
  window_->ButtonSaveFile->click();
  window_->ButtonSaveFile->click();  // cancelled: the name stays
  window_->ButtonSaveFile->click();
  window_->ButtonLoadFile->click();  // the open dialog keeps a name of its own

  ASSERT_EQ(dialogs_->seen.size(), 5u);
  EXPECT_EQ(dialogs_->seen[1].offered, first);
  EXPECT_EQ(dialogs_->seen[2].offered, PathOf("plain.1"));
  EXPECT_EQ(dialogs_->seen[3].offered, PathOf("plain.1"));
  EXPECT_EQ(QFileInfo(dialogs_->seen[4].offered).fileName(), QStringLiteral("KV318.ini"));
  EXPECT_TRUE(QFileInfo::exists(first));
  EXPECT_TRUE(QFileInfo::exists(PathOf("plain.1")));
  EXPECT_FALSE(QFileInfo::exists(PathOf("plain")));
  EXPECT_EQ(NewLines(), (Strings{"Сохранен файл " + first.toStdString(),
                                 "Сохранен файл " + PathOf("plain.1").toStdString()}));
}

// ---- saving ----

TEST_F(FileWindowTest, SaveWritesTheDeviceIntoTheChosenFile) {
  Open();
  const QString path = PathOf("KV318.ini");
  dialogs_->answers = {path};
  window_->ButtonSaveFile->click();

  EXPECT_EQ(NewLines(), Strings{"Сохранен файл " + path.toStdString()});
  const std::string text = ReadText(path);
  EXPECT_EQ(text.rfind("[LED_T]\nSTATE1=10\nSTATE2=11\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n[SYS]\nNOT_USB_DELAY=4\nTEMP_DELAY=27\n"), std::string::npos) << text;
  const Strings requests = Requests();
  ASSERT_EQ(requests.size(), 31u);
  EXPECT_EQ(requests.front(), "ReadLedT");
  EXPECT_EQ(requests.back(), "ReadEeprom 27");
  EXPECT_TRUE(dialogs_->errors.isEmpty());
}

TEST_F(FileWindowTest, SaveWithoutADeviceOpensTheDialogAndWritesNothing) {
  Open({}, /*plugged=*/false);
  const QString path = PathOf("KV318.ini");
  dialogs_->answers = {path};
  window_->ButtonSaveFile->click();
  EXPECT_EQ(dialogs_->seen.size(), 1u);
  EXPECT_FALSE(QFileInfo::exists(path));
  EXPECT_TRUE(NewLines().empty());
  EXPECT_TRUE(dialogs_->errors.isEmpty());
}

// A file that cannot be written: the user is told, the log says nothing, and whatever stood
// there before is as it was. (Both cases fail for root too.)
TEST_F(FileWindowTest, AFailedSaveShowsTheErrorAndLeavesTheOldFile) {
  Open();
  // An existing file too big to keep its other lines through a save.
  const QString huge = PathOf("huge.ini");
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_GT(file.write("; mine\n[LED_T]\nSTATE1=77\n"), 0);
    ASSERT_TRUE(file.resize(kMaxSettingsFileSize + 1));
  }
  // A folder that is a plain file.
  WriteText(PathOf("plain"), "not a folder");
  const QString beneath = PathOf("plain/KV318.ini");

  dialogs_->answers = {huge, beneath};
  window_->ButtonSaveFile->click();
  window_->ButtonSaveFile->click();

  ASSERT_EQ(dialogs_->errors.size(), 2);
  EXPECT_TRUE(dialogs_->errors[0].contains(huge)) << dialogs_->errors[0].toStdString();
  EXPECT_TRUE(dialogs_->errors[1].contains(beneath)) << dialogs_->errors[1].toStdString();
  EXPECT_TRUE(NewLines().empty());
  EXPECT_EQ(QFileInfo(huge).size(), kMaxSettingsFileSize + 1);
  EXPECT_EQ(ReadText(huge).substr(0, 25), "; mine\n[LED_T]\nSTATE1=77\n");
  EXPECT_EQ(ReadText(PathOf("plain")), "not a folder");
  EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files), (QStringList{"huge.ini", "plain"}));
}

// A save whose device reads fail writes nothing: the old file stays, the log says which reads
// failed, and no dialog opens (the log has said it all).
TEST_F(FileWindowTest, ASaveWithAFailedReadKeepsTheOldFileAndOpensNoDialog) {
  Open();
  const QString path = PathOf("KV318.ini");
  WriteText(path, "; mine\n[LED_T]\nSTATE1=7\n");
  board().faults().silent = 3;  // the three tries of the first read, ReadLedT
  dialogs_->answers = {path};
  window_->ButtonSaveFile->click();

  EXPECT_TRUE(dialogs_->errors.isEmpty());
  EXPECT_EQ(ReadText(path), "; mine\n[LED_T]\nSTATE1=7\n");
  EXPECT_EQ(NewLines(), (Strings{"Ошибка чтения LED_T", "Не сохранен файл " + path.toStdString() +
                                                            ": ошибка чтения LED_T"}));
  EXPECT_EQ(Requests().size(), 31u + 2u);
}

// ---- loading through the button ----

TEST_F(FileWindowTest, LoadSendsTheFileThenRefreshesTheFourPanels) {
  Open();
  Choose(window_->ComboBoxLedsT, 1);  // LED_T2
  Choose(window_->ComboBoxLedsD, 2);  // DIG_3
  board().trace().clear();
  log_from_ = window_->Log().Lines().size();
  const QString path = PathOf("mine.ini");
  WriteText(path,
            "[led_t]\r\nstate3=300\r\nDEFAULT2=0x1F\r\n[LED_D]\r\nSTATE35=200\r\n"
            "[LED_RGB]\r\nSTATE15=$FF\r\nDEFAULT1=7\r\n[SYS]\r\nTEMP_DELAY=0\r\n");
  dialogs_->answers = {path};
  window_->ButtonLoadFile->click();

  const Strings expected_requests = {
      // the load
      "ReadLedT", "WriteLedT 10,11,44,13,14", "WriteEeprom 6=31", "ReadDigit 1", "ReadDigit 2",
      "ReadDigit 3", "WriteDigit 1 1,2,3,4,5", "WriteDigit 2 6,7,8,9,10",
      "WriteDigit 3 11,12,13,14,200", "ReadRgb 1", "ReadRgb 2", "ReadRgb 3", "ReadRgb 4",
      "ReadRgb 5", "WriteRgb 1 100,101,102", "WriteRgb 2 103,104,105", "WriteRgb 3 106,107,108",
      "WriteRgb 4 109,110,111", "WriteRgb 5 112,113,255", "WriteEeprom 10=7", "WriteEeprom 27=0",
      // the temperature-LED panel: its current bar already shows LED_T2's 11 and stays silent;
      // its default bar moves to the 31 just read and writes it back
      "ReadLedT", "ReadEeprom 6", "WriteEeprom 6=31",
      // the display panel: reads only
      "ReadDigit 1", "ReadDigit 2", "ReadDigit 3",
      // the external-LED panel
      "ReadRgb 1", "ReadRgb 2", "ReadRgb 3", "ReadRgb 4", "ReadRgb 5", "ReadEeprom 10",
      "ReadEeprom 11", "ReadEeprom 12", "ReadEeprom 13", "ReadEeprom 14", "ReadEeprom 15",
      "ReadEeprom 16", "ReadEeprom 17", "ReadEeprom 18", "ReadEeprom 19", "ReadEeprom 20",
      "ReadEeprom 21", "ReadEeprom 22", "ReadEeprom 23", "ReadEeprom 24",
      // the settings panel
      "ReadEeprom 4", "ReadEeprom 27"};
  EXPECT_EQ(Requests(), expected_requests);
  EXPECT_EQ(NewLines(),
            (Strings{"Загружен файл " + path.toStdString(), "LED_T1...5 = 10 / 11 / 44 / 13 / 14",
                     "EE_INT_LED_T2 = 31", "LED_D3 = 11 / 12 / 13 / 14 / 200",
                     "RGB1 = 100 / 101 / 102", "RGB2 = 103 / 104 / 105", "RGB3 = 106 / 107 / 108",
                     "RGB4 = 109 / 110 / 111", "RGB5 = 112 / 113 / 255",
                     "Чтение EE_INT_NOT_USB_DELAY = 4", "Чтение EE_INT_TEMP_DELAY = 0"}));
  EXPECT_EQ(window_->TrackBarLedsTCurrent->value(), 11);
  EXPECT_EQ(window_->TrackBarLedsTDefault->value(), 31);
  EXPECT_EQ(window_->ColumnBars[4]->value(), 127);  // 200 shows as the bar's end
  EXPECT_EQ(window_->RgbCurrentBars[14]->value(), 255);
  EXPECT_EQ(window_->RgbDefaultBars[0]->value(), 7);
  EXPECT_EQ(window_->TrackBarSettingsTempDelay->value(), 1);  // 0 shows at the lowest end
  EXPECT_EQ(board().digits()[2][4], 200);
  EXPECT_EQ(board().eeprom()[27], 0);
}

TEST_F(FileWindowTest, LoadOfAMissingFileStillRefreshesThePanels) {
  Open();
  const QString path = PathOf("typed-in.ini");
  dialogs_->answers = {path};
  window_->ButtonLoadFile->click();

  const Strings lines = NewLines();
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Не найден файл " + path.toStdString());
  EXPECT_EQ(lines[1], "LED_T1...5 = 10 / 11 / 12 / 13 / 14");
  EXPECT_EQ(lines[2], "RGB1 = 100 / 101 / 102");
  EXPECT_EQ(lines[8], "Чтение EE_INT_TEMP_DELAY = 27");
  const Strings requests = Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front(), "ReadLedT");
  for (const std::string& request : requests)
    EXPECT_EQ(request.rfind("Write", 0), std::string::npos);
}

TEST_F(FileWindowTest, LoadWithoutADeviceSaysSoAndTheRefreshesDoNothing) {
  Open({}, /*plugged=*/false);
  const QString path = PathOf("mine.ini");
  WriteText(path, "[LED_T]\nSTATE1=1\n");
  dialogs_->answers = {path};
  window_->ButtonLoadFile->click();
  EXPECT_EQ(NewLines(), Strings{"Устройство не подключено!"});
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(window_->TrackBarSettingsAutoDelay->value(), 127);
}

// ---- the batch mode ----

TEST_F(FileWindowTest, OneArgumentLeavesOnlyTheLogInAMinimisedWindow200PixelsHigh) {
  Open({PathOf("batch.ini")}, /*plugged=*/false);
  EXPECT_TRUE(window_->BatchMode());
  EXPECT_TRUE(window_->windowState() & Qt::WindowMinimized);
  for (const char* name : {"GroupBoxLeds", "GroupBoxDisplay", "GroupBoxRGB", "GroupBoxSettings",
                           "BottonInfo", "BottonReBoot", "ButtonLoadFile", "ButtonSaveFile"}) {
    auto* control = window_->findChild<QWidget*>(QString::fromLatin1(name));
    ASSERT_NE(control, nullptr) << name;
    EXPECT_TRUE(control->isHidden()) << name;
  }
  EXPECT_FALSE(window_->Memo->isHidden());
  window_->show();
  ASSERT_TRUE(PumpUntil([this] { return window_->isVisible(); }));
  EXPECT_EQ(window_->frameGeometry().height(), TMain::kBatchWindowHeight);
  EXPECT_EQ(window_->width(), 542);
  EXPECT_EQ(window_->Memo->geometry(), window_->rect());
  EXPECT_TRUE(window_->TimerLoadFile->isActive());
  EXPECT_EQ(window_->TimerLoadFile->interval(), 250);
  EXPECT_FALSE(window_->TimerExit->isActive());
  EXPECT_EQ(window_->ExitStatus(), 1) << "nothing loaded yet";
}

TEST_F(FileWindowTest, NoneOrTwoArgumentsAreInteractive) {
  for (const QStringList& arguments :
       {QStringList{}, QStringList{PathOf("a.ini"), PathOf("b.ini")}}) {
    SCOPED_TRACE(arguments.join(' ').toStdString());
    Open(arguments, /*plugged=*/false);
    EXPECT_FALSE(window_->BatchMode());
    EXPECT_FALSE(window_->windowState() & Qt::WindowMinimized);
    EXPECT_FALSE(window_->GroupBoxRGB->isHidden());
    EXPECT_FALSE(window_->ButtonSaveFile->isHidden());
    EXPECT_EQ(window_->size(), QSize(542, 605));
    EXPECT_EQ(window_->Memo->geometry(), QRect(0, 451, 542, 154));
    EXPECT_FALSE(window_->TimerLoadFile->isActive());
    EXPECT_EQ(window_->ExitStatus(), 0);
  }
}

TEST_F(FileWindowTest, TheLoadTimerLoadsOnceAndStartsTheExitTimerWhichCloses) {
  const QString path = PathOf("batch.ini");
  WriteText(path, "[LED_T]\nSTATE1=99\n");
  Open({path});
  window_->show();

  window_->Timer_LoadFile();
  EXPECT_FALSE(window_->TimerLoadFile->isActive());
  EXPECT_TRUE(window_->TimerExit->isActive());
  EXPECT_EQ(window_->TimerExit->interval(), 2000);
  // The batch load alone: no panel is refreshed.
  EXPECT_EQ(NewLines(), Strings{"Загружен файл " + path.toStdString()});
  EXPECT_EQ(Requests().size(), 18u);
  EXPECT_EQ(board().temp_leds()[0], 99);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->ExitStatus(), 0);

  window_->Timer_Exit();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_FALSE(window_->TimerExit->isActive());
}

// The timers themselves drive the sequence (their intervals shortened: the order, not the time,
// is under test here).
TEST_F(FileWindowTest, TheBatchModeRunsOnItsTimersAndCloses) {
  const QString path = PathOf("batch.ini");
  WriteText(path, "[SYS]\nTEMP_DELAY=9\n");
  Open({path});
  window_->show();
  window_->TimerLoadFile->setInterval(1);
  window_->TimerExit->setInterval(1);
  ASSERT_TRUE(PumpUntil([this] { return !window_->isVisible(); }));
  EXPECT_EQ(NewLines(), Strings{"Загружен файл " + path.toStdString()});
  EXPECT_EQ(board().eeprom()[27], 9);
  EXPECT_EQ(window_->ExitStatus(), 0);
  // Once only.
  QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_EQ(NewLines().size(), 1u);
}

// However the load fares, the batch mode ends: when its time limit runs out, before the load or
// in the wait after it, the window closes, the run has failed and standard error says why.
TEST_F(FileWindowTest, TheTimeLimitEndsTheBatchModeAsFailed) {
  const QString path = PathOf("batch.ini");
  WriteText(path, "[SYS]\nTEMP_DELAY=9\n");
  for (const bool loaded_first : {false, true}) {
    SCOPED_TRACE(loaded_first ? "in the wait after the load" : "before the load");
    Open({path});
    window_->show();
    EXPECT_TRUE(window_->TimerTimeLimit->isActive());
    EXPECT_EQ(window_->TimerTimeLimit->interval(), TMain::kBatchTimeLimitMs);
    // The load's and the exit's timers would tick long after the limit.
    window_->TimerLoadFile->setInterval(3'600'000);
    window_->TimerExit->setInterval(3'600'000);
    if (loaded_first) {
      window_->TimerLoadFile->stop();
      window_->Timer_LoadFile();
      ASSERT_EQ(window_->ExitStatus(), 0);
    }
    const Strings before = NewLines();  // what the load logged, if it ran
    ::testing::internal::CaptureStderr();
    window_->TimerTimeLimit->start(1);
    const bool closed = PumpUntil([this] { return !window_->isVisible(); });
    const std::string error = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(closed);
    EXPECT_EQ(window_->ExitStatus(), 1);
    EXPECT_EQ(error.rfind("KV318: пакетная загрузка не закончилась за ", 0), 0u) << error;
    EXPECT_NE(error.find(" с и остановлена\n"), std::string::npos) << error;
    EXPECT_FALSE(window_->TimerLoadFile->isActive());
    EXPECT_FALSE(window_->TimerExit->isActive());
    EXPECT_EQ(NewLines(), before) << "the log, and standard output with it, say no more";
    EXPECT_EQ(board().eeprom()[27] == 9, loaded_first);
  }
}

// The limit running out inside the load, between its device calls (the EEPROM writes' pauses
// take the time): the load asks the device nothing more, and the run has failed whatever the
// load's end makes of it. Short of the limit the same load goes through.
TEST_F(FileWindowTest, TheTimeLimitStopsALoadThatIsStillRunning) {
  const QString path = PathOf("batch.ini");
  WriteText(path, "[LED_T]\nDEFAULT1=1\nDEFAULT2=2\nDEFAULT3=3\n[SYS]\nTEMP_DELAY=9\n");
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "the limit runs out after the second write" : "short of the limit");
    Open({path});
    window_->show();
    // Two 5 ms pauses from the limit, less 3 ms.
    if (stopped) clock_.now += static_cast<std::uint32_t>(TMain::kBatchTimeLimitMs - 7);
    window_->TimerLoadFile->stop();
    ::testing::internal::CaptureStderr();
    window_->Timer_LoadFile();
    const std::string error = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(error.empty(), !stopped) << error;
    EXPECT_EQ(board().eeprom()[eeprom::TempLedDefault(2)], 2);
    EXPECT_EQ(board().eeprom()[eeprom::TempLedDefault(3)] == 3, !stopped);
    EXPECT_EQ(board().eeprom()[eeprom::kTempDelay] == 9, !stopped);
    EXPECT_EQ(window_->ExitStatus(), stopped ? 1 : 0);
    EXPECT_EQ(window_->isVisible(), !stopped);
    EXPECT_EQ(window_->TimerExit->isActive(), !stopped);
  }
}

// The program's exit status: 0 only when the load read the file and every device operation of
// it succeeded.
TEST_F(FileWindowTest, ExitStatusOfTheBatchLoad) {
  const QString good = PathOf("good.ini");
  WriteText(good, "[LED_T]\nSTATE1=5\nDEFAULT1=6\n");
  const QString huge = PathOf("huge.ini");
  {
    QFile file(huge);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(kMaxSettingsFileSize + 1));
  }
  struct Case {
    const char* what;
    QString file;
    bool plugged;
    std::function<void(sim::Faults&)> fault;
    int status;
    std::string last_line;
  };
  const Case cases[] = {
      {"all well", good, true, nullptr, 0, "Загружен файл " + good.toStdString()},
      {"no device", good, false, nullptr, 1, "Устройство не подключено!"},
      {"missing file", PathOf("missing.ini"), true, nullptr, 1,
       "Не найден файл " + PathOf("missing.ini").toStdString()},
      {"a folder", dir_.path(), true, nullptr, 1, "Не найден файл " + dir_.path().toStdString()},
      {"unreadable file", huge, true, nullptr, 1, "Загружен файл " + huge.toStdString()},
      // Three swallowed requests: the first operation, ReadLedT, fails after its three tries.
      {"a failed operation", good, true, [](sim::Faults& f) { f.silent = 3; }, 1,
       "Загружен файл " + good.toStdString()},
      {"a failed write", good, true, [](sim::Faults& f) { f.unplug_after = 4; }, 1,
       "Загружен файл " + good.toStdString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open({c.file}, c.plugged);
    if (c.fault) c.fault(board().faults());
    window_->Timer_LoadFile();
    window_->Timer_Exit();
    EXPECT_EQ(window_->ExitStatus(), c.status);
    const Strings lines = NewLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.last_line);
  }
}

// Two units plugged: the batch load goes to the one attached, the first to arrive, leaves the
// other as it is and says which it loaded by its unique number, as the Info button shows it. With
// one unit the log says nothing of it (above).
TEST(BatchLoadOfTwoUnits, LoadsTheFirstAndLogsItsUniqueNumber) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("batch.ini");
  WriteText(path, "[LED_T]\nSTATE1=99\n");
  // The first number's high byte above 0x7F: it stays unsigned.
  auto owned = std::make_unique<sim::ControllerGroup>(sim::CountedBoards(2, 0xF1020304u));
  sim::ControllerGroup& group = *owned;
  FakeClock clock;
  TMain window(std::move(owned), clock, {path}, testing::QuietOptions());
  window.TimerLoadFile->setInterval(1);
  window.TimerExit->setInterval(1);
  window.show();
  ASSERT_TRUE(PumpUntil([&window] { return !window.isVisible(); }));
  EXPECT_EQ(Lines(window),
            (Strings{"USB-устройство KV318 подключено", "Уникальный номер устройства : 4043440900",
                     "Загружен файл " + path.toStdString()}));
  EXPECT_EQ(window.ExitStatus(), 0);
  EXPECT_EQ(group.board(0).temp_leds()[0], 99);
  // The second unit was never asked anything, nor loaded.
  EXPECT_TRUE(group.board(1).trace().empty());
  EXPECT_NE(group.board(1).temp_leds()[0], 99);
}

}  // namespace
}  // namespace kv318::configurator
