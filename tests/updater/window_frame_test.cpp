// The Controller menu's frame around the flash engine's operations in the window: the image items
// refreshed, both menus off while an operation runs, then the Controller menu as the attachment
// stands; the beeps; the update's question and its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <cstdio>
#include <fstream>

#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"
#include "tests/updater/bootloader_script.h"
#include "tests/updater/window_support.h"

namespace kv318::updater {
namespace {

using kv318::testing::MakeReport;
using kv318::testing::ScriptedDevice;
using testing::Bootloader;
using testing::GoodReply;
using testing::Script;
using testing::WindowRig;

struct FrameFile {
  explicit FrameFile(std::size_t size)
      : path(::testing::TempDir() + "frame_" + std::to_string(::getpid()) + ".bin") {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>(i * 7 + 3));
  }
  ~FrameFile() { std::remove(path.c_str()); }
  std::string path;
};

// Both menus, as "FC" with 1 for enabled.
std::string Menus(const TMain& window) {
  return std::string(window.FileMenuEnabled() ? "1" : "0") +
         (window.ControllerMenuEnabled() ? "1" : "0");
}

class WindowFrame : public ::testing::Test {
 protected:
  void Start(bool with_image) {
    QStringList arguments;
    if (with_image) arguments << QString::fromStdString(file.path);
    rig = std::make_unique<WindowRig>(arguments);
    device = Bootloader();
    rig->controller->Plug(device);
    device->sent.clear();
    rig->clock.on_pump = [this](std::uint32_t) { during.push_back(Menus(*rig->window)); };
  }

  FrameFile file{300};
  std::unique_ptr<WindowRig> rig;
  std::shared_ptr<ScriptedDevice> device;
  std::vector<std::string> during;  // the menus at every wait
};

TEST_F(WindowFrame, OpeningTheMenuOnlyRefreshesTheImageItems) {
  Start(/*with_image=*/false);
  const QStringList before = rig->window->LogLines();
  rig->window->MainMenu_CPU(rig->window->MainMenuCPU);
  EXPECT_FALSE(rig->window->MainMenuCPUWrite->isEnabled());
  EXPECT_FALSE(rig->window->MainMenuCPUUpDate->isEnabled());
  EXPECT_TRUE(device->sent.empty());
  EXPECT_EQ(rig->window->LogLines(), before);
  EXPECT_TRUE(during.empty());
  EXPECT_EQ(Menus(*rig->window), "11");
}

// Every item with waits (the page-wise erase is in window_test.cpp): the menus are off at each of
// its waits, on again after it, and it beeps once.
TEST_F(WindowFrame, EveryOperationRunsWithBothMenusOff) {
  Start(/*with_image=*/true);
  struct Row {
    QAction* TMain::*item;
    std::function<void(Script&)> script;
    const char* last_line;
  };
  const std::vector<Row> rows = {
      {&TMain::MainMenuCPUEraseAll,
       [](Script& s) {
         s.Ok(MakeReport({0xF1, 0, 223}));
       },
       "Cтирание - OK"},
      {&TMain::MainMenuCPUTestEraseAll,
       [](Script& s) {
         s.Ok(MakeReport({0xF3, 0, 223}));
       },
       "Проверка стирания - OK"},
      {&TMain::MainMenuCPUWrite, [this](Script& s) { s.Pass(rig->window->Image(), false, false); },
       "Программирование - OK"},
      {&TMain::MainMenuCPUTestWrite,
       [this](Script& s) { s.Pass(rig->window->Image(), false, true); },
       "Проверка программирования - OK"},
      {&TMain::MainMenuCPURunApp, [](Script& s) { s.Ok(MakeReport({0xA0})); },
       "Попытка запуска приложения..."},
      {&TMain::MainMenuCPUReboot, [](Script& s) { s.Ok(MakeReport({0xAA})); },
       "Попытка перезагрузки..."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.last_line);
    Script script;
    row.script(script);
    device->sent.clear();
    device->replies = std::move(script.replies);
    during.clear();
    const int beeps = rig->dialogs->beeps;
    ((*rig->window).*row.item)->trigger();
    EXPECT_EQ(device->sent, script.sent);
    EXPECT_EQ(rig->window->LogLines().back().toStdString(), row.last_line);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during, std::vector<std::string>(during.size(), "00"));
    EXPECT_EQ(Menus(*rig->window), "11");
    EXPECT_EQ(rig->dialogs->beeps, beeps + 1);
    EXPECT_TRUE(rig->window->MainMenuCPUUpDate->isEnabled());
  }
}

