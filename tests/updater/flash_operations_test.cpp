#include "updater/flash_operations.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <functional>

#include "tests/support/fake_clock.h"
#include "tests/support/recording_log.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"
#include "tests/updater/bootloader_script.h"
#include "tests/updater/temp_path.h"

namespace kv318::updater {
namespace {

using kv318::testing::FakeClock;
using kv318::testing::MakeReport;
using kv318::testing::RecordingLog;
using kv318::testing::ScriptedDevice;
using Lines = std::vector<std::string>;
using Events = std::vector<std::string>;
using testing::GoodReply;
using testing::Script;
using testing::UpdateScript;

// Records what the operations do to the window, in order.
class FakeHost final : public FlashHost {
 public:
  void SetProgressVisible(bool visible) override { Add(visible ? "show" : "hide"); }
  void SetProgressPosition(int position) override {
    positions.push_back(position);
    Add("pos " + std::to_string(position));
  }
  void RepaintProgress() override { ++bar_repaints; }
  void RepaintLog() override { ++log_repaints; }
  void Beep() override {
    ++beeps;
    Add("beep");
  }
  void SetImageItemsEnabled(bool enabled) override { Add(enabled ? "items on" : "items off"); }
  void SetMenusEnabled(bool file_menu, bool controller_menu) override {
    Add(std::string("menus ") + (file_menu ? "1" : "0") + (controller_menu ? "1" : "0"));
  }
  bool Attached() const override { return attached; }
  void OperationEnded() override { Add("ended"); }
  bool AskRetry() override {
    Add("ask");
    if (on_ask) on_ask();
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void CloseWindow() override { Add("close"); }
  void PageFailed(int page) override { failed_pages.push_back(page); }

  void Add(std::string event) { events.push_back(std::move(event)); }
  // The events of one kind only ("pos", "beep"...), for checks that ignore the others.
  Events Only(const std::string& prefix) const {
    Events out;
    for (const auto& e : events) {
      if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
  }

  Events events;
  std::vector<int> positions;
  int bar_repaints = 0;
  int log_repaints = 0;
  int beeps = 0;
  std::vector<int> failed_pages;
  bool attached = true;
  std::deque<bool> answers;
  std::function<void()> on_ask;
};

class FlashOperationsTest : public ::testing::Test {
 protected:
  FlashOperationsTest()
      : device(std::make_shared<ScriptedDevice>()), link(clock, log), commands(link) {
    link.AttachedDevice = device;
    Make(false);
  }
  ~FlashOperationsTest() override {
    for (const auto& path : files) std::remove(path.c_str());
  }

  void Make(bool exit_after_update) {
    flash = std::make_unique<FlashOperations>(commands, image, log, clock, host, exit_after_update);
  }
  // A .bin, or a .cbin, whose pages the device converts, of `size` bytes.
  void Load(std::size_t size, bool cbin = false) {
    const std::string path = testing::TempPath(std::to_string(size) + (cbin ? ".cbin" : ".bin"));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 31 + 7) & 0xFF));
    out.close();
    files.push_back(path);
    image.LoadFirmwareFile(QString::fromStdString(path), log);
    recorded.lines.clear();
  }
  void Use(Script& script) { device->replies = std::move(script.replies); }
  std::size_t CountWaits(WaitKind kind, std::uint32_t ms) const {
    std::size_t n = 0;
    for (const auto& w : clock.waits) n += (w.kind == kind && w.ms == ms) ? 1 : 0;
    return n;
  }

