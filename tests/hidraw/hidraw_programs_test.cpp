// The real programs on the real device path: KV318 and KV318_BOOT open hidraw nodes through
// hidapi and find them through libudev, on nodes emulated by umockdev with the virtual board
// behind them. Their logs are read from standard output; clicks are real ones, under Xvfb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <thread>

#include "sim/hidraw/hidraw_testbed.h"
#include "tests/e2e/process.h"
#include "tests/e2e/x_server.h"
#include "tests/hidraw/hidraw_fixture.h"
#include "tests/support/program_output.h"

namespace kv318 {
namespace {

using namespace std::chrono_literals;
using e2e::Process;
using e2e::XServer;
using sim::Firmware;
using sim::HidrawTestbed;
using Fault = HidrawTestbed::IoctlFault;
using testing::Count;
using testing::ReadAll;

const std::string kAttached = "USB-устройство KV318 подключено";
const std::string kDetached = "USB-устройство KV318 извлечено";
const std::string kRestarting = "Перезапуск устройства...";

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A firmware image of `size` bytes that differs from page to page.
std::vector<std::uint8_t> FirmwareImage(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return image;
}

HidrawTestbed::BoardOptions Board(Firmware firmware,
                                  std::chrono::milliseconds replug_delay = 200ms) {
  HidrawTestbed::BoardOptions options;
  options.settings.firmware = firmware;
  options.replug_delay = replug_delay;
  return options;
}

class RealPath : public testing::HidrawFixture {
 protected:
  // Starts a program on the emulated nodes, noticing hot-plug the way `hotplug` says; on the
  // offscreen platform unless a display is given. `prefix` runs it through another program.
  std::unique_ptr<Process> Start(const char* binary, const QStringList& args,
                                 const std::string& display = {}, const char* hotplug = "monitor",
                                 const std::vector<std::string>& prefix = {}) {
    auto env = testbed_->ChildEnvironment();
    env.emplace_back("KV318_VIRTUAL_DEVICE", "");
    env.emplace_back("KV318_HOTPLUG", hotplug);
    if (display.empty()) {
      env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    } else {
      env.emplace_back("QT_QPA_PLATFORM", "xcb");
      env.emplace_back("DISPLAY", display);
    }
    std::string program = binary;
    QStringList arguments = args;
    if (!prefix.empty()) {
      program = prefix.front();
      QStringList before;
      for (std::size_t i = 1; i < prefix.size(); ++i) before << QString::fromStdString(prefix[i]);
      before << binary;
      arguments = before + args;
    }
    // Standard error goes to a file of its own, for failure messages.
    const std::string errors = Path("stderr-" + std::to_string(++started_));
    auto process = std::make_unique<Process>(program, arguments, env, errors);
    EXPECT_TRUE(process->started()) << binary;
    return process;
  }

  // How many identify replies the board has given as a bootloader.
  int BootloaderIdentifications(int board) {
    int count = 0;
    testbed_->WithBoard(board, [&](sim::VirtualKv318& model) {
      for (const sim::TraceEntry& entry : model.trace()) {
        if (!entry.set_feature && entry.ok && entry.report[1] == 0x1D && entry.report[2] == '2') {
          ++count;
        }
      }
    });
    return count;
  }

  std::vector<std::uint8_t> Flash(int board) {
    std::vector<std::uint8_t> flash;
    testbed_->WithBoard(board, [&](sim::VirtualKv318& model) {
      flash.assign(model.flash().begin(), model.flash().end());
    });
    return flash;
  }

  // Opens KV318_BOOT's Controller menu and chooses its first item, *** ОБНОВИТЬ ***; once more
  // when a popup slow to show missed the keys.
  static bool ChooseUpdate(XServer& x, const std::string& window, Process& updater) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int from = static_cast<int>(updater.lines().size());
      x.Click(window, 80, 10);
      std::this_thread::sleep_for(300ms);
      x.Keys({"Down", "Return"});
      if (updater.WaitForLine("**** ОБНОВЛЕНИЕ ****", 5s, from) >= 0) return true;
      x.Keys({"Escape", "Escape"});
    }
    return false;
  }

