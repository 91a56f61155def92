#include "widgets/program_start.h"

#include <QApplication>
#include <QMessageBox>
#include <cstdio>
#include <cstring>
#include <utility>

#include "link/backends.h"
#include "link/log_sink.h"
#include "link/run_application.h"

namespace kv318::widgets {

namespace {

QtMessageHandler previous_handler = nullptr;

// The offscreen platform (a batch run over ssh or in a service) cannot carry a window's size
// hints, and Qt says so on standard error each time a window is shown there, with nothing a user
// could do about it: that one line is dropped; every other message goes on as before.
void DropOffscreenSizeHintNotice(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message) {
  if (type == QtWarningMsg &&
      message == QLatin1String("This plugin does not support propagateSizeHints()")) {
    return;
  }
  if (previous_handler != nullptr) previous_handler(type, context, message);
}

}  // namespace

int RunProgram(int argc, char** argv, const ProgramStart& start,
               const std::function<int(ProgramArguments arguments)>& body) {
  IgnoreBrokenPipe();
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(start.usage, stdout);
    std::fputs(kEnvironmentHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s (V%d) %s\n", start.name, start.window_version, KV318_PROJECT_VERSION);
    return 0;
  }
  if (!ChoosePlatform(argc, argv, start.name, start.unattended, start.no_display_hint)) return 1;
  const auto show_error = [&start](const QString& message) {
    QMessageBox::critical(nullptr, QString::fromUtf8(start.name), message);
  };
  const auto run = [&argc, &argv, &start, &body]() -> int {
    // Put back as the run ends, so that the program's next run starts as this one did.
    struct OffscreenNotices {
      explicit OffscreenNotices(bool offscreen) : installed(offscreen) {
        if (installed) previous_handler = qInstallMessageHandler(DropOffscreenSizeHintNotice);
      }
      ~OffscreenNotices() {
        if (installed) qInstallMessageHandler(previous_handler);
      }
      bool installed;
    } notices(QGuiApplication::platformName() == QLatin1String("offscreen"));
    // Only the name: a display name would be appended to the windows' captions.
    QApplication::setApplicationName(QString::fromUtf8(start.name));
    // The file dialogs and the message boxes' buttons in the windows' language.
    LoadQtTranslations();
    // One look on every desktop: the windows are laid out in pixels, and the colours of their log
    // panes (the configurator's shows by its colour whether a device is attached) come from their
    // palettes, which some platform styles would not paint. A program may make its own Fusion
    // (KV318_BOOT's reads its menu bar's one icon when it is first needed); the style's code is
    // then linked into that program alone.
    if (start.make_style != nullptr) {
      QApplication::setStyle(start.make_style());
    } else {
      QApplication::setStyle(QStringLiteral("Fusion"));
    }
    ProgramArguments arguments;
    arguments.text = QApplication::arguments().mid(1);
    // The application has taken its own options out of argv; what is left matches the text.
    for (int i = 1; i < argc; ++i) arguments.raw.emplace_back(argv[i]);
    return body(std::move(arguments));
  };
  return RunApplication<QApplication>(argc, argv, start.name, start.failed_status, run, show_error);
}

}  // namespace kv318::widgets