  FakeClock clock;
  RecordingLog recorded;
  RecordingLog& log = recorded;
  std::shared_ptr<ScriptedDevice> device;
  FirmwareImage image;
  DeviceLink link;
  BootloaderCommands commands;
  FakeHost host;
  std::unique_ptr<FlashOperations> flash;
  std::vector<std::string> files;
};

TEST(ProgressPositions, PageWiseReaches99AndPassesReach100) {
  struct Row {
    int page;
    int expected;
  };
  for (const Row row : {Row{0, 0}, Row{1, 0}, Row{2, 0}, Row{3, 1}, Row{4, 1}, Row{5, 2},
                        Row{112, 50}, Row{222, 99}, Row{223, 99}}) {
    EXPECT_EQ(FlashOperations::PageWisePosition(row.page), row.expected) << "page " << row.page;
  }
  for (int page = 0; page < 223; ++page) {
    ASSERT_EQ(FlashOperations::PageWisePosition(page), page * 100 / 223) << "page " << page;
  }
  EXPECT_EQ(FlashOperations::PassPosition(0, 223), 0);
  EXPECT_EQ(FlashOperations::PassPosition(3, 223), 1);
  EXPECT_EQ(FlashOperations::PassPosition(223, 223), 100);
  EXPECT_EQ(FlashOperations::PassPosition(1, 1), 100);
  EXPECT_EQ(FlashOperations::PassPosition(0, 0), 0);
}

TEST_F(FlashOperationsTest, OpeningTheMenuOnlyRefreshesTheImageItems) {
  flash->MenuCpu(ControllerItem::kMenu);
  Load(1);
  flash->MenuCpu(ControllerItem::kMenu);
  EXPECT_EQ(host.events, (Events{"items off", "items on"}));
  EXPECT_TRUE(device->sent.empty());
  EXPECT_TRUE(recorded.lines.empty());
}

TEST_F(FlashOperationsTest, ErasePageByPageAllGood) {
  Script script;
  for (int page = 0; page < 224; ++page)
    script.Ok(MakeReport({0xF0, static_cast<std::uint8_t>(page)}));
  Use(script);
  flash->MenuCpu(ControllerItem::kErasePage);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_TRUE(flash->OperationOk());
  EXPECT_EQ(recorded.lines, Lines{"Cтирание - OK"});
  EXPECT_EQ(CountWaits(WaitKind::kPump, 8), 224u);
  // The frame: items refreshed, menus off, the bar shown and stepped, then idle again.
  ASSERT_GE(host.events.size(), 4u);
  EXPECT_EQ(host.events[0], "items off");
  EXPECT_EQ(host.events[1], "menus 00");
  EXPECT_EQ(host.events[2], "show");
  EXPECT_EQ(Events(host.events.end() - 6, host.events.end()),
            (Events{"pos 99", "hide", "pos 0", "beep", "menus 11", "ended"}));
  ASSERT_EQ(host.positions.size(), 225u);
  EXPECT_EQ(std::vector<int>(host.positions.begin(), host.positions.begin() + 5),
            (std::vector<int>{0, 0, 0, 1, 1}));
  EXPECT_EQ(host.positions[223], 99);
  EXPECT_EQ(host.bar_repaints, 224);
}

TEST_F(FlashOperationsTest, ErasePageByPageFailingPagesShowTwice) {
  Script script;
  for (int page = 0; page < 224; ++page) {
    const Report request = MakeReport({0xF0, static_cast<std::uint8_t>(page)});
    if (page == 5 || page == 9) {
      script.Bad(request);
    } else {
      script.Ok(request);
    }
  }
  Use(script);
  flash->MenuCpu(ControllerItem::kErasePage);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_FALSE(flash->OperationOk());
  EXPECT_EQ(recorded.lines,
            (Lines{"Cтирание...", "Ошибка стирания страницы 5", "Ошибка стирания страницы 5",
                   "Ошибка стирания страницы 9", "Ошибка стирания страницы 9", "Cтирание - ERR"}));
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(host.failed_pages, (std::vector<int>{5, 9}));
}

TEST_F(FlashOperationsTest, BlankCheckPageByPageFailingPageShowsOnce) {
  Script script;
  for (int page = 0; page < 224; ++page) {
    const Report request = MakeReport({0xF2, static_cast<std::uint8_t>(page)});
    if (page == 200) {
      script.Bad(request);
    } else {
      script.Ok(request);
    }
  }
  Use(script);
  flash->MenuCpu(ControllerItem::kTestErasePage);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines, (Lines{"Проверка стирания...", "Ошибка проверки стирания страницы 200",
                                   "Проверка стирания - ERR"}));
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>(3, {WaitKind::kPump, 20})));
  EXPECT_EQ(host.positions[223], 99);
}

TEST_F(FlashOperationsTest, WholeAreaOperations) {
  struct Row {
    ControllerItem item;
    Report request;
    bool good;
    Lines lines;
    std::uint32_t settle;
  };
  const std::vector<Row> rows = {
      {ControllerItem::kEraseAll, MakeReport({0xF1, 0, 223}), true, {"Cтирание - OK"}, 2230},
      {ControllerItem::kEraseAll, MakeReport({0xF1, 0, 223}), false, {"Cтирание - ERR"}, 2230},
      {ControllerItem::kTestEraseAll,
       MakeReport({0xF3, 0, 223}),
       true,
       {"Проверка стирания - OK"},
       1000},
      {ControllerItem::kTestEraseAll,
       MakeReport({0xF3, 0, 223}),
       false,
       {"Проверка стирания - ERR"},
       1000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lines[0]);
    device->sent.clear();
    recorded.lines = {"earlier line"};
    clock.waits.clear();
    host.events.clear();
    if (row.good) {
      device->replies = {GoodReply(row.request)};
    } else {
      Report bad = GoodReply(row.request);
      bad[4] = 223;
      device->replies = {bad, bad, bad};
    }
    flash->MenuCpu(row.item);
    EXPECT_EQ(flash->OperationOk(), row.good);
    Lines expected = {"earlier line"};
    expected.insert(expected.end(), row.lines.begin(), row.lines.end());
    EXPECT_EQ(recorded.lines, expected);
    EXPECT_EQ(device->sent.size(), row.good ? 1u : 3u);
    EXPECT_EQ(clock.waits[0], (FakeClock::Taken{WaitKind::kPump, row.settle}));
    // No progress bar for a whole-area operation.
    EXPECT_EQ(host.events, (Events{"items off", "menus 00", "beep", "menus 11", "ended"}));
  }
}