  // For failure messages: whether and how the program ended.
  static std::string Ended(const Process& process) {
    return process.running() ? "(still running)\n"
                             : "(ended with " + std::to_string(process.exit_code()) + ")\n";
  }

  // What the last program started wrote on standard error.
  std::string LastErrors() const { return ReadAll(Path("stderr-" + std::to_string(started_))); }

  int started_ = 0;
};

TEST_F(RealPath, EachProgramAttachesItsFirmwareOnItsOwnNode) {
  const int application = testbed_->AddBoard(Board(Firmware::kApplication));
  const int bootloader = testbed_->AddBoard(Board(Firmware::kBootloader));
  ASSERT_NE(testbed_->NodeOf(application), testbed_->NodeOf(bootloader));
  auto configurator = Start(KV318_BIN, {});
  auto updater = Start(KV318_BOOT_BIN, {});
  ASSERT_GE(configurator->WaitForLine(kAttached, 30s), 0) << configurator->Transcript();
  const int found = updater->WaitForLine("Найдено [KV318 Bootloader]", 30s);
  ASSERT_GE(found, 0) << updater->Transcript();
  EXPECT_GE(updater->WaitForLine("Номер версии прошивки - 2", 10s, found), 0)
      << updater->Transcript();
  // Neither says a word about the other's device.
  configurator->Drain(500ms);
  EXPECT_EQ(configurator->lines(), std::vector<std::string>{kAttached});
  for (const auto& line : updater->lines()) EXPECT_EQ(line.find("Ошибка"), std::string::npos);
}

// The product's main flow across two re-enumerations, with the device back on the same node
// each time: application -> restart -> bootloader -> start of the application -> application.
struct RoundTrip {
  std::chrono::milliseconds replug_delay;
  const char* hotplug;
};

void PrintTo(const RoundTrip& trip, std::ostream* out) {
  *out << trip.hotplug << ", back after " << trip.replug_delay.count() << " ms";
}

class RestartRoundTrip : public RealPath, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(RestartRoundTrip, BothProgramsSeeTheDeviceLeaveAndComeBackOnTheSameNode) {
  XServer x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb or xdotool missing";
  const int board = testbed_->AddBoard(Board(Firmware::kApplication, GetParam().replug_delay));
  const std::string node = testbed_->NodeOf(board);

  auto configurator = Start(KV318_BIN, {}, x.display(), GetParam().hotplug);
  const int attached = configurator->WaitForLine(kAttached, 30s);
  ASSERT_GE(attached, 0) << configurator->Transcript();
  const std::string window = x.WindowNamed("^KV318\\.exe \\(V1\\)$");
  ASSERT_FALSE(window.empty());
  int restart = -1;
  x.ClickUntil(window, 104 + 40, 392 + 11, [&] {  // Перезапуск
    restart = configurator->WaitForLine(kRestarting, 10s, attached);
    return restart >= 0;
  });
  ASSERT_GE(restart, 0) << configurator->Transcript();
  const int removed = configurator->WaitForLine(kDetached, 30s, restart);
  ASSERT_GE(removed, 0) << configurator->Transcript();
  ASSERT_TRUE(testbed_->WaitFor([&] { return testbed_->Arrivals(board) == 2; }, 30s));
  EXPECT_EQ(testbed_->NodeOf(board), node);
  // KV318 looks at the bootloader once (and lets it go) before KV318_BOOT starts: two programs
  // talking to one device at once would spoil each other's exchanges, here as on hardware.
  ASSERT_TRUE(testbed_->WaitFor([&] { return BootloaderIdentifications(board) >= 1; }, 30s));

