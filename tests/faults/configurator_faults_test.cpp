// KV318 under device faults: the device leaving, or one command's replies lost or wrong, at each
// step of a save, a load, a panel read and a bar drag. The window runs against the in-process
// virtual KV318; the fault is armed on the chosen request as it reaches the board.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "configurator/ini_file.h"
#include "tests/configurator/window_fixture.h"
#include "tests/faults/tapped_controller.h"

namespace kv318::faults {
namespace {

using namespace configurator;  // NOLINT: the window under test and its pieces

using testing::Choose;
using testing::QuietOptions;

enum class DeviceFault { kUnplugged, kNoReply, kWrongEcho, kWrongValue, kFailedSend };

// Tries per command of the application firmware: a fault lasting this many tries fails it.
constexpr int kTries = 3;

const char* FaultName(DeviceFault fault) {
  switch (fault) {
    case DeviceFault::kUnplugged:
      return "Unplugged";
    case DeviceFault::kNoReply:
      return "NoReply";
    case DeviceFault::kWrongEcho:
      return "WrongEcho";
    case DeviceFault::kWrongValue:
      return "WrongValue";
    case DeviceFault::kFailedSend:
      return "FailedSend";
  }
  return "?";
}

void PrintTo(DeviceFault fault, std::ostream* os) { *os << FaultName(fault); }

// The line each command of the application firmware logs when all its tries failed, and whether
// its reply check looks at byte 2 (it echoes an argument there); the level reads carry data in
// byte 2 that nothing can check.
struct CommandLine {
  std::string line;
  bool byte2_checked;
};
const std::map<std::uint8_t, CommandLine> kCommandLines = {
    {0xE0, {"Ошибка чтения EEPROM", true}},    {0x0E, {"Ошибка записи EEPROM", true}},
    {0x06, {"Ошибка чтения LED_T", false}},    {0x60, {"Ошибка записи LED_T", true}},
    {0x16, {"Ошибка чтения LED_RGB1", false}}, {0x26, {"Ошибка чтения LED_RGB2", false}},
    {0x36, {"Ошибка чтения LED_RGB3", false}}, {0x46, {"Ошибка чтения LED_RGB4", false}},
    {0x56, {"Ошибка чтения LED_RGB5", false}}, {0x61, {"Ошибка записи RGB1", true}},
    {0x62, {"Ошибка записи RGB2", true}},      {0x63, {"Ошибка записи RGB3", true}},
    {0x64, {"Ошибка записи RGB4", true}},      {0x65, {"Ошибка записи RGB5", true}},
    {0x76, {"Ошибка чтения LED_D1", false}},   {0x86, {"Ошибка чтения LED_D12", false}},
    {0x96, {"Ошибка чтения LED_D3", false}},   {0x67, {"Ошибка записи LED_D1", true}},
    {0x68, {"Ошибка записи LED_D2", true}},    {0x69, {"Ошибка записи LED_D3", true}},
};

const std::string kRemovedLine = "USB-устройство KV318 извлечено";

bool IsFailureLine(const std::string& line) { return line.rfind("Ошибка", 0) == 0; }

class Dialogs final : public ConfiguratorDialogs {
 public:
  std::optional<QString> RunFileDialog(QFileDialog&) override { return chosen; }
  void ShowSaveError(QWidget*, const QString& text) override { errors.push_back(text); }
  std::optional<QString> chosen;
  QStringList errors;
};

// An old settings file with a section and a comment of the user's own, which a save must keep.
const std::string kOldFile =
    "; the user's own notes\n[USER]\nnote=keep me\n\n[LED_T]\nSTATE1=7\nDEFAULT1=8\n";

// A file with all 57 keys, for the load.
std::string FullFile() {
  std::string text = "[LED_T]\n";
  for (int k = 1; k <= 5; ++k)
    text += "STATE" + std::to_string(k) + "=" + std::to_string(10 + k) + "\n";
  for (int k = 1; k <= 5; ++k)
    text += "DEFAULT" + std::to_string(k) + "=" + std::to_string(20 + k) + "\n";
  text += "[LED_D]\n";
  for (int p = 1; p <= 3; ++p)
    for (int q = 1; q <= 5; ++q)
      text +=
          "STATE" + std::to_string(p) + std::to_string(q) + "=" + std::to_string(p * 10 + q) + "\n";
  text += "[LED_RGB]\n";
  for (int k = 1; k <= 15; ++k)
    text += "STATE" + std::to_string(k) + "=" + std::to_string(30 + k) + "\n";
  for (int k = 1; k <= 15; ++k)
    text += "DEFAULT" + std::to_string(k) + "=" + std::to_string(50 + k) + "\n";
  text += "[SYS]\nNOT_USB_DELAY=9\nTEMP_DELAY=4\n";
  return text;
}

std::string ReadAll(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}
void WriteAll(const QString& path, const std::string& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes.data(), static_cast<qint64>(bytes.size())),
            static_cast<qint64>(bytes.size()));
}