TEST_F(FlashOperationsTest, ProgrammingBinSendsNoInitNorConversion) {
  Load(257);  // two pages, the second with one byte of the file
  Script script;
  script.Pass(image, false, false);
  Use(script);
  flash->MenuCpu(ControllerItem::kWrite);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(device->sent.size(), 2u * 65u);
  EXPECT_EQ(device->sent[64 + 65], MakeReport({0xF4, 1}));
  EXPECT_EQ(device->sent[65 + 1], MakeReport({0xB0, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_TRUE(flash->OperationOk());
  EXPECT_EQ(recorded.lines, Lines{"Программирование - OK"});
  EXPECT_EQ(host.positions, (std::vector<int>{0, 100, 0}));
  EXPECT_EQ(host.log_repaints, 2);
  EXPECT_EQ(CountWaits(WaitKind::kPump, 8), 2u);
  EXPECT_EQ(clock.waits.size(), 2u);  // nothing but the write settles
  // The bar is shown before the start line is written.
  EXPECT_EQ(host.events[2], "show");
}

TEST_F(FlashOperationsTest, ProgrammingCbinInitialisesOnceAndConvertsEveryPage) {
  Load(57344, /*cbin=*/true);
  Script script;
  script.Pass(image, true, false);
  Use(script);
  flash->MenuCpu(ControllerItem::kWrite);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(device->sent.size(), 1u + 224u * 66u);
  EXPECT_EQ(device->sent[0], MakeReport({0xC0, 0}));
  EXPECT_EQ(device->sent[65], MakeReport({0xBD}));
  EXPECT_EQ(device->sent[66], MakeReport({0xF4, 0}));
  EXPECT_EQ(CountWaits(WaitKind::kSleep, 10), 224u);
  EXPECT_EQ(recorded.lines, Lines{"Программирование - OK"});
  ASSERT_EQ(host.positions.size(), 225u);
  EXPECT_EQ(std::vector<int>(host.positions.begin(), host.positions.begin() + 4),
            (std::vector<int>{0, 0, 0, 1}));
  EXPECT_EQ(host.positions[223], 100);
}

TEST_F(FlashOperationsTest, OnePageImageLeavesTheBarAtZero) {
  Load(1);
  Script script;
  script.Pass(image, false, false);
  Use(script);
  flash->MenuCpu(ControllerItem::kWrite);
  EXPECT_EQ(device->sent.size(), 65u);
  EXPECT_EQ(host.positions, std::vector<int>{0});  // only the reset after the pass
  EXPECT_TRUE(flash->OperationOk());
}

TEST_F(FlashOperationsTest, InitialisationFailureEndsThePassWithoutSummaryOrBeep) {
  Load(1000, /*cbin=*/true);
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify);
    recorded.lines.clear();
    host.events.clear();
    device->sent.clear();
    Script script;
    script.Bad(MakeReport({0xC0, 0}));
    Use(script);
    flash->MenuCpu(verify ? ControllerItem::kTestWrite : ControllerItem::kWrite);
    EXPECT_EQ(device->sent, script.sent);
    EXPECT_FALSE(flash->OperationOk());
    const Lines expected_lines =
        verify ? Lines{"Проверка программирования...",
                       "Ошибка инициализации проверки программирования"}
               : Lines{"Программирование...", "Ошибка инициализации программирования"};
    EXPECT_EQ(recorded.lines, expected_lines);
    const Events expected = {"items on", "menus 00", "show", "hide", "pos 0", "menus 11", "ended"};
    EXPECT_EQ(host.events, expected);
  }
}

TEST_F(FlashOperationsTest, FailuresDoNotStopThePass) {
  Load(512, /*cbin=*/true);
  Script script;
  script.Ok(MakeReport({0xC0, 0}));
  // Page 0: the fill at offset 8 and the conversion fail; page 1: the write fails.
  script.Page(image, 0, true, false,
              [](const Report& r) { return (r[1] == 0xB0 && r[2] == 8) || r[1] == 0xBD; });
  script.Page(image, 1, true, false, [](const Report& r) { return r[1] == 0xF4; });
  Use(script);
  flash->MenuCpu(ControllerItem::kWrite);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_FALSE(flash->OperationOk());
  EXPECT_EQ(recorded.lines,
            (Lines{"Программирование...", "Ошибка заполнения буфера", "Ошибка преобразования",
                   "Ошибка записи страницы 1", "Программирование - ERR"}));
  EXPECT_EQ(host.beeps, 1);
  EXPECT_EQ(host.failed_pages, (std::vector<int>{0, 1}));
}

TEST_F(FlashOperationsTest, VerificationChecksEachPageAndWaitsOneMillisecond) {
  Load(600);  // three pages
  Script script;
  script.Page(image, 0, false, true);
  script.Page(image, 1, false, true, [](const Report& r) { return r[1] == 0xF5; });
  script.Page(image, 2, false, true);
  Use(script);
  flash->MenuCpu(ControllerItem::kTestWrite);
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines,
            (Lines{"Проверка программирования...", "Ошибка проверки записи страницы 1",
                   "Проверка программирования - ERR"}));
  EXPECT_EQ(clock.waits, (std::vector<FakeClock::Taken>(3, {WaitKind::kPump, 1})));
  EXPECT_EQ(host.positions, (std::vector<int>{0, 50, 100, 0}));
}

