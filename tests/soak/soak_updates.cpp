// The updater's part of the soak: full updates in a row, each with a seeded random fault at a
// random request of the chain (or none). Rules: "*** ОБНОВЛЕНИЕ - OK ***" is logged only while
// the board's flash equals the image, and every update ends with the new firmware running
// (after the retry question answered Yes, or the update chosen again when only the start of the
// application failed).
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

#include "tests/faults/ok_line_watch.h"
#include "tests/faults/tapped_controller.h"
#include "tests/soak/soak.h"
#include "tests/soak/soak_faults.h"
#include "tests/support/pump_until.h"
#include "tests/updater/window_support.h"
#include "updater/flash_operations.h"

namespace kv318::soak {

namespace {

using kv318::testing::PumpUntil;

using faults::TappedController;
using sim::Firmware;

// Set-feature requests of one full .bin update: erase, blank check, 224 pages of 64 fills and a
// write, the same again to verify, the start of the application.
constexpr int kRequestsPerUpdate = 1 + 1 + 2 * sim::kPageCount * 65 + 1;

// What an update may meet, at a random request of its chain. The board leaves the bus at once; a
// failing page fails for the rest of this update's first run.
constexpr Fault kUpdateFaults[] = {Fault::kNone,      Fault::kOneLostReply, Fault::kOneWrongEcho,
                                   Fault::kNoReply,   Fault::kWrongValue,   Fault::kFailedSend,
                                   Fault::kUnplugged, Fault::kFailingPage};

std::string WriteImage(const std::vector<std::uint8_t>& image, const std::string& name) {
  const std::string path =
      "/tmp/kv318_soak_" + std::to_string(QCoreApplication::applicationPid()) + "_" + name + ".bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  return path;
}

}  // namespace

int SoakUpdates(const Options& options) {
  if (options.updates <= 0) return 0;
  std::mt19937 random(options.seed);
  // Two images, updated in turn, so that every update really rewrites the flash.
  std::vector<std::vector<std::uint8_t>> images(2, std::vector<std::uint8_t>(sim::kFlashSize));
  for (auto& image : images)
    for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  const std::string paths[2] = {WriteImage(images[0], "a"), WriteImage(images[1], "b")};

  sim::VirtualKv318::Settings settings;
  settings.firmware = Firmware::kBootloader;
  auto controller = std::make_unique<TappedController>(settings);
  TappedController* sim = controller.get();
  sim::VirtualKv318& board = sim->board();
  board.SetTraceEnabled(options.trace);
  updater::testing::WindowRig rig(QStringList{QString::fromStdString(paths[0])},
                                  std::move(controller));
  updater::TMain& window = *rig.window;
  rig.clock.on_pump = [](std::uint32_t) { QCoreApplication::processEvents(); };
  int broken = 0;
  if (!PumpUntil([&] { return window.Attached(); })) {
    std::printf("updates: the bootloader was never attached\n");
    return 1;
  }

  const std::vector<std::uint8_t>* image = &images[0];
  int ok_lines = 0;
  int ok_lines_flash_differs = 0;
  // Each "OK" line is looked at against the image of the update under way.
  const faults::OkLineWatch watch(
      window, [&] { return std::equal(image->begin(), image->end(), board.flash().begin()); },
      ok_lines, ok_lines_flash_differs);
  const auto attach_again = [&] { return sim->BringBack([&] { return window.Attached(); }); };
  int asked_this_update = 0;
  rig.dialogs->on_ask = [&] {
    if (++asked_this_update > 3) return;  // No
    rig.dialogs->answers.push_back(attach_again());
  };
  const auto runs_application = [&] {
    return board.OnBus() && board.firmware() == Firmware::kApplication;
  };

  for (int update = 0; update < options.updates; ++update) {
    // The next image, and the board back in its bootloader.
    image = &images[update % 2];
    board.faults() = sim::Faults{};  // a fault the last update never met goes with it
    rig.dialogs->chosen = QString::fromStdString(paths[update % 2]);
    if (update > 0) {
      sim->inner().Unplug();
      board.SetFirmware(Firmware::kBootloader);
      sim->inner().Plug();
      if (!PumpUntil([&] { return window.Attached(); })) {
        std::printf("update %d: the bootloader was not attached again\n", update + 1);
        return broken + 1;
      }
    }
    window.MainMenuFileOpen->trigger();

    const Fault fault = kUpdateFaults[random() % std::size(kUpdateFaults)];
    const int strike_at = static_cast<int>(random() % kRequestsPerUpdate);
    const int failing_page = static_cast<int>(random() % sim::kPageCount);
    int requests = 0;
    sim->SetTap([&](bool set_feature, const Report*) {
      if (!set_feature || requests++ != strike_at) return;
      Arm(board.faults(), fault, fault == Fault::kFailingPage ? failing_page : 0);
    });

    const int asked_before = rig.dialogs->asked;
    asked_this_update = 0;
    const int ok_before = ok_lines;
    window.MainMenuCPUUpDate->trigger();
    bool started = PumpUntil(runs_application, 300);
    int runs = 1 + rig.dialogs->asked - asked_before;
    if (!started && attach_again()) {
      // Only the start of the application failed: the user chooses the update again.
      window.MainMenuCPUUpDate->trigger();
      ++runs;
      started = PumpUntil(runs_application, 300);
    }
    sim->SetTap(nullptr);
    // The updater looks at the application's arrival (and passes it over) before the board is
    // taken back into its bootloader.
    QCoreApplication::processEvents();
    const bool flash_ok = std::equal(image->begin(), image->end(), board.flash().begin());
    const bool holds = started && flash_ok && ok_lines > ok_before && ok_lines_flash_differs == 0;
    if (!holds) ++broken;
    rig.clock.waits.clear();
    std::printf("update %2d: %-14s at request %5d: %d run(s), %s; log %lld lines; %s\n", update + 1,
                Name(fault), strike_at, runs, holds ? "new firmware running" : "RULE BROKEN",
                static_cast<long long>(window.Memo->document()->blockCount()),
                Describe(ReadMemory()).c_str());
    std::fflush(stdout);
  }
  std::printf("updates: %d \"OK\" lines, %d of them while the flash differed from the image\n",
              ok_lines, ok_lines_flash_differs);
  rig.dialogs->on_ask = nullptr;
  for (const std::string& path : paths) std::remove(path.c_str());
  return broken;
}

}  // namespace kv318::soak