  auto runapp = Start(KV318_BOOT_BIN, {"RUNAPP"}, {}, GetParam().hotplug);
  const int found = runapp->WaitForLine("Найдено [KV318 Bootloader]", 30s);
  ASSERT_GE(found, 0) << runapp->Transcript();
  EXPECT_GE(runapp->WaitForLine("Извлечено [KV318 Bootloader]", 30s, found), 0)
      << runapp->Transcript();
  ASSERT_TRUE(testbed_->WaitFor([&] { return testbed_->Arrivals(board) == 3; }, 30s));
  EXPECT_EQ(testbed_->NodeOf(board), node);

  const int again = configurator->WaitForLine(kAttached, 30s, removed);
  ASSERT_GE(again, 0) << configurator->Transcript();
  // Between the two attachments: the restart, one removal, nothing else (the bootloader on the
  // same node is passed over without a word).
  const auto& lines = configurator->lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + restart, lines.begin() + again + 1),
            (std::vector<std::string>{kRestarting, kDetached, kAttached}))
      << configurator->Transcript();
}

INSTANTIATE_TEST_SUITE_P(SameNode, RestartRoundTrip,
                         ::testing::Values(RoundTrip{50ms, "monitor"}, RoundTrip{300ms, "monitor"},
                                           RoundTrip{2000ms, "monitor"}, RoundTrip{50ms, "poll"},
                                           RoundTrip{300ms, "poll"}, RoundTrip{2000ms, "poll"}),
                         [](const ::testing::TestParamInfo<RoundTrip>& trip) {
                           return std::string(trip.param.hotplug) + "_" +
                                  std::to_string(trip.param.replug_delay.count()) + "ms";
                         });

// The whole update through the real path, from a .bin and from a .cbin file, ending with the
// flash equal to the image and the application running on the same node.
TEST_F(RealPath, AFullUpdateFromBinAndCbinLeavesTheImageInTheFlash) {
  XServer x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb or xdotool missing";
  const std::vector<std::uint8_t> image = FirmwareImage(50000);
  std::vector<std::uint8_t> padded = image;
  padded.resize(sim::kFlashSize, 0xFF);
  for (const bool cbin : {false, true}) {
    SCOPED_TRACE(cbin ? ".cbin" : ".bin");
    testbed_.reset();  // before the next is made: it takes the environment with it
    testbed_ = std::make_unique<HidrawTestbed>();
    const int board = testbed_->AddBoard(Board(Firmware::kBootloader));
    const std::string node = testbed_->NodeOf(board);
    const std::string file = Path(cbin ? "firmware.cbin" : "firmware.bin");
    const std::vector<std::uint8_t> bytes = cbin ? sim::MakeCbin(image) : image;
    WriteFile(file, std::string(bytes.begin(), bytes.end()));

    auto updater = Start(KV318_BOOT_BIN, {QString::fromStdString(file), "EXIT"}, x.display());
    ASSERT_GE(updater->WaitForLine("Номер версии прошивки - 2", 30s), 0)
        << updater->Transcript() << Ended(*updater) << LastErrors();
    const std::string window = x.WindowNamed("^KV318BOOT \\(V2\\)$");
    ASSERT_FALSE(window.empty());
    ASSERT_TRUE(ChooseUpdate(x, window, *updater)) << updater->Transcript() << LastErrors();
    const int ok = updater->WaitForLine("*** ОБНОВЛЕНИЕ - OK ***", 180s);
    ASSERT_GE(ok, 0) << updater->Transcript() << Ended(*updater) << LastErrors();
    // The start of the application takes the bootloader off its node before the program ends.
    EXPECT_GE(updater->WaitForLine("Извлечено [KV318 Bootloader]", 30s, ok), 0)
        << updater->Transcript();
    ASSERT_TRUE(updater->WaitForExit(60s)) << updater->Transcript() << LastErrors();
    for (const auto& line : updater->lines()) EXPECT_EQ(line.find("ERR"), std::string::npos);

    ASSERT_TRUE(testbed_->WaitFor([&] { return testbed_->Arrivals(board) == 2; }, 30s));
    EXPECT_EQ(testbed_->NodeOf(board), node);
    EXPECT_TRUE(Flash(board) == padded);
    testbed_->WithBoard(board, [](sim::VirtualKv318& model) {
      EXPECT_EQ(model.firmware(), Firmware::kApplication);
    });
  }
}