// A saved file is complete: all 57 entries, each a value 0..255, and the user's own lines kept.
::testing::AssertionResult IsCompleteSave(const std::string& bytes) {
  const IniFile ini(bytes);
  std::vector<std::pair<std::string, std::string>> keys;
  for (int k = 1; k <= 5; ++k) {
    keys.push_back({"LED_T", "STATE" + std::to_string(k)});
    keys.push_back({"LED_T", "DEFAULT" + std::to_string(k)});
  }
  for (int p = 1; p <= 3; ++p)
    for (int q = 1; q <= 5; ++q) keys.push_back({"LED_D", "STATE" + std::to_string(p * 10 + q)});
  for (int k = 1; k <= 15; ++k) {
    keys.push_back({"LED_RGB", "STATE" + std::to_string(k)});
    keys.push_back({"LED_RGB", "DEFAULT" + std::to_string(k)});
  }
  keys.push_back({"SYS", "NOT_USB_DELAY"});
  keys.push_back({"SYS", "TEMP_DELAY"});
  for (const auto& [section, key] : keys) {
    const std::int32_t value = ini.ReadInteger(section, key);
    if (value < 0 || value > 255)
      return ::testing::AssertionFailure() << section << "/" << key << " = " << value;
  }
  if (ini.ReadString("USER", "note") != std::optional<std::string>("keep me"))
    return ::testing::AssertionFailure() << "the user's section is gone";
  return ::testing::AssertionSuccess();
}

// The window on the tapped virtual device, attached.
struct Rig {
  Rig() {
    auto controller = std::make_unique<TappedController>(sim::VirtualKv318::Settings{});
    sim = controller.get();
    sim->board().SetTraceEnabled(false);
    dialogs = std::make_shared<Dialogs>();
    TMain::Options options = QuietOptions();
    options.dialogs = dialogs;
    window = std::make_unique<TMain>(std::move(controller), clock, QStringList{}, options);
    file = dir.filePath(QStringLiteral("KV318.ini"));
  }
  // Lets the event loop run until the window holds the device again, for at most two seconds.
  bool Reattach() {
    return sim->BringBack([this] { return window->Attached(); });
  }
  std::vector<std::string> LinesFrom(std::size_t first) {
    const std::vector<std::string> all = testing::Lines(*window);
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())), all.end()};
  }

  testing::FakeClock clock;
  TappedController* sim = nullptr;
  std::shared_ptr<Dialogs> dialogs;
  std::unique_ptr<TMain> window;
  QTemporaryDir dir;
  QString file;
};

// One user action: made ready without the fault (prepare), then done with it (run); check looks
// at what the action left (the file, the result) given whether any command failed.
struct Action {
  const char* name;
  std::function<void(Rig&, int iteration)> prepare;
  std::function<void(Rig&, int iteration)> run;
  std::function<void(Rig&, bool failed)> check;
};

// A drag: the bar moves step by step, the event loop running between the steps as it does while
// the user drags.
void Drag(QSlider* bar, int iteration) {
  for (int step = 1; step <= 8; ++step) {
    bar->setValue((iteration * 8 + step) % 100);
    QCoreApplication::processEvents();
  }
}

bool load_result = true;  // of the last load

const std::vector<Action> kActions = {
    {"Save",
     [](Rig& rig, int) {
       WriteAll(rig.file, kOldFile);
       rig.dialogs->chosen = rig.file;
     },
     [](Rig& rig, int) { rig.window->ButtonFile(rig.window->ButtonSaveFile); },
     [](Rig& rig, bool failed) {
       // A read that failed leaves the old file as it was; otherwise the new one is complete.
       const std::string bytes = ReadAll(rig.file);
       const std::string last = rig.window->Log().Lines().back().toStdString();
       if (failed) {
         EXPECT_EQ(bytes, kOldFile);
         EXPECT_EQ(last.rfind("Не сохранен файл " + rig.file.toStdString() + ": ошибка чтения ", 0),
                   0u)
             << last;
       } else {
         EXPECT_TRUE(IsCompleteSave(bytes));
         EXPECT_EQ(last, "Сохранен файл " + rig.file.toStdString());
       }
       EXPECT_TRUE(rig.dialogs->errors.isEmpty());
     }},
    {"Load", [](Rig& rig, int) { WriteAll(rig.file, FullFile()); },
     [](Rig& rig, int) { load_result = rig.window->LoadSettingsFile(rig.file); },
     [](Rig& rig, bool failed) {
       EXPECT_EQ(load_result, !failed);
       EXPECT_EQ(ReadAll(rig.file), FullFile());  // a load never writes the file
       EXPECT_EQ(rig.window->Log().Lines().back().toStdString(),
                 "Загружен файл " + rig.file.toStdString());
     }},
    {"TempLedPanelRead", [](Rig&, int) {},
     [](Rig& rig, int iteration) { Choose(rig.window->ComboBoxLedsT, iteration % 5); },
     [](Rig&, bool) {}},
    {"DisplayPanelRead", [](Rig&, int) {},
     [](Rig& rig, int iteration) { Choose(rig.window->ComboBoxLedsD, iteration % 3); },
     [](Rig&, bool) {}},
    {"RgbPanelRead", [](Rig&, int) {},
     [](Rig& rig, int) { rig.window->RGB_WR(rig.window->ButtonSettingsRGBRead); },
     [](Rig&, bool) {}},
    {"SettingsPanelRead", [](Rig&, int) {},
     [](Rig& rig, int) { rig.window->Settings(rig.window->ButtonSettingsRead); },
     [](Rig&, bool) {}},
    {"RgbBarDrag", [](Rig&, int) {},
     [](Rig& rig, int iteration) { Drag(rig.window->RgbCurrentBars[4], iteration); },
     [](Rig&, bool) {}},
    {"ColumnBarDrag", [](Rig& rig, int) { Choose(rig.window->ComboBoxLedsD, 1); },
     [](Rig& rig, int iteration) { Drag(rig.window->ColumnBars[2], iteration); },
     [](Rig&, bool) {}},
    {"TempLedBarDrag", [](Rig& rig, int) { Choose(rig.window->ComboBoxLedsT, 3); },
     [](Rig& rig, int iteration) { Drag(rig.window->TrackBarLedsTCurrent, iteration); },
     [](Rig&, bool) {}},
};

