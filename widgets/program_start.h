#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <functional>
#include <vector>

namespace kv318::widgets {

// What one of the two windowed programs says of itself at its start.
struct ProgramStart {
  // "KV318", "KV318_BOOT": the application's name, the title of the error box and the prefix of
  // the lines on standard error.
  const char* name = "";
  const char* usage = "";  // --help, followed by the environment variables' help
  int window_version = 0;  // --version: "<name> (V<window_version>) <project version>"
  // The run needs no one at the screen: without a display it goes on the offscreen platform.
  bool unattended = false;
  // Follows the line that refuses an interactive start without a display; may be empty.
  const char* no_display_hint = "";
  // The exit status of a run that an exception ended.
  int failed_status = 1;
  // Makes the application's style, which the application takes over; none: Fusion itself.
  // KV318_BOOT's makes an ApplicationStyle (widgets/application_style.h) for its menu bar.
  QStyle* (*make_style)() = nullptr;
};

// The command line once the application has taken its own options (-platform, ...) out of it.
struct ProgramArguments {
  QStringList text;             // after the program name
  std::vector<QByteArray> raw;  // the same arguments, byte for byte as the system gave them
};

// Runs a windowed program, from main(): --help or -h (as the only argument) prints the usage and
// --version the version line, both on standard output, and end with 0; otherwise the platform is
// chosen (see ChoosePlatform: an interactive start without a display ends here with 1), the
// application made and set up (its name, Qt's own texts in Russian, the Fusion style, which the
// windows are drawn for, or the one `make_style` makes), and `body` runs the window with the
// arguments; its status is the program's. An exception that escapes the body is reported on
// standard error and in a critical message box titled with the program's name, and ends the
// program with `failed_status`.
int RunProgram(int argc, char** argv, const ProgramStart& start,
               const std::function<int(ProgramArguments arguments)>& body);

}  // namespace kv318::widgets
