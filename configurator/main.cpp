// KV318: the configurator of the KV318 indicator unit.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>

#include "configurator/main_window.h"
#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "link/log_sink.h"
#include "link/run_application.h"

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
  kv318::IgnoreBrokenPipe();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kv318::kEnvironmentHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("KV318 (V%d) %s\n", kv318::configurator::TMain::ProgramVersion,
                KV318_PROJECT_VERSION);
    return 0;
  }
  // The batch mode needs no one at the screen: without a display it runs on the offscreen
  // platform. The window of an interactive start could not open there.
  if (!kv318::ChoosePlatform(argc, argv, "KV318", argc == 2,
                             "'KV318 SETTINGS-FILE' loads a settings file without one")) {
    return 1;
  }
  // An exception that escapes the window ends the run as failed, in either mode.
  const auto show_error = [](const QString& message) {
    QMessageBox::critical(nullptr, QStringLiteral("KV318"), message);
  };
  const auto run = [&argc, &argv]() -> int {
    // Only the name: a display name would be appended to the window's caption.
    QApplication::setApplicationName(QStringLiteral("KV318"));
    // The file dialogs and the message boxes' buttons in the window's language.
    kv318::LoadQtTranslations();
    // One look on every desktop: the window is laid out in pixels, its track bars have 15-pixel
    // thumbs, and the log's colour is how it shows whether a device is attached, which some
    // platform styles would not paint.
    QApplication::setStyle(QStringLiteral("Fusion"));

    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty()) arguments.removeFirst();  // the program itself

    // The application has taken its own options out of argv; what is left matches `arguments`.
    kv318::configurator::TMain::Options options;
    for (int i = 1; i < argc; ++i) options.raw_arguments.emplace_back(argv[i]);

    kv318::EventLoopClock clock;
    kv318::configurator::TMain window(kv318::CreateHidDeviceController(), clock, arguments,
                                      std::move(options));
    window.show();
    const int loop_status = QApplication::exec();
    // The batch mode's outcome: 0 only when its load succeeded in full.
    return loop_status != 0 ? loop_status : window.ExitStatus();
  };
  return kv318::RunApplication<QApplication>(argc, argv, "KV318", 1, run, show_error);
}