TEST_F(FlashOperationsTest, StartWaitsBeforeTheBeepRestartAfterIt) {
  clock.on_pump = [this](std::uint32_t ms) { host.Add("wait " + std::to_string(ms)); };
  device->replies = {GoodReply(MakeReport({0xA0})), GoodReply(MakeReport({0xAA}))};
  flash->MenuCpu(ControllerItem::kRunApp);
  flash->MenuCpu(ControllerItem::kReboot);
  EXPECT_EQ(device->sent, (std::vector<Report>{MakeReport({0xA0}), MakeReport({0xAA})}));
  EXPECT_EQ(recorded.lines, (Lines{"Попытка запуска приложения...", "Попытка перезагрузки..."}));
  EXPECT_EQ(host.events,
            (Events{"items off", "menus 00", "wait 1000", "beep", "menus 11", "ended", "items off",
                    "menus 00", "beep", "wait 1000", "menus 11", "ended"}));
  EXPECT_FALSE(flash->OperationOk());  // untouched by start and restart
}

TEST_F(FlashOperationsTest, DetachedDuringAnOperationLeavesTheControllerMenuOff) {
  // The device leaves during the settle wait of page 2: every later command fails.
  Script script;
  script.Ok(MakeReport({0xF0, 0})).Ok(MakeReport({0xF0, 1}));
  Use(script);
  clock.on_pump = [this](std::uint32_t) {
    if (device->sent.size() == 3 && link.AttachedDevice) {
      link.AttachedDevice.reset();
      host.attached = false;
    }
  };
  flash->MenuCpu(ControllerItem::kErasePage);
  EXPECT_EQ(device->sent.size(), 3u);
  EXPECT_FALSE(flash->OperationOk());
  EXPECT_EQ(recorded.lines.size(), 1u + 2u * 222u + 1u);
  EXPECT_EQ(recorded.lines[1], "Ошибка стирания страницы 2");
  EXPECT_EQ(recorded.lines.back(), "Cтирание - ERR");
  EXPECT_EQ(host.Only("menus"), (Events{"menus 00", "menus 10"}));
}

TEST_F(FlashOperationsTest, UpdateSuccessLines) {
  for (const bool cbin : {false, true}) {
    SCOPED_TRACE(cbin);
    Load(300, cbin);
    host.beeps = 0;
    host.events.clear();
    recorded.lines.clear();
    device->sent.clear();
    Script script = UpdateScript(image, cbin);
    Use(script);
    flash->UpDate();
    EXPECT_EQ(device->sent, script.sent);
    EXPECT_EQ(recorded.lines,
              (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - OK",
                     "Программирование - OK", "Проверка программирования - OK",
                     "*** ОБНОВЛЕНИЕ - OK ***", "Попытка запуска приложения..."}));
    EXPECT_EQ(host.beeps, 5);
    EXPECT_TRUE(host.Only("ask").empty());
    EXPECT_TRUE(host.Only("close").empty());
  }
}