class BatchLoad : public RealPath {
 protected:
  // Loads a settings file with KV318's batch mode; returns the finished program.
  std::unique_ptr<Process> Load() {
    const std::string ini = Path("settings.ini");
    WriteFile(ini,
              "[LED_T]\r\nSTATE1=11\r\nSTATE3=300\r\nDEFAULT2=0x1F\r\n"
              "[LED_RGB]\r\nSTATE15=$FF\r\nDEFAULT1=7\r\n[SYS]\r\nTEMP_DELAY=9\r\n");
    auto batch = Start(KV318_BIN, {QString::fromStdString(ini)});
    EXPECT_TRUE(batch->WaitForExit(60s)) << batch->Transcript();
    return batch;
  }

  void ExpectLoaded(int board) {
    testbed_->WithBoard(board, [](sim::VirtualKv318& model) {
      EXPECT_EQ(model.temp_leds()[0], 11);
      EXPECT_EQ(model.temp_leds()[2], 300 % 256);
      EXPECT_EQ(model.rgb_leds()[14], 0xFF);
      EXPECT_EQ(model.eeprom()[6], 0x1F);  // default of temperature LED 2
      EXPECT_EQ(model.eeprom()[10], 7);    // default of external LED 1
      EXPECT_EQ(model.eeprom()[27], 9);    // the temperature delay
    });
  }
};

// A device without a manufacturer string is not ours: passed over without a word, and the
// KV318 on the next node is the one loaded.
TEST_F(BatchLoad, LoadsTheFileIntoTheKv318AndPassesOverANamelessDevice) {
  auto nameless = Board(Firmware::kApplication);
  nameless.manufacturer_string = false;
  const int other = testbed_->AddBoard(nameless);
  const int board = testbed_->AddBoard(Board(Firmware::kApplication));
  ASSERT_EQ(testbed_->NodeOf(other), "/dev/hidraw0");
  auto batch = Load();
  EXPECT_EQ(batch->exit_code(), 0) << batch->Transcript();
  EXPECT_GE(batch->WaitForLine("Загружен файл " + Path("settings.ini"), 0ms), 0)
      << batch->Transcript();
  ExpectLoaded(board);
  testbed_->WithBoard(other, [](sim::VirtualKv318& model) { EXPECT_EQ(model.temp_leds()[0], 0); });
}

// Failures as the kernel reports them: one of each costs a try and the load still succeeds; a
// device that fails every transfer once it has identified itself (gone, or broken) fails it.
TEST_F(BatchLoad, KernelTransferErrorsCostATryAndPersistentOnesFailTheLoad) {
  const int board = testbed_->AddBoard(Board(Firmware::kApplication));
  for (const Fault& fault : {Fault{Fault::On::kSetFeature, EPIPE, -1, 0ms, 1, 3},
                             Fault{Fault::On::kGetFeature, ETIMEDOUT, -1, 50ms, 1, 3},
                             Fault{Fault::On::kGetFeature, 0, 5, 0ms, 1, 3},
                             Fault{Fault::On::kSetFeature, 0, 8, 0ms, 1, 3}}) {
    testbed_->InjectFault(board, fault);
  }
  auto loaded = Load();
  EXPECT_EQ(loaded->exit_code(), 0) << loaded->Transcript();
  ExpectLoaded(board);

  for (const int error : {EIO, ENODEV}) {
    SCOPED_TRACE(error);
    testbed_.reset();
    testbed_ = std::make_unique<HidrawTestbed>();
    const int broken = testbed_->AddBoard(Board(Firmware::kApplication));
    testbed_->InjectFault(broken, Fault{Fault::On::kGetFeature, error, -1, 0ms, 1'000'000, 1});
    auto failed = Load();
    EXPECT_NE(failed->exit_code(), 0) << failed->Transcript();
    EXPECT_GE(failed->WaitForLine(kAttached, 0ms), 0) << failed->Transcript();
    EXPECT_GE(failed->WaitForLine("Ошибка записи EEPROM", 0ms), 0) << failed->Transcript();
  }
}

