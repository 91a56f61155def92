// KV318_BOOT: the firmware updater of the KV318.
#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <exception>

#include "event_loop_clock.h"
#include "hid_device_controller.h"
#include "main_window.h"

namespace {

void ShowError(const QString& message) {
  std::fprintf(stderr, "KV318_BOOT: %s\n", message.toLocal8Bit().constData());
  if (QApplication::instance() != nullptr) {
    QMessageBox::critical(nullptr, QStringLiteral("KV318_BOOT"), message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("KV318_BOOT"));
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
  } catch (const std::exception& error) {
    ShowError(QString::fromLocal8Bit(error.what()));
  } catch (...) {
    ShowError(QString());
  }
  // The program ends with 0 whichever way it ends.
  return 0;
}
