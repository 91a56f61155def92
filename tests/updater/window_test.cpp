/*
 * Exercises the updater window from outside: its log, menus, progress bar, timers, and the exact
 * requests a scripted bootloader receives. A typical test plugs a device, clears the
 * identification requests from `sent`, scripts the replies, triggers a menu command and compares
 * the outcome. Nothing really sleeps: the fake clock records each wait and calls `on_pump` inside
 * it, which is where tests unplug devices, choose commands or look at the menus in mid-operation.
 * Work the window puts off runs only when the test lets the event loop run, so several tests call
 * processEvents before their last checks.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "link/program_directory.h"
#include "tests/support/pump_until.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"
#include "tests/updater/bootloader_script.h"
#include "tests/updater/window_support.h"

namespace kv318::updater {
namespace {

using kv318::testing::FakeClock;
using kv318::testing::MakeReport;
using kv318::testing::ScriptedDevice;
using testing::Bootloader;
using testing::GoodReply;
using testing::Script;
using testing::WindowRig;
using Lines = std::vector<std::string>;

// The window logs this line at start, so line counts below begin at 1. An accepted bootloader adds
// two more, its name and its version, which gives the 3 that several tests expect.
const std::string kSiteLine = std::string("Посетите сайт ") + testing::kTestSite;

// A firmware file that removes itself.
struct TempFile {
  // The contents are a fixed pattern that wraps at 256: byte 0 is 1, byte 1 is 4, byte 85 is 256
  // and so becomes 0. The stream closes when the constructor ends, so the file is complete before
  // a window reads it.
  TempFile(std::string file_path, std::size_t size) : path(std::move(file_path)) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 3 + 1));
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

// The process id keeps test processes that run side by side from sharing a file: stem "menu" in
// process 41 gives "menu_41.bin". Within one process the same stem gives the same name again, so
// each test uses its own stem.
std::string UniqueName(const std::string& stem, const std::string& extension) {
  return stem + "_" + std::to_string(::getpid()) + extension;
}

TEST(UpdaterWindow, StartsWithoutArguments) {
  WindowRig rig;
  TMain& w = *rig.window;
  EXPECT_EQ(w.windowTitle(), QStringLiteral("KV318BOOT (V2)"));
  EXPECT_EQ(rig.Lines(), Lines{kSiteLine});
  // isVisibleTo asks whether the bar would show if the window did. The window is not shown in this
  // test, so isVisible would be false whatever the bar's own state.
  EXPECT_FALSE(w.ProgressBar->isVisibleTo(&w));
  EXPECT_EQ(w.ProgressBar->position(), 0);
  EXPECT_FALSE(w.ControllerMenuEnabled());
  EXPECT_TRUE(w.FileMenuEnabled());
  EXPECT_FALSE(w.Attached());
  EXPECT_EQ(w.Image().LoadedLength(), 0);
  EXPECT_EQ(w.CurrentFileName(), QStringLiteral("KV318"));
  // The keep-alive runs from the start.
  EXPECT_TRUE(w.TimerNoSleep->isActive());
  EXPECT_EQ(w.TimerNoSleep->interval(), 10000);
}

TEST(UpdaterWindow, FormLayoutAndLooks) {
  WindowRig rig;
  TMain& w = *rig.window;
  w.show();
  EXPECT_EQ(w.centralWidget()->size(), QSize(462, 201));
  // Equal minimum and maximum sizes mean the user cannot resize the window.
  EXPECT_EQ(w.minimumSize(), w.maximumSize());
  EXPECT_FALSE(w.windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w.windowFlags() & Qt::WindowMinimizeButtonHint);
  // The pane fills the client area; the bar takes the bottom 16 pixels when it is shown.
  EXPECT_EQ(w.Memo->size(), QSize(462, 201));
  w.ProgressBar->show();
  // Lets posted layout events arrive before the sizes are read. The pane then gives up the bar's
  // height: 201 - 16 = 185.
  QCoreApplication::processEvents();
  EXPECT_EQ(w.Memo->size(), QSize(462, 185));
  EXPECT_EQ(w.ProgressBar->geometry(), QRect(0, 185, 462, 16));
  EXPECT_EQ(w.ProgressBar->barColorFrom(), QColor(0, 0, 255));
  EXPECT_EQ(w.ProgressBar->barColorTo(), QColor(0, 255, 0));
  EXPECT_TRUE(w.Memo->isReadOnly());
  EXPECT_EQ(w.Memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(w.Memo->palette().color(QPalette::Base), QColor(0xB9, 0xD1, 0xEA));
  EXPECT_EQ(w.Memo->palette().color(QPalette::Text), QColor(Qt::blue));
  EXPECT_TRUE(w.Memo->font().bold());
  EXPECT_EQ(w.Memo->font().pixelSize(), 13);

  // Collects the texts in menu order, so the comparisons below pin the order of the items as well
  // as their wording. A separator would show up as an empty string.
  auto captions = [](QMenu* menu) {
    QStringList out;
    for (QAction* action : menu->actions()) out << action->text();
    return out;
  };
  EXPECT_EQ(w.MainMenuFile->title(), QStringLiteral("Файл"));
  EXPECT_EQ(captions(w.MainMenuFile), (QStringList{"Открыть", "Выход"}));
  EXPECT_EQ(w.MainMenuCPU->title(), QStringLiteral("Контроллер"));
  EXPECT_EQ(captions(w.MainMenuCPU),
            (QStringList{"*** ОБНОВИТЬ ***", "Стирание постраничное", "Стирание целиком",
                         "Проверка стирания постраничная", "Проверка стирания целиком",
                         "Программирование", "Проверка программирования", "Запуск приложения",
                         "Перезагрузка"}));
  EXPECT_EQ(w.MainMenu->actions().at(0), w.MainMenuFile->menuAction());
  EXPECT_EQ(w.MainMenu->actions().at(1), w.MainMenuCPU->menuAction());

  EXPECT_EQ(w.OpenFileDialog().nameFilters(),
            (QStringList{"Файл прошивки *.bin (*.bin)",
                         "Файл оригинальной прошивки *.cbin (*.cbin)", "Все файлы (*)"}));
  EXPECT_EQ(w.OpenFileDialog().fileMode(), QFileDialog::AnyFile);
}

TEST(UpdaterWindow, StartUpLoadsAFileOfTheProgramDirectory) {
  const std::string name = UniqueName("startup_image", ".cbin");
  TempFile file(ProgramDirectory() + "/" + name, 1000);
  const auto elsewhere = std::filesystem::current_path();
  // The directory is changed only while the window is built and is put back before the checks. If
  // the name were looked up here, no file would be found and the load line would be missing from
  // the log.
  std::filesystem::current_path(::testing::TempDir());  // the argument is not taken from here
  WindowRig rig({QString::fromStdString(name)});
  std::filesystem::current_path(elsewhere);
  EXPECT_EQ(rig.Lines(), (Lines{kSiteLine, "Загружено 1000 байт"}));
  EXPECT_EQ(rig.window->Image().LoadedLength(), 1000);
  EXPECT_EQ(rig.window->CurrentFileName(), QString::fromStdString(name));
  EXPECT_TRUE(IsCbinFile(rig.window->CurrentFileName()));
}

TEST(UpdaterWindow, StartUpArgumentsThatLoadNothing) {
  // A folder with a firmware extension: the path exists, yet it must not be loaded as a file.
  const std::string folder = UniqueName("startup_folder", ".bin");
  std::filesystem::create_directory(ProgramDirectory() + "/" + folder);
  for (const char* argument : {"RUNAPP", "no_such_firmware.bin", folder.c_str()}) {
    SCOPED_TRACE(argument);
    WindowRig rig({QString::fromUtf8(argument)});
    // A start-up argument that names no file is passed over without a message, unlike a name
    // chosen through File > Open, which logs that the file was not found.
    EXPECT_EQ(rig.Lines(), Lines{kSiteLine});
    EXPECT_EQ(rig.window->Image().LoadedLength(), 0);
    EXPECT_EQ(rig.window->CurrentFileName(), QStringLiteral("KV318"));
  }
  std::filesystem::remove(ProgramDirectory() + "/" + folder);
}

TEST(UpdaterWindow, StartUpTakesAnAbsolutePathAsItStands) {
  // The file lies outside the program directory, so it loads only if the absolute path is used
  // unchanged. The window then keeps the full path as its current name, not just the last part.
  TempFile file(::testing::TempDir() + UniqueName("absolute", ".bin"), 57344);
  WindowRig rig({QString::fromStdString(file.path)});
  EXPECT_EQ(rig.Lines(), (Lines{kSiteLine, "Загружено 57344 байт"}));
  EXPECT_EQ(rig.window->CurrentFileName(), QString::fromStdString(file.path));
}

TEST(UpdaterWindow, AttachmentAndRemoval) {
  WindowRig rig;
  const auto device = Bootloader();
  rig.controller->Plug(device);
  EXPECT_TRUE(rig.window->Attached());
  EXPECT_TRUE(rig.window->ControllerMenuEnabled());
  EXPECT_EQ(rig.Lines(),
            (Lines{kSiteLine, "Найдено [KV318 Bootloader]", "Номер версии прошивки - 2"}));
  rig.controller->Unplug(device);
  EXPECT_FALSE(rig.window->Attached());
  EXPECT_FALSE(rig.window->ControllerMenuEnabled());
  // Removal must also drop the window's hold on the device, not only switch the menu off.
  EXPECT_EQ(rig.window->AttachedDevice(), nullptr);
  EXPECT_EQ(rig.Lines().back(), "Извлечено [KV318 Bootloader]");
}

TEST(UpdaterWindow, RejectedDevicesLeaveTheMenuOff) {
  {
    SCOPED_TRACE("version 3");
    WindowRig rig;
    // Version 3 is refused where version 2 is accepted. The log names the device and its version,
    // asks for a newer program and repeats the site line, five lines in all.
    const auto device = Bootloader('2', 3);
    rig.controller->Plug(device);
    EXPECT_EQ(rig.Lines(),
              (Lines{kSiteLine, "Найдено [KV318 Bootloader]", "Номер версии прошивки : 3",
                     "Требуется обновление программы KV318BOOT.exe", kSiteLine}));
    EXPECT_FALSE(rig.window->ControllerMenuEnabled());
    rig.controller->Unplug(device);
    // The removal of a refused device is not logged, so the count stays at 5.
    EXPECT_EQ(rig.Lines().size(), 5u);
  }
  {
    SCOPED_TRACE("application firmware");
    WindowRig rig;
    // This device is not even announced: the log keeps its single start line.
    rig.controller->Plug(Bootloader('0', 1));
    EXPECT_EQ(rig.Lines(), Lines{kSiteLine});
    EXPECT_FALSE(rig.window->ControllerMenuEnabled());
  }
}

TEST(UpdaterWindow, RunAppStartsTheApplicationOnlyForTheExactWord) {
  for (const char* word : {"RUNAPP", "runapp"}) {
    SCOPED_TRACE(word);
    WindowRig rig({QString::fromUtf8(word)});
    const auto device = Bootloader();
    // Added behind the identification replies that the device already holds, so it answers the
    // third request.
    device->replies.push_back(GoodReply(MakeReport({0xA0})));
    rig.controller->Plug(device);
    // Identification takes two requests, so the start command can only be the third, at index 2.
    // The size test comes first because for "runapp" there are two entries and index 2 would be
    // out of range.
    const bool started = device->sent.size() == 3 && device->sent[2] == MakeReport({0xA0});
    EXPECT_EQ(started, std::string(word) == "RUNAPP");
    // Three lines for both words: starting the application this way adds nothing to the log.
    EXPECT_EQ(rig.Lines().size(), 3u);
  }
}

TEST(UpdaterWindow, KeepAliveChecksPageZeroSilentlyOnlyWhileAttached) {
  WindowRig rig;
  // A rejected bootloader is held open but gets no keep-alive.
  const auto rejected = Bootloader('2', 3);
  rig.controller->Plug(rejected);
  // Drops the identification requests, so that an empty list afterwards proves the tick sent
  // nothing.
  rejected->sent.clear();
  // Calls the keep-alive itself rather than TimerNoSleepDue, so no time has to pass on the fake
  // clock first.
  rig.window->TimerNoSleepTimer();
  EXPECT_TRUE(rejected->sent.empty());
  rig.controller->Unplug(rejected);
  const auto device = Bootloader();
  rig.controller->Plug(device);
  const std::size_t lines = rig.Lines().size();
  device->sent.clear();
  device->replies = {GoodReply(MakeReport({0xF2, 0}))};
  rig.window->TimerNoSleepTimer();
  EXPECT_EQ(device->sent, std::vector<Report>{MakeReport({0xF2, 0})});
  // A failing keep-alive is not logged either.
  device->sent.clear();
  rig.window->TimerNoSleepTimer();
  // The single reply was used up above, so this keep-alive gets no answer and is sent three times
  // before it gives up.
  EXPECT_EQ(device->sent.size(), 3u);
  EXPECT_EQ(rig.Lines().size(), lines);
}

// The keep-alive goes only after 10 s by the window's clock without any transaction: a tick
// before then sets the timer for the rest of the spell, and one inside a transaction's wait for a
// whole spell, since the spell starts when that transaction ends.
TEST(UpdaterWindow, KeepAliveGoesAfterTenSecondsWithoutATransaction) {
  WindowRig rig;
  const auto device = Bootloader();
  rig.controller->Plug(device);  // identified at 0 ms
  device->sent.clear();
  const Report keep_alive = MakeReport({0xF2, 0});
  device->replies = {GoodReply(keep_alive), GoodReply(keep_alive)};
  struct Tick {
    std::uint32_t at_ms;
    std::size_t sent;  // requests the device has seen after the tick
    int next_ms;       // the timer's period after the tick
  };
  // The periods follow from the end of the last transaction. At 9999 one millisecond of the first
  // spell is left. At 10000 the keep-alive goes out and a new spell of 10000 begins. At 12500 the
  // next is due at 20000, so 7500 remain, and at 20000 it goes out again.
  for (const Tick& tick :
       {Tick{9999, 0, 1}, Tick{10000, 1, 10000}, Tick{12500, 1, 7500}, Tick{20000, 2, 10000}}) {
    SCOPED_TRACE(tick.at_ms);
    rig.clock.now = tick.at_ms;
    // Called directly with the clock set by hand; the real Qt timer never has to fire. The timer
    // must stay active after each tick, or the keep-alive would stop for good.
    rig.window->TimerNoSleepDue();
    EXPECT_EQ(device->sent.size(), tick.sent);
    EXPECT_TRUE(rig.window->TimerNoSleep->isActive());
    EXPECT_EQ(rig.window->TimerNoSleep->interval(), tick.next_ms);
  }
  EXPECT_EQ(device->sent, (std::vector<Report>{keep_alive, keep_alive}));

  // A tick inside a transaction's wait, long after the last one ended, sends nothing.
  device->sent.clear();
  const Report bad = MakeReport({0xF2, 0, 0});
  device->replies = {bad, GoodReply(keep_alive)};  // the keep-alive's retry waits 20 ms
  rig.clock.now = 40000;
  // Runs inside the 20 ms retry wait and so ticks while the keep-alive's own transaction is open.
  // By the clock the spell is long over (the last one ended at 20000), so only the open
  // transaction holds this tick back.
  rig.clock.on_pump = [&](std::uint32_t) {
    rig.window->TimerNoSleepDue();
    EXPECT_EQ(rig.window->TimerNoSleep->interval(), 10000);
  };
  rig.window->TimerNoSleepDue();
  EXPECT_EQ(device->sent, (std::vector<Report>{keep_alive, keep_alive}));
  EXPECT_EQ(rig.clock.waits.back(), (FakeClock::Taken{WaitKind::kPump, 20}));
  // The spell started when that keep-alive ended, 20 ms after the tick.
  rig.clock.on_pump = nullptr;
  // The keep-alive began at 40000 and ended at 40020 after its wait, so the next is due at 50020.
  // At 50019 nothing is sent and 1 ms is left; counting from the tick itself would make it
  // overdue.
  rig.clock.now = 50019;
  rig.window->TimerNoSleepDue();
  EXPECT_EQ(device->sent.size(), 2u);
  EXPECT_EQ(rig.window->TimerNoSleep->interval(), 1);
}

// A menu command chosen while a transaction waits (here the keep-alive's retry waits on a
// bootloader that answers it badly) runs once that transaction has ended: never inside it, so the
// keep-alive resends and judges its own request, and the command gets its own exchanges and
// waits.
TEST(UpdaterWindow, AMenuCommandChosenDuringAKeepAliveRunsAfterIt) {
  WindowRig rig;
  const auto device = Bootloader();
  rig.controller->Plug(device);
  device->sent.clear();
  const Report keep_alive = MakeReport({0xF2, 0});
  const Report erase_all = MakeReport({0xF1, 0, 223});
  const Report refused = MakeReport({0xF2, 0, 0});
  // The three refusals use up the keep-alive's three tries, which leaves the fourth reply for the
  // erase. If the erase ran inside the keep-alive, it would take a refusal meant for the other and
  // the order of requests would change.
  device->replies = {refused, refused, refused, GoodReply(erase_all)};
  // Lets the hook choose the command in the first wait only. The later waits, among them the
  // erase's own, call the hook too and would otherwise queue more erases.
  int chosen = 0;
  rig.clock.on_pump = [&](std::uint32_t) {
    if (chosen++ == 0) rig.window->MainMenuCPUEraseAll->trigger();
  };
  rig.window->TimerNoSleepTimer();
  EXPECT_EQ(device->sent, (std::vector<Report>{keep_alive, keep_alive, keep_alive}));
  // The chosen command is still pending when the keep-alive returns, so the event loop has to run
  // before the fourth request can appear. The assertion stops the test here if it never does.
  ASSERT_TRUE(kv318::testing::PumpUntil([&] { return device->sent.size() == 4; }));
  EXPECT_EQ(device->sent.back(), erase_all);
  // One 20 ms wait follows each refusal, the last one included; the 2230 ms wait belongs to the
  // erase.
  EXPECT_EQ(rig.clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kPump, 20},
                                                            {WaitKind::kPump, 20},
                                                            {WaitKind::kPump, 20},
                                                            {WaitKind::kPump, 2230}}));
  EXPECT_EQ(rig.Lines().back(), "Cтирание - OK");
}

// While File > Exit waits for the application to start, the program is ending: a command chosen
// then never reaches the device.
TEST(UpdaterWindow, NothingChosenDuringTheExitWaitReachesTheDevice) {
  WindowRig rig;
  const auto device = Bootloader();
  rig.controller->Plug(device);
  device->sent.clear();
  device->replies = {GoodReply(MakeReport({0xA0}))};
  // Inside the exit wait the hook tries both an erase and a second Exit. The first must not reach
  // the device, and the second must not start another exit.
  rig.clock.on_pump = [&](std::uint32_t) {
    rig.window->MainMenuCPUEraseAll->trigger();
    rig.window->MainMenuFileExit->trigger();
  };
  rig.window->MainMenuFileExit->trigger();
  // Gives a command that was merely put off the chance to run, so that it would show up in `sent`.
  QCoreApplication::processEvents();
  EXPECT_EQ(device->sent, std::vector<Report>{MakeReport({0xA0})});
  // A single wait, a single quit and a single log line show that the second Exit had no effect.
  EXPECT_EQ(rig.clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kPump, 2000}}));
  EXPECT_EQ(rig.quits, 1);
  const Lines lines = rig.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Выход..."), 1);
}

TEST(UpdaterWindow, FileOpenLoadsTheChosenFileAndCancelKeepsTheImage) {
  // The extension is in upper case and matches no filter pattern letter for letter; the file must
  // load all the same.
  TempFile file(::testing::TempDir() + UniqueName("chosen", ".CBIN"), 300);
  WindowRig rig;
  rig.dialogs->chosen = QString::fromStdString(file.path);
  // Calls the menu handler with the action as its argument, which is how it tells Open from Exit.
  rig.window->MainMenu_File(rig.window->MainMenuFileOpen);
  EXPECT_EQ(rig.dialogs->directory, QString::fromStdString(ProgramDirectory()));
  EXPECT_EQ(rig.dialogs->name_filter, QStringLiteral("Файл оригинальной прошивки *.cbin (*.cbin)"));
  // Stops the test when nothing is preselected, because first() must not be called on an empty
  // list.
  ASSERT_FALSE(rig.dialogs->selected.isEmpty());
  EXPECT_TRUE(rig.dialogs->selected.first().endsWith(QStringLiteral("/KV318")));
  EXPECT_EQ(rig.Lines(), (Lines{kSiteLine, "Загружено 300 байт"}));
  EXPECT_EQ(rig.window->CurrentFileName(), QString::fromStdString(file.path));

  // An empty choice is a cancel: image, name and log must stay as they were.
  rig.dialogs->chosen.reset();
  rig.window->MainMenu_File(rig.window->MainMenuFileOpen);
  EXPECT_EQ(rig.dialogs->opened, 2);
  // The second dialog proposes the file loaded last instead of the default name.
  EXPECT_TRUE(rig.dialogs->selected.first().endsWith(QString::fromStdString(file.path)));
  EXPECT_EQ(rig.window->Image().LoadedLength(), 300);
  EXPECT_EQ(rig.window->CurrentFileName(), QString::fromStdString(file.path));
  EXPECT_EQ(rig.Lines().size(), 2u);
}

TEST(UpdaterWindow, FileOpenOfANameThatNamesNoFileEmptiesTheImage) {
  TempFile file(::testing::TempDir() + UniqueName("before", ".bin"), 300);
  WindowRig rig({QString::fromStdString(file.path)});
  // Unlike a cancel, a name that was chosen but does not exist counts as a load: the 300 bytes
  // from the start are dropped, so a later write cannot use an image the user meant to replace.
  const std::string typed = ::testing::TempDir() + "typed_name_that_is_not_there";
  rig.dialogs->chosen = QString::fromStdString(typed);
  rig.window->MainMenu_File(rig.window->MainMenuFileOpen);
  EXPECT_EQ(rig.window->Image().LoadedLength(), 0);
  EXPECT_EQ(rig.Lines().back(), "Файл не найден " + typed);
}

TEST(UpdaterWindow, FileExitStartsTheApplicationBeepsWaitsAndEnds) {
  WindowRig rig;
  // Shown first, so that the final visibility check proves the window was closed and not merely
  // never opened.
  rig.window->show();
  const auto device = Bootloader();
  rig.controller->Plug(device);
  device->sent.clear();
  device->replies = {GoodReply(MakeReport({0xA0}))};
  rig.window->MainMenu_File(rig.window->MainMenuFileExit);
  EXPECT_EQ(rig.Lines().back(), "Выход...");
  EXPECT_EQ(device->sent, std::vector<Report>{MakeReport({0xA0})});
  EXPECT_EQ(rig.dialogs->beeps, 1);
  EXPECT_EQ(rig.clock.waits, (std::vector<FakeClock::Taken>{{WaitKind::kPump, 2000}}));
  EXPECT_EQ(rig.quits, 1);
  EXPECT_FALSE(rig.window->isVisible());
}

TEST(UpdaterWindow, FileExitWithoutDeviceStillEnds) {
  WindowRig rig;
  rig.window->MainMenu_File(rig.window->MainMenuFileExit);
  // With no device attached the exit is still logged and still quits.
  EXPECT_EQ(rig.Lines(), (Lines{kSiteLine, "Выход..."}));
  EXPECT_EQ(rig.quits, 1);
}

TEST(UpdaterWindow, CloseBoxSendsNothing) {
  WindowRig rig;
  rig.window->show();
  const auto device = Bootloader();
  rig.controller->Plug(device);
  device->sent.clear();
  // Closing by the window's own button is a different path from File > Exit: no start command, no
  // exit line and no call to the quit callback.
  rig.window->close();
  EXPECT_TRUE(device->sent.empty());
  EXPECT_EQ(rig.Lines().size(), 3u);
  EXPECT_EQ(rig.quits, 0);
}

TEST(UpdaterWindow, OperationDisablesMenusAndShowsTheBarWhileItRuns) {
  WindowRig rig;
  const auto device = Bootloader();
  rig.controller->Plug(device);
  Script script;
  // One good reply for each page 0 to 223, each repeating the page number in its second byte. A
  // missing one would make the erase fail part way.
  for (int page = 0; page < 224; ++page)
    script.Ok(MakeReport({0xF0, static_cast<std::uint8_t>(page)}));
  device->replies = std::move(script.replies);
  // Both flags start true and are combined with the state at each wait, so one wait with a menu on
  // or the bar hidden is remembered to the end.
  bool menus_off = true;
  bool bar_shown = true;
  rig.clock.on_pump = [&](std::uint32_t) {
    menus_off = menus_off && !rig.window->FileMenuEnabled() && !rig.window->ControllerMenuEnabled();
    bar_shown = bar_shown && rig.window->ProgressBar->isVisibleTo(rig.window.get());
  };
  rig.window->MainMenuCPUErasePage->trigger();
  EXPECT_TRUE(menus_off);
  EXPECT_TRUE(bar_shown);
  EXPECT_EQ(rig.Lines().back(), "Cтирание - OK");
  EXPECT_TRUE(rig.window->FileMenuEnabled());
  EXPECT_TRUE(rig.window->ControllerMenuEnabled());
  EXPECT_FALSE(rig.window->ProgressBar->isVisibleTo(rig.window.get()));
  // The bar goes back to 0 as well as out of sight, ready for the next operation.
  EXPECT_EQ(rig.window->ProgressBar->position(), 0);
  EXPECT_EQ(rig.dialogs->beeps, 1);
}

// The bar's paints, and whether each came inside one of the clock's pumped waits.
struct BarPaints : QObject {
  struct Paint {
    int position;
    bool in_wait;
  };
  // Takes over the clock's `on_pump`, so a test that uses this recorder cannot set a hook of its
  // own. Create it after the rig, whose bar it refers to, and after the first paints, which would
  // otherwise be recorded too.
  explicit BarPaints(WindowRig& rig) : bar(*rig.window->ProgressBar) {
    bar.installEventFilter(this);
    rig.clock.on_pump = [this](std::uint32_t) {
      in_wait = true;
      QCoreApplication::processEvents();  // as the real clock's local event loop does
      in_wait = false;
    };
  }
  // Notes the position the bar has when the paint event arrives. Returning false passes the event
  // on, so the bar still draws itself.
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Paint) paints.push_back({bar.position(), in_wait});
    return false;
  }
  // Gives the painted positions in the order they came, repeats included, for one side of the wait
  // boundary.
  std::vector<int> Positions(bool inside) const {
    std::vector<int> out;
    for (const Paint& paint : paints) {
      if (paint.in_wait == inside) out.push_back(paint.position);
    }
    return out;
  }
  GradientProgressBar& bar;
  bool in_wait = false;
  std::vector<Paint> paints;
};

// Both ends are included: Range(0, 99) has 100 values. It is empty when `first` is greater than
// `last`.
std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Shows the window with a bootloader attached that answers the page-wise command `code` well for
// each of the 224 pages.
void ShowWithAllPagesAnswered(WindowRig& rig, std::uint8_t code) {
  rig.window->show();
  // Gets the window's first paints done now, before a BarPaints starts to record.
  QCoreApplication::processEvents();
  const auto device = Bootloader();
  rig.controller->Plug(device);
  Script script;
  for (int page = 0; page < 224; ++page) script.Ok(MakeReport({code, std::uint8_t(page)}));
  // Set after Plug, because identification consumes the replies the device came with, and these
  // must be left for the pages.
  device->replies = std::move(script.replies);
}

// In a page loop whose commands wait with the event loop running (the page-wise erase settles
// 8 ms), the bar's moves are painted inside those waits, each in the next page's wait (the bar
// reaches 99 on page 222 of 0..223). The page loop does not paint it itself.
TEST(UpdaterWindow, TheBarIsPaintedInsideTheWaitsOfTheNextPage) {
  WindowRig rig;
  ShowWithAllPagesAnswered(rig, 0xF0);
  BarPaints bar(rig);
  rig.window->MainMenuCPUErasePage->trigger();
  EXPECT_EQ(rig.Lines().back(), "Cтирание - OK");
  // Nothing may be painted outside a wait: the loop leaves painting to the event loop here.
  EXPECT_EQ(bar.Positions(false), std::vector<int>{});
  std::vector<int> inside = bar.Positions(true);
  // There are 224 pages but only 100 positions, so a position can be painted more than once. Only
  // neighbouring repeats are merged: 0, 0, 1, 1 becomes 0, 1, while a bar that jumped back would
  // still fail the comparison.
  inside.erase(std::unique(inside.begin(), inside.end()), inside.end());
  EXPECT_EQ(inside, Range(0, 99));
}

// In a page loop without pumped waits (the page-wise blank check gets its answer at once) the
// event loop never runs: the page loop paints each move of the bar itself, when it happens.
TEST(UpdaterWindow, TheBarIsPaintedAfterEveryPageWhenNoWaitLetsTheEventLoopRun) {
  WindowRig rig;
  ShowWithAllPagesAnswered(rig, 0xF2);
  BarPaints bar(rig);
  rig.window->MainMenuCPUTestErasePage->trigger();
  EXPECT_EQ(rig.Lines().back(), "Проверка стирания - OK");
  EXPECT_TRUE(rig.clock.waits.empty());
  // Repeats are not merged here, so each position must be painted exactly once: 100 paints for 224
  // pages, none for a page that leaves the bar where it is.
  EXPECT_EQ(bar.Positions(false), Range(0, 99));
  EXPECT_EQ(bar.Positions(true), std::vector<int>{});
}

TEST(UpdaterWindow, OpeningTheControllerMenuFollowsTheImage) {
  TempFile file(::testing::TempDir() + UniqueName("menu", ".bin"), 10);
  WindowRig rig;
  rig.controller->Plug(Bootloader());
  // Passing the menu itself, not one of its items, stands for opening it, which brings the items
  // up to date with the loaded image.
  rig.window->MainMenu_CPU(rig.window->MainMenuCPU);
  // These three need an image, and none has been loaded yet.
  for (QAction* item : {rig.window->MainMenuCPUWrite, rig.window->MainMenuCPUTestWrite,
                        rig.window->MainMenuCPUUpDate}) {
    EXPECT_FALSE(item->isEnabled()) << item->text().toStdString();
  }
  // These work on the device alone and stay available without an image.
  for (QAction* item : {rig.window->MainMenuCPUErasePage, rig.window->MainMenuCPUEraseAll,
                        rig.window->MainMenuCPUTestErasePage, rig.window->MainMenuCPUTestEraseAll,
                        rig.window->MainMenuCPURunApp, rig.window->MainMenuCPUReboot}) {
    EXPECT_TRUE(item->isEnabled()) << item->text().toStdString();
  }
  rig.dialogs->chosen = QString::fromStdString(file.path);
  rig.window->MainMenu_File(rig.window->MainMenuFileOpen);
  emit rig.window->MainMenuCPU->aboutToShow();  // the user opens the menu
  // Ten loaded bytes are enough. The signal is emitted instead of calling the handler, so this
  // also shows that the two are connected.
  EXPECT_TRUE(rig.window->MainMenuCPUWrite->isEnabled());
  EXPECT_TRUE(rig.window->MainMenuCPUTestWrite->isEnabled());
  EXPECT_TRUE(rig.window->MainMenuCPUUpDate->isEnabled());
}

// A bootloader that comes back during a long wait of an operation is identified only after the
// operation: its identify requests must not share the operation's transaction.
TEST(UpdaterWindow, ArrivalDuringAnOperationWaitsForItsEnd) {
  WindowRig rig;
  const auto first = Bootloader();
  rig.controller->Plug(first);
  first->sent.clear();
  first->replies = {GoodReply(MakeReport({0xF1, 0, 223}))};
  // Built by hand for its different name, which lets the log show which of the two devices was
  // announced. It holds one reply for each of the two identification requests.
  const auto second = std::make_shared<ScriptedDevice>("www.kv318.example", "KV318 Bootloader 2");
  second->replies = {MakeReport({0x1D, '2', 2, 0}), MakeReport({0x1D, '2', 2, 0})};
  bool replugged = false;
  rig.clock.on_pump = [&](std::uint32_t ms) {
    // 2230 ms is the erase's long wait. Other waits are let through, and the flag keeps the swap
    // from happening twice.
    if (ms != 2230 || replugged) return;
    replugged = true;
    rig.controller->Unplug(first);
    rig.controller->Plug(second);
    // Checked right after Plug, still inside the wait: the newcomer must not even be opened yet.
    EXPECT_TRUE(second->sent.empty());
    EXPECT_EQ(second->open_calls, 0);
  };
  rig.window->MainMenuCPUEraseAll->trigger();
  EXPECT_TRUE(replugged);
  EXPECT_TRUE(second->sent.empty());
  // The erase was answered well, but its device left during the wait, so it must not be reported
  // as done.
  EXPECT_EQ(rig.Lines().back(), "Cтирание - ERR");
  EXPECT_FALSE(rig.window->ControllerMenuEnabled());
  // The queued arrival is handled here, in the first turn of the event loop after the operation.
  QCoreApplication::processEvents();
  EXPECT_EQ(second->sent.size(), 2u);
  EXPECT_TRUE(rig.window->Attached());
  EXPECT_EQ(rig.window->AttachedDevice(), second);
  EXPECT_TRUE(rig.window->ControllerMenuEnabled());
  // The removal line logged during the wait stays; the start line is kept before it.
  const Lines lines = rig.Lines();
  // Works on a copy because each call of rig.Lines() builds a new vector, and both iterators must
  // come from the same one.
  EXPECT_EQ(Lines(lines.end() - 5, lines.end()),
            (Lines{"Cтирание...", "Извлечено [KV318 Bootloader]", "Cтирание - ERR",
                   "Найдено [KV318 Bootloader 2]", "Номер версии прошивки - 2"}));
}

TEST(UpdaterWindow, QueuedArrivalThatLeavesAgainIsForgotten) {
  WindowRig rig;
  const auto first = Bootloader();
  rig.controller->Plug(first);
  first->replies = {GoodReply(MakeReport({0xF1, 0, 223}))};
  const auto second = Bootloader();
  rig.clock.on_pump = [&](std::uint32_t ms) {
    if (ms != 2230) return;
    // The second device comes and goes inside one wait, so its arrival is still queued when it
    // leaves. If the entry stayed, the window would try to take over a device that is gone.
    rig.controller->Unplug(first);
    rig.controller->Plug(second);
    rig.controller->Unplug(second);
  };
  rig.window->MainMenuCPUEraseAll->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(second->open_calls, 0);
  EXPECT_FALSE(rig.window->Attached());
}

TEST(UpdaterWindow, OfTwoQueuedArrivalsOnlyTheFirstIsTakenOver) {
  WindowRig rig;
  const auto first = Bootloader();
  rig.controller->Plug(first);
  first->replies = {GoodReply(MakeReport({0xF1, 0, 223}))};
  const auto second = Bootloader();
  const auto third = Bootloader();
  rig.clock.on_pump = [&](std::uint32_t ms) {
    if (ms != 2230) return;
    // With the first gone, both newcomers arrive while the operation still runs, so the queue
    // holds two candidates for one place.
    rig.controller->Unplug(first);
    rig.controller->Plug(second);
    rig.controller->Plug(third);
  };
  rig.window->MainMenuCPUEraseAll->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.window->AttachedDevice(), second);
  // Two requests are one identification: the device was taken over once, not twice.
  EXPECT_EQ(second->sent.size(), 2u);
  EXPECT_TRUE(third->sent.empty());
  EXPECT_EQ(third->open_calls, 0);
  // Nor is it taken over when the second leaves: it has to arrive anew.
  rig.controller->Unplug(second);
  QCoreApplication::processEvents();
  EXPECT_FALSE(rig.window->Attached());
  EXPECT_TRUE(third->sent.empty());
}

// The update's outcome through the window: the chain, the question's answers, "EXIT".
class WindowUpdate : public ::testing::Test {
 protected:
  void Start(QStringList extra_arguments = {}) {
    // The file has to exist before the rig is built, since the window loads its argument in the
    // constructor. The path comes first and words such as "EXIT" follow it.
    file = std::make_unique<TempFile>(::testing::TempDir() + UniqueName("update", ".bin"), 700);
    QStringList arguments{QString::fromStdString(file->path)};
    arguments << extra_arguments;
    rig = std::make_unique<WindowRig>(arguments);
    rig->window->show();
    device = Bootloader();
    rig->controller->Plug(device);
    // From here on `sent` holds only the update's requests, so it can be compared whole with a
    // script.
    device->sent.clear();
  }
  // Declared before `rig`, so the window is gone before the file is removed.
  std::unique_ptr<TempFile> file;
  std::unique_ptr<WindowRig> rig;
  std::shared_ptr<ScriptedDevice> device;
};

TEST_F(WindowUpdate, SuccessWithExitClosesTheWindow) {
  Start({"EXIT"});
  // The script is derived from the loaded image, so Start has to come first.
  Script script = testing::UpdateScript(rig->window->Image(), false);
  device->replies = std::move(script.replies);
  rig->window->MainMenuCPUUpDate->trigger();
  // Compares the whole chain, so an extra, missing or misplaced request fails the test.
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(rig->Lines().back(), "Попытка запуска приложения...");
  EXPECT_EQ(rig->clock.waits.back(), (FakeClock::Taken{WaitKind::kPump, 2000}));
  EXPECT_FALSE(rig->window->isVisible());
  EXPECT_EQ(rig->dialogs->beeps, 5);
}

// The wait before the program ends after a successful update with "EXIT" is no time to start
// another operation: the menus are off, and a command chosen then never reaches the device.
TEST_F(WindowUpdate, NothingStartsDuringTheWaitBeforeTheProgramEnds) {
  Start({"EXIT"});
  Script script = testing::UpdateScript(rig->window->Image(), false);
  device->replies = std::move(script.replies);
  // Starts false and is set only in the 2000 ms wait, so the check below also proves that this
  // wait took place.
  bool menus_off = false;
  rig->clock.on_pump = [this, &menus_off](std::uint32_t ms) {
    if (ms != 2000) return;
    menus_off = !rig->window->FileMenuEnabled() && !rig->window->ControllerMenuEnabled();
    // Goes straight to the handler: trigger() does nothing on a disabled action, so it would only
    // test the menu and not the handler's own refusal.
    rig->window->MainMenu_CPU(rig->window->MainMenuCPUEraseAll);
  };
  rig->window->MainMenuCPUUpDate->trigger();
  QCoreApplication::processEvents();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_TRUE(menus_off);
  EXPECT_FALSE(rig->window->isVisible());
}

TEST_F(WindowUpdate, SuccessWithoutTheExactExitWordStaysOpen) {
  // The word must match exactly. In lower case the update still succeeds, but the closing wait is
  // left out and the window stays.
  Start({"exit"});
  Script script = testing::UpdateScript(rig->window->Image(), false);
  device->replies = std::move(script.replies);
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(rig->Lines().back(), "Попытка запуска приложения...");
  EXPECT_TRUE(rig->window->isVisible());
  EXPECT_NE(rig->clock.waits.back(), (FakeClock::Taken{WaitKind::kPump, 2000}));
}

TEST_F(WindowUpdate, FailureAnsweredNoLeavesBothMenusOn) {
  // Even with "EXIT" a failed update must not close the window; the user has to be able to try
  // again.
  Start({"EXIT"});
  rig->dialogs->answers = {false};
  rig->dialogs->on_ask = [this] {
    // Looked at while the question is open: the menus must already be back on, not only after the
    // answer.
    EXPECT_TRUE(rig->window->FileMenuEnabled());
    EXPECT_TRUE(rig->window->ControllerMenuEnabled());
  };
  rig->window->MainMenuCPUUpDate->trigger();  // no replies: erase fails
  EXPECT_EQ(rig->dialogs->asked, 1);
  EXPECT_EQ(rig->Lines().back(), "Cтирание - ERR");
  EXPECT_TRUE(rig->window->FileMenuEnabled());
  EXPECT_TRUE(rig->window->ControllerMenuEnabled());
  EXPECT_TRUE(rig->window->isVisible());
}

TEST_F(WindowUpdate, FailureAnsweredYesThenSucceeds) {
  Start();
  Script script;
  // The first run fails at its first step, the erase. The replies of a full good run are appended
  // behind it, since both runs draw from the same queue.
  script.Bad(MakeReport({0xF1, 0, 223}));
  Script good = testing::UpdateScript(rig->window->Image(), false);
  script.replies.insert(script.replies.end(), good.replies.begin(), good.replies.end());
  device->replies = std::move(script.replies);
  rig->dialogs->answers = {true};
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(rig->dialogs->asked, 1);
  const Lines lines = rig->Lines();
  // Each run logs its heading once, so two headings mean the update was started over in full.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "**** ОБНОВЛЕНИЕ ****"), 2);
  EXPECT_EQ(lines.back(), "Попытка запуска приложения...");
}

TEST_F(WindowUpdate, UpdateAskedForAgainWhileTheQuestionWaitsRaisesIt) {
  Start();
  // Asks for the update again from inside the question. That must bring the open question forward
  // instead of starting a second run; with no scripted answer the question then ends with No.
  rig->dialogs->on_ask = [this] { rig->window->MainMenuCPUUpDate->trigger(); };
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(rig->dialogs->asked, 1);
  EXPECT_EQ(rig->dialogs->raised, 1);
  const Lines lines = rig->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "**** ОБНОВЛЕНИЕ ****"), 1);
}

// The real question: a non-modal box in a local event loop.
class RealQuestion : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, so the file exists when the rig loads
  // it. With real dialogs `rig.dialogs` stays null and must not be used in these tests.
  RealQuestion()
      : file(::testing::TempDir() + UniqueName("question", ".bin"), 10),
        rig({QString::fromStdString(file.path)}, nullptr, /*real_dialogs=*/true) {
    rig.window->show();
    device = Bootloader();
    rig.controller->Plug(device);
  }
  // The box has no parent, so it is looked for among the top-level widgets by its object name.
  // Only a visible one counts, as a closed box may still be listed until it is deleted. Returns
  // null when no question is up.
  static QMessageBox* Question() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QStringLiteral("RetryQuestion") && widget->isVisible()) {
        return qobject_cast<QMessageBox*>(widget);
      }
    }
    return nullptr;
  }
  // Runs `step` from the event loop once a question is up.
  static void WhenAsked(std::function<void(QMessageBox&)> step) {
    // Must be called before the update is triggered, since trigger() returns only once the
    // question has been answered. The timer lives on the heap because it has to outlast this
    // function, and it polls each millisecond from whatever event loop is running.
    auto* timer = new QTimer;
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
      if (QMessageBox* box = Question()) {
        // Stopped before `step` runs, because a step that lets events through would otherwise be
        // entered again. It is deleted later since this code runs inside the timer's own signal.
        timer->stop();
        timer->deleteLater();
        step(*box);
      }
    });
    timer->start();
  }
  // Counts the update's headings, one for each run.
  int UpdateLines() const {
    const Lines lines = rig.Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), "**** ОБНОВЛЕНИЕ ****"));
  }

  TempFile file;
  WindowRig rig;
  std::shared_ptr<ScriptedDevice> device;
};