// Without the right to open the node, the program says so and names the node and the way out.
TEST_F(RealPath, ANodeTheUserMayNotOpenGetsTheAccessHint) {
  auto options = Board(Firmware::kApplication);
  // root opens any node: the program then runs as nobody, and the node is root's own.
  const bool root = ::geteuid() == 0;
  options.node_mode = root ? 0600 : 0;
  const int board = testbed_->AddBoard(options);
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
  auto configurator =
      Start(KV318_BIN, {}, {}, "monitor", root ? as_nobody : std::vector<std::string>{});
  const int failed = configurator->WaitForLine("Ошибка подключения к USB-устройству", 30s);
  ASSERT_GE(failed, 0) << configurator->Transcript() << LastErrors();
  const int hint = configurator->WaitForLine("Нет доступа к", 10s, failed);
  ASSERT_EQ(hint, failed + 1) << configurator->Transcript();
  EXPECT_EQ(configurator->lines()[hint],
            "Нет доступа к " + testbed_->NodeOf(board) +
                ": установите правило udev 70-kv318.rules (README, «Права доступа»)");
}

// kv318ctl on the real device path: each unit is restarted into its bootloader, which the
// kernel hands a node it just freed, found again by its unique number, updated and started; both
// at once, with the udev monitor and with the poll.
TEST_F(RealPath, Kv318ctlUpdatesEveryUnitAcrossItsRestart) {
  for (const char* hotplug : {"monitor", "poll"}) {
    SCOPED_TRACE(hotplug);
    if (std::string(hotplug) != "monitor") {
      testbed_.reset();  // one test bed at a time in a process
      testbed_ = std::make_unique<HidrawTestbed>();
    }
    HidrawTestbed::BoardOptions first = Board(Firmware::kApplication);
    first.settings.unique_number = 0x11;
    HidrawTestbed::BoardOptions second = Board(Firmware::kApplication);
    second.settings.unique_number = 0x22;
    const int a = testbed_->AddBoard(first);
    const int b = testbed_->AddBoard(second);
    const std::string node_a = testbed_->NodeOf(a);
    const std::string node_b = testbed_->NodeOf(b);
    const std::vector<std::uint8_t> image = FirmwareImage(20000);
    WriteFile(Path("fw.bin"), std::string(image.begin(), image.end()));

    auto list = Start(KV318CTL_BIN, {"list"}, {}, hotplug);
    ASSERT_TRUE(list->WaitForExit(30s)) << list->Transcript();
    EXPECT_EQ(list->exit_code(), 0) << LastErrors();
    ASSERT_EQ(list->lines().size(), 2u) << list->Transcript();
    EXPECT_EQ(list->lines()[0].rfind("0x00000011  " + node_a + "  1-1  application", 0), 0u)
        << list->Transcript();

    auto update =
        Start(KV318CTL_BIN, {"--json", "update", QString::fromStdString(Path("fw.bin")), "--all"},
              {}, hotplug);
    ASSERT_TRUE(update->WaitForExit(120s)) << update->Transcript() << LastErrors();
    EXPECT_EQ(update->exit_code(), 0) << update->Transcript() << LastErrors();
    EXPECT_EQ(update->lines().back(),
              R"({"event":"summary","failed":0,"operation":"update","passed":2})");
    for (const int board : {a, b}) {
      const std::vector<std::uint8_t> flash = Flash(board);
      EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << board;
      EXPECT_EQ(BootloaderIdentifications(board), 2) << board;  // found there, version asked
    }
    // Both came back on the two nodes they had, but restarted together they may have swapped
    // them: the kernel hands the lowest free node to whichever returns first. Each was found by its
    // unique number all the same.
    EXPECT_EQ(std::minmax(testbed_->NodeOf(a), testbed_->NodeOf(b)), std::minmax(node_a, node_b));
    testbed_->WithBoard(
        a, [](sim::VirtualKv318& model) { EXPECT_EQ(model.firmware(), Firmware::kApplication); });
  }
}

