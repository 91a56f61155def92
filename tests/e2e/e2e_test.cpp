// The whole journey with the real programs: kv318-sim serves a virtual KV318 on a real socket,
// KV318 and KV318_BOOT are started as a user starts them, and their logs are read from standard
// output. Where a click is needed it is a real one, under Xvfb, with xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/process.h"
#include "tests/e2e/sim_fixture.h"
#include "tests/e2e/x_server.h"

namespace kv318::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSite = KV318_SUPPORT_SITE_TEXT;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A firmware image of `size` bytes that differs from page to page.
std::string FirmwareImage(std::size_t size) {
  std::string image(size, '\0');
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return image;
}

class EndToEnd : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    sim_options_ = {"--replug-delay-ms", "200"};
  }

  std::unique_ptr<Process> StartProgram(const char* binary, const QStringList& args,
                                        const std::string& display = {}) {
    std::vector<std::pair<std::string, std::string>> env{{"KV318_VIRTUAL_DEVICE", socket_}};
    if (display.empty()) {
      env.emplace_back("QT_QPA_PLATFORM", "offscreen");
    } else {
      env.emplace_back("QT_QPA_PLATFORM", "xcb");
      env.emplace_back("DISPLAY", display);
    }
    auto program = std::make_unique<Process>(binary, args, env);
    EXPECT_TRUE(program->started()) << binary;
    return program;
  }
};

TEST_F(EndToEnd, RunappStartsTheApplicationAtOnceAndTheRemovalFollows) {
  StartSim({"--mode", "bootloader"});
  auto boot = StartProgram(KV318_BOOT_BIN, {"RUNAPP"});
  const int found = boot->WaitForLine("Найдено [", 30s);
  ASSERT_GE(found, 0) << boot->Transcript();
  const int version = boot->WaitForLine("Номер версии прошивки - 2", 5s, found);
  ASSERT_GE(version, 0) << boot->Transcript();
  EXPECT_GE(boot->WaitForLine("Извлечено [", 30s, version), 0) << boot->Transcript();
  EXPECT_EQ(boot->lines().front(), "Посетите сайт " + kSite);
}

TEST_F(EndToEnd, BootloaderVersionThreeIsTurnedAway) {
  StartSim({"--mode", "bootloader", "--boot-version", "3"});
  auto boot = StartProgram(KV318_BOOT_BIN, {});
  const int first = boot->WaitForLine("Номер версии прошивки : 3", 30s);
  ASSERT_GE(first, 0) << boot->Transcript();
  ASSERT_GE(boot->WaitForLine("Посетите сайт " + kSite, 5s, first), 0);
  const auto& lines = boot->lines();
  ASSERT_GT(lines.size(), static_cast<std::size_t>(first + 2));
  EXPECT_EQ(lines[first + 1], "Требуется обновление программы KV318BOOT.exe");
  EXPECT_EQ(lines[first + 2], "Посетите сайт " + kSite);
}

TEST_F(EndToEnd, EachProgramPassesOverTheOtherFirmwareWithoutAWord) {
  StartSim({"--mode", "application"});
  auto boot = StartProgram(KV318_BOOT_BIN, {});
  auto configurator = StartProgram(KV318_BIN, {});
  ASSERT_GE(configurator->WaitForLine("USB-устройство KV318 подключено", 30s), 0)
      << configurator->Transcript();
  boot->Drain(1500ms);
  EXPECT_EQ(boot->lines(), std::vector<std::string>{"Посетите сайт " + kSite})
      << boot->Transcript();
  configurator->Terminate();
  boot->Terminate();
  sim_->Terminate();

  StartSim({"--mode", "bootloader"});
  auto configurator2 = StartProgram(KV318_BIN, {});
  auto boot2 = StartProgram(KV318_BOOT_BIN, {});
  ASSERT_GE(boot2->WaitForLine("Номер версии прошивки - 2", 30s), 0) << boot2->Transcript();
  configurator2->Drain(1500ms);
  EXPECT_TRUE(configurator2->lines().empty()) << configurator2->Transcript();
}

