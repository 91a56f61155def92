#pragma once

#include <QApplication>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "link/hid_device_controller.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_controller.h"
#include "tests/support/qt_app.h"
#include "updater/main_window.h"

namespace kv318::updater::testing {

using kv318::testing::FakeController;

// Answers the window's questions from a script and counts the beeps.
class RecordingDialogs final : public UpdaterDialogs {
 public:
  bool AskRetry() override {
    // The count and the hook come before the answer is taken, so a hook may still push the answer
    // to this very question. With none left the reply is No, which ends a retry loop.
    ++asked;
    if (on_ask) on_ask();
    if (answers.empty()) return false;
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void RaiseRetry() override { ++raised; }
  void DismissRetry() override {}
  std::optional<QString> RunOpenDialog(QFileDialog& dialog) override {
    ++opened;
    // Records what the dialog proposed before the scripted choice is returned; an empty `chosen`
    // plays a cancel.
    directory = dialog.directory().absolutePath();
    name_filter = dialog.selectedNameFilter();
    selected = dialog.selectedFiles();
    return chosen;
  }
  void Beep() override { ++beeps; }

  std::deque<bool> answers;
  std::function<void()> on_ask;
  std::optional<QString> chosen;
  int asked = 0;
  int raised = 0;
  int opened = 0;
  int beeps = 0;
  QString directory;
  QString name_filter;
  QStringList selected;
};

inline constexpr const char* kTestSite = "www.kv318.example/boot";

// A window on a fake controller and the fake clock.
struct WindowRig {
  explicit WindowRig(QStringList arguments = {},
                     std::unique_ptr<HidDeviceController> own_controller = nullptr,
                     bool real_dialogs = false) {
    kv318::testing::EnsureApplication<QApplication>("updater_window_tests");
    TMainSetup setup;
    if (own_controller) {
      setup.controller = std::move(own_controller);
    } else {
      auto fake = std::make_unique<FakeController>();
      // Stays null when the test brings its own controller.
      controller = fake.get();
      setup.controller = std::move(fake);
    }
    setup.clock = &clock;
    setup.arguments = std::move(arguments);
    if (!real_dialogs) {
      auto recording = std::make_unique<RecordingDialogs>();
      dialogs = recording.get();
      setup.dialogs = std::move(recording);
    }
    setup.expected_vendor = "www.kv318.example";
    setup.support_site = kTestSite;
    setup.echo_log = false;
    setup.quit_application = [this] { ++quits; };
    window = std::make_unique<TMain>(std::move(setup));
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const QString& line : window->LogLines()) out.push_back(line.toStdString());
    return out;
  }

  // Declared before `window`, so it is destroyed after the window that points to it.
  kv318::testing::FakeClock clock;
  FakeController* controller = nullptr;
  RecordingDialogs* dialogs = nullptr;
  int quits = 0;
  std::unique_ptr<TMain> window;
};

}  // namespace kv318::updater::testing