// One exchange at a time per unit, across processes: while one kv318ctl updates a unit (holding
// its node's lock throughout, and again on the bootloader's node as soon as it has it), another
// kv318ctl lists the units over and over. The lists find the unit busy instead of slipping their
// identify request between the update's request and its reply, and the update goes through.
TEST_F(RealPath, Kv318ctlListsInALoopNeverBreakAnotherKv318ctlsUpdate) {
  HidrawTestbed::BoardOptions options = Board(Firmware::kApplication);
  options.settings.unique_number = 0x11;
  const int board = testbed_->AddBoard(options);
  const std::vector<std::uint8_t> image = FirmwareImage(20000);
  WriteFile(Path("fw.bin"), std::string(image.begin(), image.end()));

  auto update =
      Start(KV318CTL_BIN, {"-u", "0x11", "update", QString::fromStdString(Path("fw.bin"))});
  const int update_errors = started_;
  int lists = 0;
  int busy = 0;
  std::string seen;
  // Looked at between the lists, so that its end is seen (and its output taken in).
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!update->WaitForExit(10ms) && std::chrono::steady_clock::now() < deadline) {
    auto list = Start(KV318CTL_BIN, {"--json", "list"});
    ASSERT_TRUE(list->WaitForExit(30s)) << list->Transcript();
    EXPECT_EQ(list->exit_code(), 0) << list->Transcript() << LastErrors();
    ++lists;
    for (const std::string& line : list->lines()) {
      if (line.find(R"("problem":"busy")") != std::string::npos) ++busy;
      if (line.find(R"("event":"unit")") != std::string::npos && seen.size() < 4000) {
        seen += line + "\n";
      }
    }
  }
  ASSERT_TRUE(update->WaitForExit(120s)) << update->Transcript();
  const std::string update_stderr = ReadAll(Path("stderr-" + std::to_string(update_errors)));
  EXPECT_EQ(update->exit_code(), 0) << update->Transcript() << update_stderr;
  EXPECT_TRUE(std::equal(image.begin(), image.end(), Flash(board).begin()));
  testbed_->WithBoard(
      board, [](sim::VirtualKv318& model) { EXPECT_EQ(model.firmware(), Firmware::kApplication); });
  EXPECT_GT(busy, 0) << lists << " lists:\n" << seen;
}

