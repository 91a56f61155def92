// How both windowed programs start: what --help and --version print, the start refused without a
// display, what the application is set up with and what the window's body is handed, and the
// error box for an exception that escapes the body.
#include "widgets/program_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QStyle>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "link/backends.h"
#include "tests/support/process_state.h"
#include "widgets/application_style.h"

namespace kv318::widgets {
namespace {

using Environment = testing::ScopedEnvironment;

using testing::CapturedOf;

// Whether `text` holds `line` as a whole line.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

constexpr const char* kUsage = "Usage: PROG [THING]\n\n";

ProgramStart Start(bool unattended = false) {
  ProgramStart start;
  start.name = "PROG";
  start.usage = kUsage;
  start.window_version = 7;
  start.unattended = unattended;
  start.no_display_hint = "the hint";
  start.failed_status = 5;
  return start;
}

// Runs the program on these arguments (after its name); the body records that it ran.
struct Outcome {
  int status = -1;
  bool body_ran = false;
  std::string out;
  std::string err;
};

Outcome RunWith(std::vector<std::string> args, const ProgramStart& start,
                const std::function<int(ProgramArguments)>& body = {}) {
  std::vector<std::string> storage{"PROG"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(storage.size());
  Outcome run;
  run.err = CapturedOf(stderr, [&] {
    run.out = CapturedOf(stdout, [&] {
      run.status = RunProgram(argc, argv.data(), start, [&](ProgramArguments arguments) {
        run.body_ran = true;
        return body ? body(std::move(arguments)) : 0;
      });
    });
  });
  return run;
}

TEST(WindowedProgramStart, HelpAndVersionPrintAndEndWithoutTheWindow) {
  const std::string help = std::string(kUsage) + kEnvironmentHelp;
  const std::string version = std::string("PROG (V7) ") + KV318_PROJECT_VERSION + "\n";
  for (const auto& [arg, expected] : std::vector<std::pair<std::string, std::string>>{
           {"--help", help}, {"-h", help}, {"--version", version}}) {
    SCOPED_TRACE(arg);
    const Outcome run = RunWith({arg}, Start());
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(run.body_ran);
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
}

TEST(WindowedProgramStart, InteractiveWithoutADisplayIsRefused) {
  const Environment environment{
      {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
  const Outcome run = RunWith({"a", "b"}, Start(/*unattended=*/false));
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(run.body_ran);
  EXPECT_EQ(run.err,
            "PROG: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
            "open; the hint\n");
}

TEST(WindowedProgramStart, UnattendedWithoutADisplayRunsOffscreen) {
  const Environment environment{
      {"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
  QString platform;
  const auto run_once = [&] {
    return RunWith({"file"}, Start(/*unattended=*/true), [&](ProgramArguments) {
      platform = QGuiApplication::platformName();
      // A window of fixed size shown there: the platform's notice that it cannot carry the size
      // hints is no business of the user's; other warnings still reach standard error.
      QWidget window;
      window.show();
      window.setFixedSize(120, 80);
      qWarning("a warning of the program's own");
      return 3;
    });
  };
  const Outcome run = run_once();
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(platform, "offscreen");
  EXPECT_EQ(run.err.find("propagateSizeHints"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("a warning of the program's own"), std::string::npos) << run.err;
  // A second run in the same process behaves alike.
  const Outcome again = run_once();
  EXPECT_EQ(again.err.find("propagateSizeHints"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("a warning of the program's own"), std::string::npos) << again.err;
}

TEST(WindowedProgramStart, TheBodyGetsTheSetUpApplicationAndTheArgumentsBothWays) {
  const Environment environment{{"QT_QPA_PLATFORM", "offscreen"}};
  ProgramArguments seen;
  QString name;
  QString style;
  // Qt takes its own option out; a name that is no UTF-8 keeps its bytes in `raw`.
  const Outcome run = RunWith({"-platform", "offscreen", "one", "n\xff.ini"}, Start(),
                              [&](ProgramArguments arguments) {
                                seen = std::move(arguments);
                                name = QApplication::applicationName();
                                style = QApplication::style()->name();
                                return 7;
                              });
  EXPECT_EQ(run.status, 7);
  EXPECT_EQ(seen.text, (QStringList{"one", QFile::decodeName("n\xff.ini")}));
  EXPECT_EQ(seen.raw, (std::vector<QByteArray>{"one", "n\xff.ini"}));
  EXPECT_EQ(name, "PROG");
  EXPECT_EQ(style.toLower(), "fusion");
}

// A program may make its own style (KV318_BOOT an ApplicationStyle over Fusion); the others get
// Fusion itself.
TEST(WindowedProgramStart, TheStyleIsTheProgramsOwnWhenItMakesOne) {
  const Environment environment{{"QT_QPA_PLATFORM", "offscreen"}};
  for (const bool menu_bar : {false, true}) {
    ProgramStart start = Start();
    if (menu_bar) start.make_style = []() -> QStyle* { return new ApplicationStyle; };
    bool application_style = false;
    QString drawn_by;
    const Outcome run = RunWith({}, start, [&](ProgramArguments) {
      const QStyle* style = QApplication::style();
      const auto* proxy = qobject_cast<const ApplicationStyle*>(style);
      application_style = proxy != nullptr;
      drawn_by = (proxy != nullptr ? proxy->baseStyle() : style)->name();
      return 0;
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(application_style, menu_bar);
    EXPECT_EQ(drawn_by.toLower(), "fusion") << "menu_bar " << menu_bar;
  }
}

TEST(WindowedProgramStart, AnEscapedExceptionIsShownInTheErrorBoxAndFailsTheRun) {
  const Environment environment{{"QT_QPA_PLATFORM", "offscreen"}};
  struct Box {
    QString title;
    QString text;
    QMessageBox::Icon icon;
  };
  std::vector<Box> boxes;
  const Outcome run = RunWith({}, Start(), [&](ProgramArguments) -> int {
    // Closes the box as the user would, once it is up.
    auto* timer = new QTimer(QApplication::instance());
    QObject::connect(timer, &QTimer::timeout, [&boxes] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      boxes.push_back({box->windowTitle(), box->text(), box->icon()});
      box->done(QMessageBox::Ok);
    });
    timer->start(5);
    throw std::runtime_error("the window broke");
  });
  EXPECT_EQ(run.status, 5);
  // Among whatever Qt itself says there.
  EXPECT_TRUE(HasLine(run.err, "PROG: the window broke")) << run.err;
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "PROG");
  EXPECT_EQ(boxes[0].text, "the window broke");
  EXPECT_EQ(boxes[0].icon, QMessageBox::Critical);
}

}  // namespace
}  // namespace kv318::widgets
