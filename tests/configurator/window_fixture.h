#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QSlider>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "configurator/main_window.h"
#include "sim/in_process_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_controller.h"
#include "tests/support/pump_until.h"
#include "tests/support/qt_app.h"
#include "tests/support/reports.h"
#include "tests/support/scripted_device.h"

namespace kv318::testing {

using configurator::TMain;

// The window needs a QApplication; one for the whole test program, made before its first test.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnsureApplication<QApplication>("configurator_window_tests"); }
};

inline ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

inline TMain::Options QuietOptions() {
  TMain::Options options;
  options.vendor_name = "www.kv318.example";
  options.echo_log = false;
  return options;
}

inline std::vector<std::string> Lines(TMain& window) {
  std::vector<std::string> lines;
  for (const QString& line : window.Log().Lines()) lines.push_back(line.toStdString());
  return lines;
}

// The user picks item `index` of a pick-only combo box.
inline void Choose(QComboBox* combo, int index) {
  combo->setCurrentIndex(index);
  emit combo->activated(index);
}

// The window over a scripted device that the test plugs in by hand.
class ScriptedWindowTest : public ::testing::Test {
 protected:
  ScriptedWindowTest() {
    auto controller = std::make_unique<FakeController>();
    controller_ = controller.get();
    window_ = std::make_unique<TMain>(std::move(controller), clock_, QStringList{}, QuietOptions());
    device_ = std::make_shared<ScriptedDevice>();
  }

  // Plugs the device in with an application-firmware answer, then forgets that exchange.
  void Attach() {
    device_->replies.push_back(MakeReport({0x1D, 0x30}));
    controller_->Plug(device_);
    ASSERT_TRUE(window_->Attached());
    device_->sent.clear();
    device_->receive_calls = 0;
  }

  std::vector<std::string> Sent() const {
    std::vector<std::string> sent;
    for (const Report& report : device_->sent) sent.push_back(ToHex(report));
    return sent;
  }

  FakeClock clock_;
  FakeController* controller_ = nullptr;
  std::unique_ptr<TMain> window_;
  std::shared_ptr<ScriptedDevice> device_;
};

// The window over the in-process virtual device, as the program runs over the real one.
class SimWindowTest : public ::testing::Test {
 protected:
  explicit SimWindowTest(bool plugged = true) {
    auto controller =
        std::make_unique<sim::InProcessController>(sim::VirtualKv318::Settings{}, plugged);
    controller->replug_delay_ms = 0;
    controller_ = controller.get();
    window_ = std::make_unique<TMain>(std::move(controller), clock_, QStringList{}, QuietOptions());
    if (plugged) {
      EXPECT_TRUE(PumpUntil([this] { return window_->Attached(); }));
    }
    board().trace().clear();
  }

  sim::VirtualKv318& board() { return controller_->board(); }

  // The requests the board received, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> requests;
    for (const sim::TraceEntry& entry : controller_->board().trace()) {
      if (entry.set_feature) requests.push_back(ToHex(entry.report));
    }
    return requests;
  }

  FakeClock clock_;
  sim::InProcessController* controller_ = nullptr;
  std::unique_ptr<TMain> window_;
};

}  // namespace kv318::testing