using Param = std::tuple<std::size_t, DeviceFault>;  // action index, fault

class ConfiguratorFaults : public ::testing::TestWithParam<Param> {};

// For every request of the action in turn: the fault armed on it, the action done, the log and
// the action's result looked at, the device brought back.
TEST_P(ConfiguratorFaults, EveryStepFailsCleanly) {
  const Action& action = kActions[std::get<0>(GetParam())];
  const DeviceFault fault = std::get<1>(GetParam());
  Rig rig;
  ASSERT_TRUE(rig.Reattach());

  int steps = 0;
  for (int k = 0;; ++k) {
    action.prepare(rig, k);
    const std::size_t start = rig.window->Log().Lines().size();
    int requests = 0;
    std::optional<std::uint8_t> hit;  // the code of the request the fault struck
    rig.sim->SetTap([&](bool set_feature, const Report* request) {
      if (!set_feature || requests++ != k) return;
      hit = (*request)[1];
      sim::Faults& f = rig.sim->board().faults();
      switch (fault) {
        case DeviceFault::kUnplugged:
          f.unplug_after = 0;
          break;
        case DeviceFault::kNoReply:
          f.silent = kTries;
          break;
        case DeviceFault::kWrongEcho:
          f.wrong_echo = kTries;
          break;
        case DeviceFault::kWrongValue:
          f.wrong_value = kTries;
          break;
        case DeviceFault::kFailedSend:
          f.fail_sends = kTries;
          break;
      }
    });
    action.run(rig, k);
    rig.sim->SetTap(nullptr);
    if (!hit) break;  // the action has fewer requests: every step has been struck
    ++steps;
    SCOPED_TRACE("step " + std::to_string(k) + ", request code " + std::to_string(*hit));

    const auto known = kCommandLines.find(*hit);
    ASSERT_NE(known, kCommandLines.end());
    const bool detectable = fault != DeviceFault::kWrongValue || known->second.byte2_checked;
    std::vector<std::string> failures;
    for (const std::string& line : rig.LinesFrom(start))
      if (IsFailureLine(line)) failures.push_back(line);
    if (!detectable) {
      // A wrong level in a level read's reply cannot be told from a right one.
      EXPECT_TRUE(failures.empty());
    } else if (fault == DeviceFault::kUnplugged) {
      // The struck command fails first; the rest of the handler's commands fail after it.
      ASSERT_FALSE(failures.empty());
      EXPECT_EQ(failures.front(), known->second.line);
    } else {
      EXPECT_EQ(failures, std::vector<std::string>{known->second.line});
    }
    action.check(rig, !failures.empty());

    ASSERT_TRUE(rig.Reattach());
    if (fault == DeviceFault::kUnplugged) {
      const std::vector<std::string> lines = rig.LinesFrom(start);
      EXPECT_NE(std::find(lines.begin(), lines.end(), kRemovedLine), lines.end());
    }
  }
  EXPECT_GT(steps, 0);
  std::printf("%s, %s: %d steps struck\n", action.name, FaultName(fault), steps);
}

INSTANTIATE_TEST_SUITE_P(
    All, ConfiguratorFaults,
    ::testing::Combine(::testing::Range<std::size_t>(0, kActions.size()),
                       ::testing::Values(DeviceFault::kUnplugged, DeviceFault::kNoReply,
                                         DeviceFault::kWrongEcho, DeviceFault::kWrongValue,
                                         DeviceFault::kFailedSend)),
    [](const ::testing::TestParamInfo<Param>& param_info) {
      return std::string(kActions[std::get<0>(param_info.param)].name) + "_" +
             FaultName(std::get<1>(param_info.param));
    });

}  // namespace
}  // namespace kv318::faults
