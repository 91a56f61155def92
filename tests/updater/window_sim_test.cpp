// The updater's window against the in-process virtual KV318: whole updates, the board's faults,
// the board leaving, "RUNAPP" and "EXIT".
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <fstream>
#include <random>

#include "sim/in_process_controller.h"
#include "sim/virtual_kv318.h"
#include "tests/support/pump_until.h"
#include "tests/updater/window_support.h"

namespace kv318::updater {
namespace {

using kv318::sim::Firmware;
using kv318::sim::InProcessController;
using kv318::sim::VirtualKv318;
using kv318::testing::PumpFor;
using kv318::testing::PumpUntil;
using testing::WindowRig;
using Lines = std::vector<std::string>;

// A fixed seed gives the same bytes on each run, because the standard fixes the sequence of
// std::mt19937. That keeps a failing comparison repeatable. Each byte is the low eight bits of one
// draw.
std::vector<std::uint8_t> RandomFirmware(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// Fixture that joins a window to a simulated board. Start writes the image file, builds the
// controller and hands it to the rig. The tests then trigger menu actions and compare the log, the
// flash and the menu states. Tests set faults through board() after Start, since there is no board
// before it.
class SimWindow : public ::testing::Test {
 protected:
  // The rig goes first, so the window no longer exists when its image files are deleted. The list
  // covers tests that call Start more than once.
  ~SimWindow() override {
    rig.reset();
    for (const auto& path : files) std::remove(path.c_str());
  }

  // A window with the board on the bus in its bootloader and `firmware` written to a file of the
  // given extension, named on the command line.
  void Start(const std::vector<std::uint8_t>& firmware, const std::string& extension,
             QStringList extra_arguments = {}) {
    // Qt needs a QApplication before any widget is created, so this comes ahead of the rig.
    kv318::testing::EnsureApplication<QApplication>("updater_window_tests");
    // The process id keeps parallel runs apart, and the count of files keeps several calls within
    // one test apart: the first call ends in _0, the second in _1.
    const std::string path = ::testing::TempDir() + "sim_fw_" + std::to_string(::getpid()) + "_" +
                             std::to_string(files.size()) + extension;
    // The stream is a temporary, closed at the end of this statement, so the whole image is on
    // disk before the window opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(firmware.data()),
               static_cast<std::streamsize>(firmware.size()));
    files.push_back(path);
    VirtualKv318::Settings settings;
    settings.firmware = Firmware::kBootloader;
    auto controller = std::make_unique<InProcessController>(settings, /*plugged=*/true);
    controller->replug_delay_ms = 5;
    // The raw pointer is taken before the controller is moved into the rig. Moving the unique_ptr
    // does not move the object, so the pointer stays good for as long as the rig lives.
    sim = controller.get();
    QStringList arguments{QString::fromStdString(path)};
    arguments << extra_arguments;
    rig = std::make_unique<WindowRig>(arguments, std::move(controller));
    // The commands' waits let the board's removals and returns through, as the real clock does.
    rig->clock.on_pump = [](std::uint32_t) { QCoreApplication::processEvents(); };
    // The window has to be shown here, or the EXIT test's check that it is no longer visible would
    // pass without any closing.
    rig->window->show();
    QCoreApplication::processEvents();  // the board present at start arrives
  }
  VirtualKv318& board() { return sim->board(); }
  Lines LinesFrom(std::size_t first) const {
    const Lines all = rig->Lines();
    return Lines(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end());
  }
  // Compares the whole flash, not just the image's length: past the image each byte must be 0xFF.
  // A 3000-byte image thus also requires offset 3000 onwards to be erased. It stops at the first
  // difference, so a wrong flash gives one failure message, not thousands.
  bool FlashHolds(const std::vector<std::uint8_t>& bytes) {
    const auto& flash = board().flash();
    for (std::size_t i = 0; i < flash.size(); ++i) {
      const std::uint8_t expected = i < bytes.size() ? bytes[i] : 0xFF;
      if (flash[i] != expected) {
        ADD_FAILURE() << "flash differs at " << i;
        return false;
      }
    }
    return true;
  }

  std::unique_ptr<WindowRig> rig;
  // Borrowed from the rig, which owns the controller; it must not be used between rig.reset() and
  // the next Start.
  InProcessController* sim = nullptr;
  std::vector<std::string> files;
};

// The log of an update that succeeds at the first try. A step that passes leaves one summary line,
// while a failed one also shows its "..." line and the pages at fault. The removal comes last
// because starting the application takes the bootloader off the bus.
const Lines kUpdateLines = {"**** ОБНОВЛЕНИЕ ****",           "Cтирание - OK",
                            "Проверка стирания - OK",         "Программирование - OK",
                            "Проверка программирования - OK", "*** ОБНОВЛЕНИЕ - OK ***",
                            "Попытка запуска приложения...",  "Извлечено [KV318 Bootloader]"};

TEST_F(SimWindow, BoardPresentAtStartIsAttached) {
  Start(RandomFirmware(100, 1), ".bin");
  EXPECT_TRUE(rig->window->Attached());
  EXPECT_TRUE(rig->window->ControllerMenuEnabled());
  // Two lines are skipped: one logged at start and one about the image. Without an image on the
  // command line the board's lines begin at index 1, as in the RUNAPP test.
  EXPECT_EQ(LinesFrom(2), (Lines{"Найдено [KV318 Bootloader]", "Номер версии прошивки - 2"}));
}

TEST_F(SimWindow, FullUpdateOfABinImage) {
  // 57344 bytes are 224 pages of 256, so the image fills pages 0 to 223 and leaves no erased tail.
  const auto firmware = RandomFirmware(57344, 2);
  Start(firmware, ".bin");
  // Starting from zeros instead of blank flash makes the erase matter: if it did nothing, the
  // blank check could not pass.
  board().flash().fill(0x00);  // an old firmware in place
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(LinesFrom(before), kUpdateLines);
  EXPECT_TRUE(FlashHolds(firmware));
  // One beep for each of the five operations: erase, blank check, write, verify and start.
  EXPECT_EQ(rig->dialogs->beeps, 5);
  EXPECT_EQ(rig->dialogs->asked, 0);
  EXPECT_FALSE(rig->window->ControllerMenuEnabled());
  // The board comes back running the application, which the updater passes over silently.
  PumpUntil([&] { return board().firmware() == Firmware::kApplication && sim->device(); }, 10000);
  // Extra time after the application appears, so that a line logged late on its arrival would show
  // up in the last comparison.
  PumpFor(20);
  EXPECT_EQ(board().firmware(), Firmware::kApplication);
  EXPECT_NE(sim->device(), nullptr);
  EXPECT_FALSE(rig->window->Attached());
  EXPECT_EQ(LinesFrom(before), kUpdateLines);
}

TEST_F(SimWindow, FullUpdateOfACbinImageLeavesTheConvertedImage) {
  // 40000 bytes are 156 full pages and 64 bytes, so the rest of page 156 and the pages after it
  // must read 0xFF.
  const auto firmware = RandomFirmware(40000, 3);
  Start(sim::MakeCbin(firmware), ".cbin");
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(LinesFrom(before), kUpdateLines);
  // The device's flash holds the converted pages, not the file's bytes.
  EXPECT_TRUE(FlashHolds(firmware));
}

TEST_F(SimWindow, TheNameDecidesWhetherPagesAreConverted) {
  // .cbin content under a .bin name goes to the device unconverted: the flash holds the file's
  // bytes as they stand.
  const auto firmware = RandomFirmware(512, 4);
  const auto cbin = sim::MakeCbin(firmware);
  Start(cbin, ".bin");
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_TRUE(FlashHolds(cbin));
}

// A firmware package named on the command line: checked against the trusted keys, its payload
// loaded with the kind it says (a .cbin here, under a name that does not say so), and flashed
// exactly; a spoiled one loads nothing and says why in one line.
TEST_F(SimWindow, APackageFlashesExactlyItsPayloadAndASpoiledOneNothing) {
  // The key folder and the variable must be ready before Start, because the package is checked and
  // loaded within it.
  QTemporaryDir keys;
  ASSERT_TRUE(keys.isValid());
  ASSERT_TRUE(QFile::copy(KV318_PACKAGE_DATA "/test-key.pub", keys.filePath("test.pub")));
  ::setenv("KV318_TRUSTED_KEYS", keys.path().toUtf8().constData(), 1);
  const auto bytes = [](const char* name) {
    std::ifstream in(std::string(KV318_PACKAGE_DATA) + "/" + name, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
  };

  Start(bytes("good-cbin.kvfw"), ".bin");
  const Lines loaded = LinesFrom(0);
  EXPECT_NE(
      std::find(loaded.begin(), loaded.end(), "Пакет прошивки: версия 4, ключ ff043b8051f6a61c"),
      loaded.end());
  EXPECT_NE(std::find(loaded.begin(), loaded.end(), "Загружено 1024 байт"), loaded.end());
  board().flash().fill(0x00);
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(LinesFrom(before), kUpdateLines);
  EXPECT_TRUE(FlashHolds(bytes("fw.bin")));  // the pages converted by the bootloader

  // Without this reset, the assignment in Start would build the second window and controller while
  // the first pair still existed.
  rig.reset();
  Start(bytes("payload-bit.kvfw"), ".kvfw");
  const Lines refused = LinesFrom(0);
  ASSERT_GE(refused.size(), 2u);
  EXPECT_EQ(refused[1], "Пакет прошивки не принят (подпись неверна) " + files.back());
  EXPECT_EQ(std::count_if(refused.begin(), refused.end(),
                          [](const std::string& line) { return line.starts_with("Загружено"); }),
            0);
  ::unsetenv("KV318_TRUSTED_KEYS");
}

TEST_F(SimWindow, EraseFailuresArePerPage) {
  Start(RandomFirmware(10, 5), ".bin");
  board().faults().erase_fails = {5, 9};
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUErasePage->trigger();
  // The page-wise erase logs a failing page twice before going on to the next, and a failure does
  // not end the pass: page 9 is still reached after page 5.
  EXPECT_EQ(LinesFrom(before),
            (Lines{"Cтирание...", "Ошибка стирания страницы 5", "Ошибка стирания страницы 5",
                   "Ошибка стирания страницы 9", "Ошибка стирания страницы 9", "Cтирание - ERR"}));
  EXPECT_FALSE(rig->window->OperationOk());
  // Whole-area erase reports only its summary.
  rig->window->MainMenuCPUEraseAll->trigger();
  EXPECT_EQ(rig->Lines().back(), "Cтирание - ERR");
}

TEST_F(SimWindow, BlankCheckFindsProgrammedPages) {
  Start(RandomFirmware(10, 6), ".bin");
  board().flash().fill(0xFF);
  // Offset 3 * 256 + 17 = 785 lies in page 3, which spans 768 to 1023. One byte that is not 0xFF
  // is enough to fail the page.
  board().flash()[3 * 256 + 17] = 0x00;
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUTestErasePage->trigger();
  EXPECT_EQ(LinesFrom(before), (Lines{"Проверка стирания...", "Ошибка проверки стирания страницы 3",
                                      "Проверка стирания - ERR"}));
  rig->window->MainMenuCPUTestEraseAll->trigger();
  EXPECT_EQ(rig->Lines().back(), "Проверка стирания - ERR");
  board().flash().fill(0xFF);
  rig->window->MainMenuCPUTestEraseAll->trigger();
  EXPECT_EQ(rig->Lines().back(), "Проверка стирания - OK");
}

TEST_F(SimWindow, WriteAndVerifyFailuresNameTheirPages) {
  const auto firmware = RandomFirmware(2000, 7);  // pages 0..7
  Start(firmware, ".bin");
  // Blank flash makes the skipped page 3 hold 0xFF, which differs from the random image when it is
  // verified below.
  board().flash().fill(0xFF);
  board().faults().write_fails = {3};
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUWrite->trigger();
  EXPECT_EQ(LinesFrom(before),
            (Lines{"Программирование...", "Ошибка записи страницы 3", "Программирование - ERR"}));
  board().faults().write_fails.clear();
  // Page 6 was written correctly, so its error comes from this fault alone, while page 3 fails on
  // its content.
  board().faults().verify_fails = {6};
  const std::size_t middle = rig->Lines().size();
  rig->window->MainMenuCPUTestWrite->trigger();
  // Page 3 was never written, so it does not match either.
  EXPECT_EQ(LinesFrom(middle),
            (Lines{"Проверка программирования...", "Ошибка проверки записи страницы 3",
                   "Ошибка проверки записи страницы 6", "Проверка программирования - ERR"}));
}

TEST_F(SimWindow, BoardLeavingMidPassFailsEveryLaterPage) {
  Start(RandomFirmware(10, 8), ".bin");
  // Each page takes a request and a reply, so 22 exchanges cover the 11 pages 0 to 10.
  board().faults().unplug_after = 2 * 11;  // gone after page 10's exchange
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUErasePage->trigger();
  const Lines lines = LinesFrom(before);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Cтирание...");
  EXPECT_EQ(lines[1], "Ошибка стирания страницы 11");
  EXPECT_EQ(lines.back(), "Cтирание - ERR");
  // Pages 11 to 223 are 213 pages, giving 426 error lines and 428 with the heading and the
  // summary. The pass does not stop when the board is gone.
  EXPECT_EQ(lines.size(), 2u + 2u * 213u);  // pages 11..223, each twice, and the summary
  // Failed sends take no wait, so the removal is handled once the operation has returned.
  QCoreApplication::processEvents();
  EXPECT_EQ(rig->Lines().back(), "Извлечено [KV318 Bootloader]");
  EXPECT_FALSE(rig->window->Attached());
  EXPECT_FALSE(rig->window->ControllerMenuEnabled());
  EXPECT_TRUE(rig->window->FileMenuEnabled());
}

TEST_F(SimWindow, BoardLeavingDuringAWaitEndsWithTheControllerMenuOff) {
  Start(RandomFirmware(10, 8), ".bin");
  board().faults().unplug_after = 1;  // gone right after the erase request
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUEraseAll->trigger();
  // Here the request got through, so the operation waits, and the clock's hook processes events
  // during that wait. The removal is therefore logged before the summary, unlike in the test
  // above.
  EXPECT_EQ(LinesFrom(before),
            (Lines{"Cтирание...", "Извлечено [KV318 Bootloader]", "Cтирание - ERR"}));
  EXPECT_FALSE(rig->window->Attached());
  EXPECT_FALSE(rig->window->ControllerMenuEnabled());
  EXPECT_TRUE(rig->window->FileMenuEnabled());
}

TEST_F(SimWindow, UpdateFailureAnsweredYesAfterTheFaultIsGone) {
  const auto firmware = RandomFirmware(3000, 9);
  Start(firmware, ".bin");
  board().faults().write_fails = {2};
  rig->dialogs->answers = {true};
  // The fault is cleared while the question is up, so the repeat that follows the yes meets a
  // sound board.
  rig->dialogs->on_ask = [this] { board().faults().write_fails.clear(); };
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUUpDate->trigger();
  Lines expected = {"**** ОБНОВЛЕНИЕ ****",     "Cтирание - OK",
                    "Проверка стирания - OK",   "Программирование...",
                    "Ошибка записи страницы 2", "Программирование - ERR"};
  // Yes repeats the update from the erase, not from the failed write, so a full set of lines
  // follows the failed attempt.
  expected.insert(expected.end(), kUpdateLines.begin(), kUpdateLines.end());
  EXPECT_EQ(LinesFrom(before), expected);
  EXPECT_EQ(rig->dialogs->asked, 1);
  EXPECT_TRUE(FlashHolds(firmware));
}

TEST_F(SimWindow, UpdateFailureAnsweredNoStaysInTheBootloader) {
  Start(RandomFirmware(3000, 10), ".bin");
  board().faults().verify_fails = {1};
  rig->dialogs->answers = {false};
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_EQ(rig->Lines().back(), "Проверка программирования - ERR");
  EXPECT_EQ(rig->dialogs->asked, 1);
  // Ten times the 5 ms replug delay, so a board wrongly told to start its application would have
  // had time to leave.
  PumpFor(50);
  EXPECT_EQ(board().firmware(), Firmware::kBootloader);
  EXPECT_TRUE(rig->window->Attached());
  EXPECT_TRUE(rig->window->ControllerMenuEnabled());
}

TEST_F(SimWindow, ExitAfterASuccessfulUpdateClosesTheWindow) {
  const auto firmware = RandomFirmware(700, 11);
  Start(firmware, ".bin", {"EXIT"});
  rig->window->MainMenuCPUUpDate->trigger();
  EXPECT_FALSE(rig->window->isVisible());
  EXPECT_TRUE(FlashHolds(firmware));
  EXPECT_EQ(rig->clock.waits.back(), (kv318::testing::FakeClock::Taken{WaitKind::kPump, 2000}));
}

TEST_F(SimWindow, RunAppStartsTheApplicationOfTheBootloader) {
  // Start is not used because it always names an image file, and this command line holds only
  // RUNAPP. Its needed steps are repeated here, without the clock hook.
  kv318::testing::EnsureApplication<QApplication>("updater_window_tests");
  VirtualKv318::Settings settings;
  settings.firmware = Firmware::kBootloader;
  auto controller = std::make_unique<InProcessController>(settings, true);
  controller->replug_delay_ms = 5;
  sim = controller.get();
  rig = std::make_unique<WindowRig>(QStringList{"RUNAPP"}, std::move(controller));
  // The result is not checked: if the lines never come, the comparison below fails and prints the
  // log as it stands.
  PumpUntil([&] { return LinesFrom(1).size() >= 3; }, 10000);
  EXPECT_EQ(LinesFrom(1), (Lines{"Найдено [KV318 Bootloader]", "Номер версии прошивки - 2",
                                 "Извлечено [KV318 Bootloader]"}));
  EXPECT_EQ(board().firmware(), Firmware::kApplication);
  EXPECT_FALSE(rig->window->ControllerMenuEnabled());
}

TEST_F(SimWindow, RestartBringsTheBootloaderBack) {
  Start(RandomFirmware(10, 13), ".bin");
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPUReboot->trigger();
  EXPECT_EQ(rig->dialogs->beeps, 1);
  // Four lines mean the board has left and come back: the attempt, the removal, the arrival and
  // the version.
  PumpUntil([&] { return LinesFrom(before).size() >= 4; }, 10000);
  EXPECT_EQ(LinesFrom(before), (Lines{"Попытка перезагрузки...", "Извлечено [KV318 Bootloader]",
                                      "Найдено [KV318 Bootloader]", "Номер версии прошивки - 2"}));
  EXPECT_TRUE(rig->window->Attached());
  EXPECT_TRUE(rig->window->ControllerMenuEnabled());
}

TEST_F(SimWindow, StartingTheApplicationLetsTheBoardGo) {
  Start(RandomFirmware(10, 14), ".bin");
  const std::size_t before = rig->Lines().size();
  rig->window->MainMenuCPURunApp->trigger();
  EXPECT_FALSE(rig->window->ControllerMenuEnabled());  // it left during the 1 s wait
  PumpUntil([&] { return LinesFrom(before).size() >= 2; }, 10000);
  EXPECT_EQ(LinesFrom(before),
            (Lines{"Попытка запуска приложения...", "Извлечено [KV318 Bootloader]"}));
  EXPECT_EQ(board().firmware(), Firmware::kApplication);
}

TEST_F(SimWindow, KeepAliveReachesTheBoard) {
  Start(RandomFirmware(10, 12), ".bin");
  // Drops the traffic of the board's arrival, so the trace holds only what the timer call sends.
  board().trace().clear();
  rig->window->TimerNoSleepTimer();
  // An assertion that ends the test, because the lines below index the trace.
  ASSERT_EQ(board().trace().size(), 2u);
  EXPECT_TRUE(board().trace()[0].set_feature);
  EXPECT_EQ(board().trace()[0].report, (Report{0, 0xF2, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kv318::updater
