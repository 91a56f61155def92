// A program's run as main() makes it: the body's status, or, when an exception escapes the body,
// a line on standard error, the error box while the application still exists, and the failed
// status. A program of its own, since each run makes and ends its own application, and an
// exception carried out of the event loop leaves Qt in a state no other test should inherit.
#include "link/run_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kv318 {
namespace {

// A message box as it was when it came up.
struct BoxSeen {
  QString title;
  QString text;
  QMessageBox::Icon icon;
};

// From inside a run: watches for modal message boxes for as long as the run's application lives,
// records each one in `seen` and closes it as the user would, so that the run can end.
void CloseBoxesAsTheyCome(std::vector<BoxSeen>& seen) {
  auto* timer = new QTimer(QApplication::instance());
  QObject::connect(timer, &QTimer::timeout, [&seen] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    seen.push_back({box->windowTitle(), box->text(), box->icon()});
    box->done(QMessageBox::Ok);
  });
  timer->start(5);
}

// Whether `line` is one whole line of `text`: Qt may write notes of its own to standard error
// around it.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The command line the runs are made with; Qt keeps the count by reference for the life of each.
int argc = 1;
char program[] = "KV318";
char* argv[] = {program, nullptr};

constexpr int kFailed = 1;

// The box both programs show.
void ShowErrorBox(const QString& message) {
  QMessageBox::critical(nullptr, QStringLiteral("KV318"), message);
}

int RunKv318(const std::function<int()>& body) {
  return RunApplication<QApplication>(argc, argv, "KV318", kFailed, body, ShowErrorBox);
}

// The body's own status comes back untouched and no box shows; anything the body throws shows
// the box with its message and ends the run with 1.
TEST(RunApplication, TheBodysStatusOrTheBoxAndOne) {
  struct Case {
    const char* what;
    std::function<void()> body;  // runs before the body returns `returned`
    int returned;
    int status;
    std::optional<QString> box;
  };
  const Case cases[] = {
      {"interactive run", [] {}, 0, 0, std::nullopt},
      {"failed batch load", [] {}, 1, 1, std::nullopt},
      {"event loop status", [] {}, 3, 3, std::nullopt},
      {"std::exception", [] { throw std::runtime_error("нет места для журнала"); }, 0, 1,
       QStringLiteral("нет места для журнала")},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, 0, 1, QStringLiteral("std::bad_alloc")},
      {"not a std::exception", [] { throw 42; }, 0, 1, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BoxSeen> seen;
    ::testing::internal::CaptureStderr();
    const int status = RunKv318([&c, &seen] {
      CloseBoxesAsTheyCome(seen);
      c.body();
      return c.returned;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, c.status);
    EXPECT_EQ(QApplication::instance(), nullptr) << "the run ends its application";
    if (!c.box) {
      EXPECT_TRUE(seen.empty());
      EXPECT_EQ(err.find("KV318:"), std::string::npos) << err;
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, QStringLiteral("KV318"));
    EXPECT_EQ(seen[0].text, *c.box);
    EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(HasLine(err, "KV318: " + c.box->toStdString())) << err;
  }
}

// The whole way, as it goes in the program: a handler throws while the event loop runs, the
// exception leaves the loop, the box shows its message and the run ends with 1.
TEST(RunApplication, AHandlerThrowingInTheEventLoopEndsInTheBoxWithStatusOne) {
  std::vector<BoxSeen> seen;
  bool loop_went_on = false;
  ::testing::internal::CaptureStderr();
  const int status = RunKv318([&seen, &loop_went_on] {
    CloseBoxesAsTheyCome(seen);
    QTimer::singleShot(0, [] { throw std::runtime_error("из обработчика"); });
    QTimer::singleShot(1000, [&loop_went_on] {
      loop_went_on = true;
      QApplication::exit(0);
    });
    return QApplication::exec();
  });
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(status, kFailed);
  EXPECT_FALSE(loop_went_on);
  EXPECT_TRUE(HasLine(err, "KV318: из обработчика")) << err;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].text, QStringLiteral("из обработчика"));
  EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
}

// Without an application (its making failed) the line on standard error is all there is.
TEST(RunApplication, WithoutAnApplicationOnlyTheLine) {
  struct Unmakeable {
    Unmakeable(int&, char**) { throw std::runtime_error("нет экрана"); }
  };
  bool shown = false;
  bool ran = false;
  ::testing::internal::CaptureStderr();
  const int status = RunApplication<Unmakeable>(
      argc, argv, "KV318", kFailed,
      [&ran] {
        ran = true;
        return 0;
      },
      [&shown](const QString&) { shown = true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "KV318: нет экрана\n");
  EXPECT_EQ(status, kFailed);
  EXPECT_FALSE(ran);
  EXPECT_FALSE(shown);
}

}  // namespace
}  // namespace kv318
