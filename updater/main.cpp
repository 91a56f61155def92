// KV318_BOOT: the firmware updater of the KV318.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>

#include "link/backends.h"
#include "link/event_loop_clock.h"
#include "link/log_sink.h"
#include "link/run_application.h"
#include "updater/firmware_image.h"
#include "updater/main_window.h"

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
  kv318::IgnoreBrokenPipe();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    std::fputs(kv318::kEnvironmentHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("KV318_BOOT (V%d) %s\n", kv318::updater::TMain::kVersion, KV318_PROJECT_VERSION);
    return 0;
  }
  // RUNAPP and EXIT need no one at the screen: without a display they run on the offscreen
  // platform. The window of an interactive start could not open there.
  const bool unattended =
      (argc >= 2 && std::strcmp(argv[1], kv318::updater::kRunApplicationWord) == 0) ||
      (argc >= 3 && std::strcmp(argv[2], kv318::updater::kExitWord) == 0);
  if (!kv318::ChoosePlatform(argc, argv, "KV318_BOOT", unattended)) return 1;
  const auto show_error = [](const QString& message) {
    QMessageBox::critical(nullptr, QStringLiteral("KV318_BOOT"), message);
  };
  const auto run = [&argc, &argv]() -> int {
    QApplication::setApplicationName(QStringLiteral("KV318_BOOT"));
    // The file dialog and the message boxes' buttons in the window's language.
    kv318::LoadQtTranslations();
    // The application has taken its own options out of argv; what is left matches arguments().
    QByteArrayList raw_arguments;
    for (int i = 1; i < argc; ++i) raw_arguments.append(QByteArray(argv[i]));
    qApp->setProperty(kv318::updater::kRawArgumentsProperty, QVariant::fromValue(raw_arguments));
    // One look on every desktop: the window is laid out in pixels and the log pane's colours
    // come from its palette, which some platform styles would not paint.
    QApplication::setStyle(QStringLiteral("Fusion"));
    kv318::EventLoopClock clock;
    kv318::updater::TMainSetup setup;
    setup.controller = kv318::CreateHidDeviceController();
    setup.clock = &clock;
    setup.arguments = QApplication::arguments().mid(1);
    kv318::updater::TMain Main(std::move(setup));
    Main.show();
    QApplication::exec();
    return 0;
  };
  // The program ends with 0 whichever way it ends; an escaped exception is shown first.
  return kv318::RunApplication<QApplication>(argc, argv, "KV318_BOOT", 0, run, show_error);
}