// Two units fresh from assembly with one number, on two places of a hub: kv318ctl tells them
// apart by their ports, and each is found again on its own port after its restart, whichever node
// the kernel hands it.
TEST_F(RealPath, Kv318ctlTellsTwinsApartByTheirPorts) {
  std::vector<int> boards;
  for (const char* port : {"2.1", "2.2"}) {
    HidrawTestbed::BoardOptions options = Board(Firmware::kApplication);
    options.settings.unique_number = 0x11;
    options.port = port;
    boards.push_back(testbed_->AddBoard(options));
  }
  const std::vector<std::uint8_t> image = FirmwareImage(20000);
  WriteFile(Path("fw.bin"), std::string(image.begin(), image.end()));

  auto list = Start(KV318CTL_BIN, {"list"}, {}, "monitor");
  ASSERT_TRUE(list->WaitForExit(30s)) << list->Transcript();
  EXPECT_EQ(list->exit_code(), 0) << LastErrors();
  ASSERT_EQ(list->lines().size(), 3u) << list->Transcript();
  EXPECT_EQ(list->lines()[0].rfind(
                "0x00000011@1-2.1  " + testbed_->NodeOf(boards[0]) + "  1-2.1  application", 0),
            0u)
      << list->Transcript();
  EXPECT_EQ(list->lines()[1].rfind(
                "0x00000011@1-2.2  " + testbed_->NodeOf(boards[1]) + "  1-2.2  application", 0),
            0u)
      << list->Transcript();

  // The one on place 2 alone, by its port; then both.
  auto one = Start(KV318CTL_BIN, {"update", QString::fromStdString(Path("fw.bin")), "-p", "1-2.2"},
                   {}, "monitor");
  ASSERT_TRUE(one->WaitForExit(120s)) << one->Transcript() << LastErrors();
  EXPECT_EQ(one->exit_code(), 0) << one->Transcript() << LastErrors();
  EXPECT_FALSE(std::equal(image.begin(), image.end(), Flash(boards[0]).begin()));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), Flash(boards[1]).begin()));

  auto update =
      Start(KV318CTL_BIN, {"--json", "update", QString::fromStdString(Path("fw.bin")), "--all"}, {},
            "monitor");
  ASSERT_TRUE(update->WaitForExit(120s)) << update->Transcript() << LastErrors();
  EXPECT_EQ(update->exit_code(), 0) << update->Transcript() << LastErrors();
  EXPECT_EQ(update->lines().back(),
            R"({"event":"summary","failed":0,"operation":"update","passed":2})");
  for (const int board : boards) {
    const std::vector<std::uint8_t> flash = Flash(board);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << board;
    testbed_->WithBoard(board, [](sim::VirtualKv318& model) {
      EXPECT_EQ(model.firmware(), Firmware::kApplication);
    });
  }
}

// The station on the real path: units in either firmware are updated and configured across their
// restarts (the kernel handing out nodes again), a unit plugged in again is taken again, and a
// signal with no unit at work ends the run with the report written.
TEST_F(RealPath, Kv318ctlStationTakesEachPlugAcrossRestarts) {
  HidrawTestbed::BoardOptions first = Board(Firmware::kApplication);
  first.settings.unique_number = 0x11;
  HidrawTestbed::BoardOptions second = Board(Firmware::kBootloader);
  second.settings.unique_number = 0x22;
  const int a = testbed_->AddBoard(first);
  const int b = testbed_->AddBoard(second);
  const std::vector<std::uint8_t> image = FirmwareImage(20000);
  WriteFile(Path("fw.bin"), std::string(image.begin(), image.end()));
  WriteFile(Path("line.ini"), "[LED_T]\nSTATE3=200\n");

  auto station = Start(KV318CTL_BIN, {"--json", "station", QString::fromStdString(Path("fw.bin")),
                                      "--settings", QString::fromStdString(Path("line.ini")),
                                      "--report", QString::fromStdString(Path("station.csv"))});
  const auto counts = [](int passed, int running) {
    return R"({"event":"counts","failed":0,"operation":"station","passed":)" +
           std::to_string(passed) + R"(,"running":)" + std::to_string(running) + "}";
  };
  ASSERT_GE(station->WaitForLine(counts(2, 0), 120s), 0) << station->Transcript() << LastErrors();
  testbed_->Unplug(a);
  testbed_->Plug(a);
  ASSERT_GE(station->WaitForLine(counts(3, 0), 120s), 0) << station->Transcript() << LastErrors();
  station->Interrupt();
  ASSERT_TRUE(station->WaitForExit(30s)) << station->Transcript();
  // Stopped by the operator with no unit failed: 130, told apart from a failed unit's 1.
  EXPECT_EQ(station->exit_code(), 130) << LastErrors();
  EXPECT_EQ(station->lines().back(),
            R"({"event":"summary","failed":0,"operation":"station","passed":3})");
  for (const int board : {a, b}) {
    const std::vector<std::uint8_t> flash = Flash(board);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin())) << board;
    testbed_->WithBoard(board, [](sim::VirtualKv318& model) {
      EXPECT_EQ(model.firmware(), Firmware::kApplication);
      EXPECT_EQ(model.temp_leds()[2], 200);
    });
  }
  const std::string text = ReadAll(Path("station.csv"));
  EXPECT_EQ(Count(text, ",station,true,"), 3u) << text;
}