TEST_F(EndToEnd, HelpAndVersionPrintAndExit) {
  struct Case {
    const char* binary;
    const char* argument;
    const char* expected;
  };
  for (const Case& c : {Case{KV318_BIN, "--help", "Usage: KV318 [SETTINGS-FILE]"},
                        Case{KV318_BIN, "--version", "KV318 (V1) "},
                        Case{KV318_BOOT_BIN, "--help", "Usage: KV318_BOOT [FIRMWARE-FILE"},
                        Case{KV318_BOOT_BIN, "-h", "Usage: KV318_BOOT [FIRMWARE-FILE"},
                        Case{KV318_BOOT_BIN, "--version", "KV318_BOOT (V2) "}}) {
    SCOPED_TRACE(std::string(c.binary) + " " + c.argument);
    // No display and no device: printing must need neither.
    Process run(c.binary, {c.argument}, {{"QT_QPA_PLATFORM", "none-such"}});
    ASSERT_TRUE(run.WaitForExit(10s));
    EXPECT_EQ(run.exit_code(), 0);
    ASSERT_FALSE(run.lines().empty());
    EXPECT_EQ(run.lines().front().rfind(c.expected, 0), 0u) << run.Transcript();
  }
}

TEST_F(EndToEnd, TraceShowsEveryExchangeInHexOnStandardError) {
  StartSim({"--mode", "bootloader"});
  const std::string trace = Path("trace.txt");
  auto boot = std::make_unique<Process>(
      KV318_BOOT_BIN, QStringList{},
      std::vector<std::pair<std::string, std::string>>{{"KV318_VIRTUAL_DEVICE", socket_},
                                                       {"QT_QPA_PLATFORM", "offscreen"},
                                                       {"KV318_TRACE", "1"}},
      trace);
  ASSERT_GE(boot->WaitForLine("Номер версии прошивки - 2", 30s), 0) << boot->Transcript();
  boot->Terminate();
  std::ifstream in(trace);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("kv318-trace ", 0) == 0) lines.push_back(line);
  }
  // The two identify exchanges: request and reply each.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" out 001d00000000000000 ok"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" in  001d32"), std::string::npos) << lines[1];
}

class BatchMode : public EndToEnd {};

