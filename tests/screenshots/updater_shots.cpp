// Screenshots of KV318_BOOT: idle, attached, during programming with its bar showing.
#include "tests/screenshots/shots.h"
#include "tests/support/fake_clock.h"
#include "tests/updater/window_support.h"
#include "updater/main_window.h"

namespace kv318::shots {
namespace {

using kv318::sim::Firmware;
using kv318::sim::InProcessController;
using kv318::sim::VirtualKv318;

// The window's set-up for a shot: the fake clock, no questions, no echo.
kv318::updater::TMainSetup ShotSetup(std::unique_ptr<InProcessController> controller,
                                     kv318::Clock& clock, QStringList arguments = {}) {
  kv318::updater::TMainSetup setup;
  setup.controller = std::move(controller);
  // Only a pointer is handed over, so the clock must outlive the window; the callers declare it
  // first.
  setup.clock = &clock;
  setup.arguments = std::move(arguments);
  setup.dialogs = std::make_unique<kv318::updater::testing::RecordingDialogs>();
  setup.echo_log = false;
  // Does nothing, so a window that asks to quit cannot end the program before the later shots.
  setup.quit_application = [] {};
  return setup;
}

void Updater(const QString& dir, const QString& firmware) {
  using kv318::updater::TMain;
  {
    kv318::testing::FakeClock clock;
    TMain window(
        ShotSetup(std::make_unique<InProcessController>(VirtualKv318::Settings{}, false), clock));
    window.show();
    Settle();
    Shoot(window, dir, "updater-idle");
  }
  kv318::testing::FakeClock clock;
  VirtualKv318::Settings board;
  board.firmware = Firmware::kBootloader;
  // The image's path goes in as a program argument, so no file dialog is needed.
  TMain window(ShotSetup(std::make_unique<InProcessController>(board, true), clock, {firmware}));
  window.show();
  Settle();
  Shoot(window, dir, "updater-attached");
  // Half-way through programming: the waits of the operation are the moments to look.
  bool shot = false;
  clock.on_pump = [&](std::uint32_t) {
    if (!shot && window.ProgressBar->isVisible() && window.ProgressBar->position() >= 45) {
      // Set before Shoot, which processes events: a wait entered from there must not take a second
      // shot.
      shot = true;
      Shoot(window, dir, "updater-programming");
    }
  };
  // Both commands run to their end inside the call, so on_pump is the only chance to see the bar
  // half-way.
  window.MainMenu_CPU(window.MainMenuCPUEraseAll);
  window.MainMenu_CPU(window.MainMenuCPUWrite);
  // The handler refers to locals that are destroyed before the clock, so it must not stay behind.
  clock.on_pump = nullptr;
  if (!shot) {
    std::fprintf(stderr, "the programming pass showed no bar\n");
    ++failures;
  }
  Settle();
  Shoot(window, dir, "updater-programmed");
}

}  // namespace
}  // namespace kv318::shots

int main(int argc, char** argv) {
  return kv318::shots::Main(argc, argv, [](const QString& dir) {
    // Lives until the lambda returns, which keeps the image on disk while the window loads it.
    QTemporaryDir temp;
    const QString firmware = kv318::shots::WriteFirmware(temp);
    if (firmware.isEmpty()) {
      // The lambda returns nothing; this count is what makes the exit status 1.
      ++kv318::shots::failures;
      return;
    }
    kv318::shots::Updater(dir, firmware);
  });
}