TEST_F(FlashOperationsTest, UpdateWithExitClosesTwoSecondsAfterTheStart) {
  Make(/*exit_after_update=*/true);
  Load(10);
  Script script = UpdateScript(image, false);
  Use(script);
  clock.on_pump = [this](std::uint32_t ms) {
    if (ms >= 1000) host.Add("wait " + std::to_string(ms));
  };
  flash->UpDate();
  // The menus go off for the last wait: the program ends after it, nothing else may start.
  const Events tail(host.events.end() - 7, host.events.end());
  EXPECT_EQ(tail,
            (Events{"wait 1000", "beep", "menus 11", "ended", "menus 00", "wait 2000", "close"}));
  EXPECT_EQ(device->sent.back(), MakeReport({0xA0}));  // no second start request
}

TEST_F(FlashOperationsTest, FirstFailureEndsTheChainAndAsks) {
  Load(300);
  // Erase fails: no further step, the question at once; No ends everything.
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  Use(script);
  host.answers = {false};
  flash->UpDate();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines, (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - ERR"}));
  EXPECT_EQ(host.Only("ask").size(), 1u);
  EXPECT_EQ(host.events.back(), "ask");
  EXPECT_EQ(host.Only("menus").back(), "menus 11");  // idle while asking
}

TEST_F(FlashOperationsTest, YesRunsTheWholeChainAgain) {
  Load(300);
  Script script;
  script.Ok(MakeReport({0xF1, 0, 223})).Bad(MakeReport({0xF3, 0, 223}));
  Script again = UpdateScript(image, false);
  script.sent.insert(script.sent.end(), again.sent.begin(), again.sent.end());
  script.replies.insert(script.replies.end(), again.replies.begin(), again.replies.end());
  Use(script);
  host.answers = {true};
  flash->UpDate();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines,
            (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - ERR",
                   "**** ОБНОВЛЕНИЕ ****", "Cтирание - OK", "Проверка стирания - OK",
                   "Программирование - OK", "Проверка программирования - OK",
                   "*** ОБНОВЛЕНИЕ - OK ***", "Попытка запуска приложения..."}));
  EXPECT_EQ(host.Only("ask").size(), 1u);
}

TEST_F(FlashOperationsTest, CbinInitFailureLeadsToTheQuestion) {
  Load(300, /*cbin=*/true);
  Script script;
  script.Ok(MakeReport({0xF1, 0, 223})).Ok(MakeReport({0xF3, 0, 223})).Bad(MakeReport({0xC0, 0}));
  Use(script);
  flash->UpDate();
  EXPECT_EQ(recorded.lines.back(), "Ошибка инициализации программирования");
  EXPECT_EQ(recorded.lines[recorded.lines.size() - 2], "Программирование...");
  EXPECT_EQ(host.Only("ask").size(), 1u);
  EXPECT_EQ(host.Only("beep").size(), 2u);
}

TEST_F(FlashOperationsTest, WhileAskingASecondUpdateDoesNotNest) {
  Load(300);
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  Use(script);
  host.on_ask = [this] {
    EXPECT_TRUE(flash->AskingRetry());
    const std::size_t sent = device->sent.size();
    flash->UpDate();
    EXPECT_EQ(device->sent.size(), sent);
    // A single operation is allowed while the question waits.
    device->replies = {GoodReply(MakeReport({0xAA}))};
    flash->MenuCpu(ControllerItem::kReboot);
  };
  flash->UpDate();
  EXPECT_FALSE(flash->AskingRetry());
  EXPECT_EQ(recorded.lines,
            (Lines{"**** ОБНОВЛЕНИЕ ****", "Cтирание - ERR", "Попытка перезагрузки..."}));
}

TEST_F(FlashOperationsTest, RetryAfterTheImageWasEmptiedDoesNotErase) {
  Load(300);
  Script script;
  script.Bad(MakeReport({0xF1, 0, 223}));
  Use(script);
  host.answers = {true};
  host.on_ask = [this] {
    image.LoadFirmwareFile(QString::fromStdString(testing::TempPath("no_such.bin")), log);
  };
  flash->UpDate();
  EXPECT_EQ(device->sent, script.sent);
  EXPECT_EQ(recorded.lines.back(), "Файл прошивки не загружен");
  EXPECT_EQ(recorded.lines[recorded.lines.size() - 2], "**** ОБНОВЛЕНИЕ ****");
  EXPECT_EQ(host.Only("ask").size(), 1u);
}

}  // namespace
}  // namespace kv318::updater
