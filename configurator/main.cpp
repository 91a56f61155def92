// KV318: the configurator of the KV318 indicator unit.
#include <QApplication>
#include <utility>

#include "configurator/main_window.h"
#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "widgets/program_start.h"

namespace {

constexpr const char* kUsage =
    "Usage: KV318 [SETTINGS-FILE]\n"
    "\n"
    "The configurator of the KV318 indicator unit.\n"
    "\n"
    "Without arguments (or with two or more) the window opens for interactive use.\n"
    "With exactly one argument, the settings file of that name is loaded into the attached\n"
    "device unattended; the window then closes itself (about 2.25 s after start). The exit\n"
    "status is 0 only when the load completed with every device operation succeeding, and 1\n"
    "when no device was attached, the file was missing or unreadable, or an operation failed.\n"
    "A load that has not ended 30 s after start is given up: the program says so on standard\n"
    "error and ends with 1.\n"
    "An unexpected error is shown in a message box and on standard error, and ends the program\n"
    "with exit status 1 in either mode. Every log line is also written to standard output.\n"
    "Where there is no display (neither DISPLAY nor WAYLAND_DISPLAY is set), the batch mode\n"
    "runs without a window, and the interactive start ends at once with exit status 1.\n"
    "\n"
    "  -h, --help     show this text and exit\n"
    "      --version  show the version and exit\n"
    "\n";

}  // namespace

int main(int argc, char* argv[]) {
  kv318::widgets::ProgramStart start;
  start.name = "KV318";
  start.usage = kUsage;
  start.window_version = kv318::configurator::TMain::ProgramVersion;
  // The batch mode needs no one at the screen; the window of an interactive start could not open
  // without a display.
  start.unattended = argc == 2;
  start.no_display_hint = "'KV318 SETTINGS-FILE' loads a settings file without one";
  // An exception that escapes the window ends the run as failed, in either mode.
  start.failed_status = 1;
  return kv318::widgets::RunProgram(
      argc, argv, start, [](kv318::widgets::ProgramArguments arguments) -> int {
        kv318::configurator::TMain::Options options;
        options.raw_arguments = std::move(arguments.raw);
        kv318::EventLoopClock clock;
        kv318::configurator::TMain window(kv318::CreateHidDeviceController(), clock,
                                          std::move(arguments.text), std::move(options));
        window.show();
        const int loop_status = QApplication::exec();
        // The batch mode's outcome: 0 only when its load succeeded in full.
        return loop_status != 0 ? loop_status : window.ExitStatus();
      });
}
