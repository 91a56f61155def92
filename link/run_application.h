#pragma once

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>

namespace kv318 {

namespace detail {

inline bool IsSetAndNotEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace detail

// Chooses the platform before the application object is made, where nothing else would work: on
// a machine without a display (DISPLAY and WAYLAND_DISPLAY both unset or empty: over ssh, in a
// service, on a station without a desktop) on which no platform has been chosen (QT_QPA_PLATFORM
// unset or empty, no -platform argument). There an `unattended` run, which needs no one at the
// screen, goes on the offscreen platform; an interactive one, whose window could not open, is
// refused with one line on standard error, "<program>: no display ...", followed by `hint` when
// it is not empty. Returns false when the start is refused; anywhere else it changes nothing and
// returns true.
inline bool ChoosePlatform(int argc, char** argv, const char* program, bool unattended,
                           const char* hint = "") {
  if (detail::IsSetAndNotEmpty("DISPLAY") || detail::IsSetAndNotEmpty("WAYLAND_DISPLAY") ||
      detail::IsSetAndNotEmpty("QT_QPA_PLATFORM")) {
    return true;
  }
  for (int i = 1; i < argc; ++i) {
    // Qt takes "-platform NAME" and "--platform NAME" itself.
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
      return true;
    }
  }
  if (unattended) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    return true;
  }
  std::fprintf(stderr,
               "%s: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
               "open%s%s\n",
               program, *hint != '\0' ? "; " : "", hint);
  std::fflush(stderr);
  return false;
}

// Qt's own texts (file dialogs, the standard buttons of message boxes) in Russian, the programs'
// language: Qt's catalogue qtbase_ru from the folder where Qt keeps its translations (on Debian
// the package qt6-translations-l10n). Without it they stay in English. Call it once the
// application exists; the translator lives as long as the application. Returns whether the
// catalogue was loaded.
inline bool LoadQtTranslations() {
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return false;
  auto* translator = new QTranslator(application);
  if (translator->load(QStringLiteral("qtbase_ru"),
                       QLibraryInfo::path(QLibraryInfo::TranslationsPath)) &&
      QCoreApplication::installTranslator(translator)) {
    return true;
  }
  delete translator;
  return false;
}

// Runs a program: makes its application object from the command line, then runs `body` (the
// window and its event loop) and returns the status the body gives. An exception that escapes the
// body, or the making of the application, is reported: "<program>: <message>" on standard error,
// then, while the application still exists, `show_error` with the message (the program's error
// box); the status is then `failed_status`. The message is what() of a std::exception, in the
// local encoding, and empty for anything else.
//
// The application is made outside the try: one made inside it would be gone by the time the
// handler runs, and the box with it. Qt does not promise to carry an exception out of its event
// loop; one it cannot carry ends the program as it would have ended without this.
template <class Application>
int RunApplication(int& argc, char** argv, const char* program, int failed_status,
                   const std::function<int()>& body,
                   const std::function<void(const QString&)>& show_error) {
  std::optional<Application> application;
  QString message;
  try {
    application.emplace(argc, argv);
    return body();
  } catch (const std::exception& error) {
    message = QString::fromLocal8Bit(error.what());
  } catch (...) {
    // Nothing to say but that it happened: the box shows without a message.
  }
  std::fprintf(stderr, "%s: %s\n", program, message.toLocal8Bit().constData());
  std::fflush(stderr);
  if (application.has_value()) show_error(message);
  return failed_status;
}

}  // namespace kv318
