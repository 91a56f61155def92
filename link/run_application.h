#pragma once

#include <QString>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>

namespace kv318 {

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
