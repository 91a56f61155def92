// KV318_BOOT: the firmware updater of the KV318.
#include <QApplication>
#include <cstring>
#include <utility>

#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "updater/bootloader_attachment.h"
#include "updater/main_window.h"
#include "widgets/application_style.h"
#include "widgets/program_start.h"

namespace {

constexpr const char* kUsage =
    "Usage: KV318_BOOT [FIRMWARE-FILE | RUNAPP] [EXIT]\n"
    "\n"
    "The firmware updater of the KV318 indicator unit. Controller > *** ОБНОВИТЬ *** erases,\n"
    "blank-checks, programs and verifies the device's application area and starts the new\n"
    "firmware; nothing is written to the device before the user chooses it.\n"
    "\n"
    "  FIRMWARE-FILE  a .bin or .cbin file loaded at start; a name without a leading '/' is\n"
    "                 looked for in the program's own directory\n"
    "  RUNAPP         (as first argument) tell every accepted bootloader at once to start its\n"
    "                 application\n"
    "  EXIT           (as second argument) end the program by itself after a successful update\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "The exit status is 0. Every log line is also written to standard output.\n"
    "Where there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), RUNAPP and EXIT\n"
    "run without a window, and any other start ends at once with exit status 1.\n"
    "\n";

}  // namespace

int main(int argc, char** argv) {
  kv318::widgets::ProgramStart start;
  start.name = "KV318_BOOT";
  start.usage = kUsage;
  start.window_version = kv318::updater::TMain::kVersion;
  // RUNAPP and EXIT need no one at the screen; the window of an interactive start could not open
  // without a display.
  start.unattended =
      (argc >= 2 && std::strcmp(argv[1], kv318::updater::kRunApplicationWord) == 0) ||
      (argc >= 3 && std::strcmp(argv[2], kv318::updater::kExitWord) == 0);
  // The program ends with 0 whichever way it ends; an escaped exception is shown first.
  start.failed_status = 0;
  // Fusion, with the icon its menu bar asks for at once read only when it is needed.
  start.make_style = []() -> QStyle* { return new kv318::widgets::ApplicationStyle; };
  return kv318::widgets::RunProgram(argc, argv, start,
                                    [](kv318::widgets::ProgramArguments arguments) -> int {
                                      kv318::EventLoopClock clock;
                                      kv318::updater::TMainSetup setup;
                                      setup.controller = kv318::CreateHidDeviceController();
                                      setup.clock = &clock;
                                      setup.arguments = std::move(arguments.text);
                                      setup.raw_arguments = std::move(arguments.raw);
                                      kv318::updater::TMain Main(std::move(setup));
                                      Main.show();
                                      QApplication::exec();
                                      return 0;
                                    });
}