TEST_F(BatchMode, LoadsTheFileIntoTheDeviceAndSucceeds) {
  StartSim({"--mode", "application"});
  const std::string ini = Path("settings.ini");
  WriteFile(ini,
            "[LED_T]\r\nSTATE1=11\r\nSTATE3=300\r\nDEFAULT2=0x1F\r\n"
            "[LED_RGB]\r\nSTATE15=$FF\r\nDEFAULT1=7\r\n[SYS]\r\nTEMP_DELAY=9\r\n");
  auto batch = StartProgram(KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_EQ(batch->exit_code(), 0) << batch->Transcript();
  EXPECT_GE(batch->WaitForLine("Загружен файл " + ini, 0ms), 0) << batch->Transcript();
  sim_->Write("quit");  // saves the state file
  ASSERT_TRUE(sim_->WaitForExit(10s));
  const std::string temp = StateValue(state_, "temp_leds");
  ASSERT_EQ(temp.size(), 10u);
  EXPECT_EQ(temp.substr(0, 2), "0b");
  EXPECT_EQ(temp.substr(4, 2), "2c");  // 300 modulo 256
  const std::string rgb = StateValue(state_, "rgb_leds");
  ASSERT_EQ(rgb.size(), 30u);
  EXPECT_EQ(rgb.substr(28, 2), "ff");
  const std::string eeprom = StateValue(state_, "eeprom");
  ASSERT_EQ(eeprom.size(), 512u);
  EXPECT_EQ(eeprom.substr(2 * 6, 2), "1f");   // EE_INT_LED_T2
  EXPECT_EQ(eeprom.substr(2 * 10, 2), "07");  // default of external LED 1
  EXPECT_EQ(eeprom.substr(2 * 27, 2), "09");  // EE_INT_TEMP_DELAY
}

TEST_F(BatchMode, WithoutADeviceItFails) {
  StartSim({"--mode", "application", "--start-unplugged"});
  const std::string ini = Path("settings.ini");
  WriteFile(ini, "[SYS]\nTEMP_DELAY=9\n");
  auto batch = StartProgram(KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_NE(batch->exit_code(), 0);
  EXPECT_EQ(batch->lines(), std::vector<std::string>{"Устройство не подключено!"});
}

TEST_F(BatchMode, WithAMissingFileItFails) {
  StartSim({"--mode", "application"});
  const std::string ini = Path("missing.ini");
  auto batch = StartProgram(KV318_BIN, {QString::fromStdString(ini)});
  ASSERT_TRUE(batch->WaitForExit(40s)) << batch->Transcript();
  EXPECT_NE(batch->exit_code(), 0);
  EXPECT_GE(batch->WaitForLine("Не найден файл " + ini, 0ms), 0) << batch->Transcript();
}

TEST_F(EndToEnd, RoundTripFromTheApplicationThroughAnUpdateAndBack) {
  XServer x;
  if (!x.ready()) GTEST_SKIP() << "Xvfb or xdotool missing";
  StartSim({"--mode", "application"});
  const std::string firmware = Path("firmware.bin");
  const std::string image = FirmwareImage(50000);
  WriteFile(firmware, image);

  auto configurator = StartProgram(KV318_BIN, {}, x.display());
  const int attached = configurator->WaitForLine("USB-устройство KV318 подключено", 30s);
  ASSERT_GE(attached, 0) << configurator->Transcript();
  const std::string config_window = x.WindowNamed("^KV318\\.exe \\(V1\\)$");
  ASSERT_FALSE(config_window.empty());
  int restart = -1;
  x.ClickUntil(config_window, 104 + 40, 392 + 11, [&] {  // the restart button
    restart = configurator->WaitForLine("Перезапуск устройства...", 10s, attached);
    return restart >= 0;
  });
  ASSERT_GE(restart, 0) << configurator->Transcript();
  const int removed = configurator->WaitForLine("USB-устройство KV318 извлечено", 30s, restart);
  ASSERT_GE(removed, 0) << configurator->Transcript();

  auto boot = StartProgram(KV318_BOOT_BIN, {QString::fromStdString(firmware), "EXIT"}, x.display());
  ASSERT_GE(boot->WaitForLine("Загружено 50000 байт", 30s), 0) << boot->Transcript();
  ASSERT_GE(boot->WaitForLine("Номер версии прошивки - 2", 30s), 0) << boot->Transcript();
  const std::string boot_window = x.WindowNamed("^KV318BOOT \\(V2\\)$");
  ASSERT_FALSE(boot_window.empty());
  x.Click(boot_window, 80, 10);  // the Controller menu, right of the File menu
  std::this_thread::sleep_for(300ms);
  x.Keys({"Down", "Return"});  // its first item, *** ОБНОВИТЬ ***
  const int ok = boot->WaitForLine("*** ОБНОВЛЕНИЕ - OK ***", 120s);
  ASSERT_GE(ok, 0) << boot->Transcript();
  EXPECT_GE(boot->WaitForLine("Попытка запуска приложения...", 5s, ok), 0);
  ASSERT_TRUE(boot->WaitForExit(40s)) << boot->Transcript();
  EXPECT_EQ(boot->exit_code(), 0);
  const std::vector<std::string> chain{"**** ОБНОВЛЕНИЕ ****",           "Cтирание - OK",
                                       "Проверка стирания - OK",         "Программирование - OK",
                                       "Проверка программирования - OK", "*** ОБНОВЛЕНИЕ - OK ***",
                                       "Попытка запуска приложения..."};
  // Standard output carries every appended line, also the start lines the window later replaces,
  // so the chain shows there in order with those lines between.
  const auto& lines = boot->lines();
  auto at = lines.begin();
  for (const auto& expected : chain) {
    at = std::find(at, lines.end(), expected);
    ASSERT_NE(at, lines.end()) << expected << "\n" << boot->Transcript();
  }
  for (const auto& line : lines) EXPECT_EQ(line.find("ERR"), std::string::npos) << line;

  EXPECT_GE(configurator->WaitForLine("USB-устройство KV318 подключено", 30s, removed), 0)
      << configurator->Transcript();
  const std::string flash = Flash();
  ASSERT_EQ(flash.size(), 57344u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin(),
                         [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }));
  EXPECT_TRUE(
      std::all_of(flash.begin() + 50000, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

}  // namespace
}  // namespace kv318::e2e
