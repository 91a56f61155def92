// KV318: the configurator of the KV318 indicator unit.
#include <QApplication>

#include "event_loop_clock.h"
#include "hid_device_controller.h"
#include "main_window.h"

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  // Only the name: a display name would be appended to the window's caption.
  QApplication::setApplicationName(QStringLiteral("KV318"));
  // One look on every desktop: the window is laid out in pixels, its track bars have 15-pixel
  // thumbs, and the log's colour is how it shows whether a device is attached, which some
  // platform styles would not paint.
  QApplication::setStyle(QStringLiteral("Fusion"));

  QStringList arguments = QApplication::arguments();
  if (!arguments.isEmpty()) arguments.removeFirst();  // the program itself

  kv318::EventLoopClock clock;
  kv318::TMain window(kv318::CreateHidDeviceController(), clock, arguments);
  window.show();
  const int loop_status = QApplication::exec();
  // The batch mode's outcome: 0 only when its load succeeded in full.
  return loop_status != 0 ? loop_status : window.ExitStatus();
}