TEST_F(RealQuestion, LeavesTheWindowUsableAndAnswersNo) {
  // Proves that the step ran: without it, the checks inside would be skipped unnoticed if no
  // question appeared.
  bool asked = false;
  WhenAsked([&](QMessageBox& box) {
    asked = true;
    EXPECT_EQ(box.text(), QStringLiteral("Ошибка обновления ПО, повторить ?"));
    EXPECT_EQ(box.windowTitle(), QStringLiteral("Обновления ПО :"));
    EXPECT_EQ(box.icon(), QMessageBox::NoIcon);
    EXPECT_EQ(box.standardButtons(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_FALSE(box.isModal());
    EXPECT_EQ(box.parentWidget(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_TRUE(rig.window->isEnabled());
    EXPECT_TRUE(rig.window->FileMenuEnabled());
    EXPECT_TRUE(rig.window->ControllerMenuEnabled());
    // An operation can run while the question waits.
    device->replies = {GoodReply(MakeReport({0xAA}))};
    rig.window->MainMenuCPUReboot->trigger();
    // Ends the question's local event loop and lets the trigger below return.
    box.button(QMessageBox::No)->click();
  });
  rig.window->MainMenuCPUUpDate->trigger();  // no replies scripted: the erase fails
  EXPECT_TRUE(asked);
  EXPECT_EQ(Question(), nullptr);
  EXPECT_EQ(UpdateLines(), 1);
  // The reboot's line is the last one, so answering No adds nothing to the log.
  EXPECT_EQ(rig.Lines().back(), "Попытка перезагрузки...");
}

TEST_F(RealQuestion, YesRunsTheUpdateAgain) {
  int questions = 0;
  WhenAsked([&](QMessageBox& first) {
    ++questions;
    // The second watcher is set up before Yes is clicked. Its timer cannot fire until this step
    // returns, and by then the first box has been closed, so it finds the second one.
    WhenAsked([&](QMessageBox& second) {
      ++questions;
      second.button(QMessageBox::No)->click();
    });
    first.button(QMessageBox::Yes)->click();
  });
  rig.window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(questions, 2);
  EXPECT_EQ(UpdateLines(), 2);
  EXPECT_EQ(rig.Lines().back(), "Cтирание - ERR");
}

TEST_F(RealQuestion, SecondUpdateWhileAskedDoesNotNest) {
  WhenAsked([&](QMessageBox& box) {
    rig.window->MainMenuCPUUpDate->trigger();  // returns at once
    // Checked while the first question is still open: the second request has already returned
    // without starting a run.
    EXPECT_EQ(UpdateLines(), 1);
    box.button(QMessageBox::No)->click();
  });
  rig.window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(UpdateLines(), 1);
  EXPECT_EQ(Question(), nullptr);
}

TEST_F(RealQuestion, ClosingTheWindowWithdrawsTheQuestion) {
  // The question is never answered. That the trigger below returns at all shows that closing the
  // window ends the wait.
  WhenAsked([&](QMessageBox&) { rig.window->close(); });
  rig.window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(Question(), nullptr);
  EXPECT_FALSE(rig.window->isVisible());
  // Being withdrawn counts as No: the update is not run again.
  EXPECT_EQ(UpdateLines(), 1);
  EXPECT_EQ(rig.quits, 0);
}

}  // namespace
}  // namespace kv318::updater
