// What both screenshot programs share: writing a shot, letting the virtual device's events run.
#pragma once

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPixmap>
#include <QTemporaryDir>
#include <QWidget>
#include <cstdio>
#include <functional>

#include "sim/in_process_controller.h"
#include "tests/support/qt_app.h"

namespace kv318::shots {

inline int failures = 0;

inline void Shoot(QWidget& window, const QString& dir, const char* name) {
  QApplication::processEvents();
  const QPixmap shot = window.grab();
  const QString path = dir + "/" + name + ".png";
  if (shot.isNull() || !shot.save(path, "PNG")) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
    ++failures;
    return;
  }
  std::printf("%s %dx%d\n", qPrintable(path), shot.width(), shot.height());
}

// Lets queued arrivals and removals of the in-process device run.
inline void Settle(int rounds = 20) {
  for (int i = 0; i < rounds; ++i) QApplication::processEvents();
}

// Writes the firmware image the updater's shots load; its path, empty on failure.
inline QString WriteFirmware(QTemporaryDir& temp) {
  const QString firmware = temp.filePath("KV318.bin");
  QFile file(firmware);
  if (!file.open(QIODevice::WriteOnly)) return {};
  QByteArray image(40000, '\0');
  for (int i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13);
  file.write(image);
  return firmware;
}

// Runs `shoot` into the folder named by the first argument; the exit status of the program.
inline int Main(int argc, char** argv, const std::function<void(const QString&)>& shoot) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  kv318::testing::EnsureApplication<QApplication>("screenshots");
  QApplication::setStyle(QStringLiteral("Fusion"));
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
  if (!QDir().mkpath(dir)) {
    std::fprintf(stderr, "cannot make %s\n", qPrintable(dir));
    return 1;
  }
  shoot(dir);
  return failures == 0 ? 0 : 1;
}

}  // namespace kv318::shots