// The device leaves during the settle wait of page 2: the operation runs to its end, and then
// only the File menu comes back.
TEST_F(WindowFrame, DetachedDuringAnOperationLeavesTheControllerMenuOff) {
  Start(/*with_image=*/false);
  Script script;
  script.Ok(MakeReport({0xF0, 0})).Ok(MakeReport({0xF0, 1}));
  device->replies = std::move(script.replies);
  rig->clock.on_pump = [this](std::uint32_t) {
    during.push_back(Menus(*rig->window));
    if (device->sent.size() == 3 && rig->window->Attached()) rig->controller->Unplug(device);
  };
  rig->window->MainMenuCPUErasePage->trigger();
  EXPECT_EQ(device->sent.size(), 3u);
  EXPECT_FALSE(rig->window->OperationOk());
  EXPECT_EQ(rig->window->LogLines().back().toStdString(), "Cтирание - ERR");
  EXPECT_EQ(during.front(), "00");
  EXPECT_EQ(Menus(*rig->window), "10");
  EXPECT_EQ(rig->dialogs->beeps, 1);
}

TEST_F(WindowFrame, TheUpdateAsksWhileIdleAndLetsASingleOperationRunMeanwhile) {
  Start(/*with_image=*/true);
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  device->replies = std::move(script.replies);
  std::string menus_when_asked;
  rig->dialogs->on_ask = [&] {
    menus_when_asked = Menus(*rig->window);
    const std::size_t sent = device->sent.size();
    rig->window->MainMenuCPU_UpDate();  // raises the question, runs nothing
    EXPECT_EQ(device->sent.size(), sent);
    device->replies = {GoodReply(MakeReport({0xAA}))};
    rig->window->MainMenu_CPU(rig->window->MainMenuCPUReboot);
  };
  rig->window->MainMenuCPU_UpDate();
  EXPECT_EQ(menus_when_asked, "11");
  EXPECT_EQ(rig->dialogs->raised, 1);
  const QStringList lines = rig->window->LogLines();
  EXPECT_EQ(lines.mid(lines.size() - 3),
            (QStringList{"**** ОБНОВЛЕНИЕ ****", "Cтирание - ERR", "Попытка перезагрузки..."}));
  EXPECT_EQ(Menus(*rig->window), "11");
}

TEST_F(WindowFrame, AnUpdateWithExitStartsOnceAndClosesAfterTwoSecondsWithTheMenusOff) {
  rig = std::make_unique<WindowRig>(QStringList{QString::fromStdString(file.path), "EXIT"});
  rig->window->show();
  device = Bootloader();
  rig->controller->Plug(device);
  device->sent.clear();
  Script script = testing::UpdateScript(rig->window->Image(), false);
  device->replies = std::move(script.replies);
  std::vector<std::string> long_waits;
  rig->clock.on_pump = [&](std::uint32_t ms) {
    if (ms >= 1000) long_waits.push_back(std::to_string(ms) + " " + Menus(*rig->window));
  };
  rig->window->MainMenuCPU_UpDate();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(device->sent.back(), MakeReport({0xA0}));  // no second start request
  // The erase's and the blank check's settles, the start's wait, then the last wait before the
  // program ends.
  EXPECT_EQ(long_waits, (std::vector<std::string>{"2230 00", "1000 00", "1000 00", "2000 00"}));
  EXPECT_FALSE(rig->window->isVisible());
  EXPECT_EQ(rig->dialogs->beeps, 5);
}

}  // namespace
}  // namespace kv318::updater