// Firmware packages on the real path: every spoiled test vector is refused with exit status 5
// and its reason before any unit is even identified (not one feature report on the wire); the
// good package updates the unit, which comes back reporting the package's version.
TEST_F(RealPath, Kv318ctlChecksAPackageBeforeAnyReportAndItsVersionAfter) {
  const std::string data = KV318_PACKAGE_DATA;
  ::setenv("KV318_TRUSTED_KEYS", dir_.path().toUtf8().constData(), 1);  // no key of the host's
  HidrawTestbed::BoardOptions options = Board(Firmware::kApplication);
  options.settings.unique_number = 0x11;
  options.settings.application_version = 3;
  const int board = testbed_->AddBoard(options);
  const QString key = QString::fromStdString(data + "/test-key.pub");
  const struct {
    const char* file;
    const char* says;
  } spoiled[] = {
      {"header-bit.kvfw", "the signature does not hold"},
      {"payload-bit.kvfw", "the signature does not hold"},
      {"signature-bit.kvfw", "the signature does not hold"},
      {"other-key.kvfw", "which is not trusted"},
      {"truncated.kvfw", "truncated"},
      {"longer.kvfw", "bytes after the signature"},
      {"format2.kvfw", "format version 2 is not known"},
  };
  for (const auto& c : spoiled) {
    auto update = Start(KV318CTL_BIN, {"update", QString::fromStdString(data + "/" + c.file),
                                       "--all", "--trusted-key", key});
    ASSERT_TRUE(update->WaitForExit(30s)) << update->Transcript();
    EXPECT_EQ(update->exit_code(), 5) << c.file;
    EXPECT_NE(LastErrors().find(c.says), std::string::npos) << c.file << ": " << LastErrors();
    testbed_->WithBoard(board, [&](sim::VirtualKv318& model) {
      EXPECT_TRUE(model.trace().empty()) << c.file << ": " << model.trace().size();
    });
  }
  // A raw image under --require-signed: refused alike.
  auto raw = Start(KV318CTL_BIN, {"update", QString::fromStdString(data + "/fw.bin"), "--all",
                                  "--require-signed"});
  ASSERT_TRUE(raw->WaitForExit(30s)) << raw->Transcript();
  EXPECT_EQ(raw->exit_code(), 5);
  testbed_->WithBoard(board, [](sim::VirtualKv318& model) { EXPECT_TRUE(model.trace().empty()); });

  // The good package: flashed, and the unit, whose application reports the version its image
  // carries, comes back with the package's 4.
  testbed_->WithBoard(board, [](sim::VirtualKv318& model) {
    model.settings().application_version_at = 16;
    model.flash()[16] = 3;
    model.flash()[17] = 0;
  });
  auto update =
      Start(KV318CTL_BIN, {"--json", "update", QString::fromStdString(data + "/good.kvfw"), "--all",
                           "--trusted-key", key});
  ASSERT_TRUE(update->WaitForExit(120s)) << update->Transcript() << LastErrors();
  EXPECT_EQ(update->exit_code(), 0) << update->Transcript() << LastErrors();
  std::ifstream in(data + "/fw.bin", std::ios::binary);
  const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  const std::vector<std::uint8_t> flash = Flash(board);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
  ::unsetenv("KV318_TRUSTED_KEYS");
}

}  // namespace
}  // namespace kv318
