// What main() does before and after making the application: the platform chosen where there is
// no display, and Qt's own texts in the programs' language.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "link/run_application.h"
#include "tests/support/process_state.h"

namespace kv318 {
namespace {

using Environment = testing::ScopedEnvironment;

// What standard error received while `run` ran.
std::string StandardErrorOf(const std::function<void()>& run) {
  return testing::CapturedOf(stderr, run);
}

// One row: the environment and arguments before the call, then what must hold after it. The rows
// keep nullptr and "" apart as inputs, because an empty variable has to lead to the same choice as
// an absent one.
struct PlatformCase {
  const char* name;
  const char* display;
  const char* wayland_display;
  const char* platform;  // QT_QPA_PLATFORM before
  std::vector<const char*> args;
  bool unattended;
  bool goes_on;
  const char* platform_after;  // nullptr: unset
  bool says_no_display;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PlatformCase. A failing row is then printed by name instead of as raw bytes.
void PrintTo(const PlatformCase& c, std::ostream* os) { *os << c.name; }

// The unattended flag decides the result only in the first group: with nothing set, true goes on
// offscreen and false is refused with a message. In the second group either value goes on and
// leaves QT_QPA_PLATFORM as it was.
const PlatformCase kPlatformCases[] = {
    // No display, no platform chosen.
    {"UnattendedGoesOffscreen", nullptr, nullptr, nullptr, {}, true, true, "offscreen", false},
    {"EmptyCountsAsUnset", "", "", "", {}, true, true, "offscreen", false},
    {"InteractiveIsRefused", nullptr, nullptr, nullptr, {}, false, false, nullptr, true},
    // A display or a chosen platform: nothing changes.
    {"X11Display", ":0", nullptr, nullptr, {}, false, true, nullptr, false},
    {"WaylandDisplay", nullptr, "wayland-0", nullptr, {}, true, true, nullptr, false},
    {"PlatformChosen", nullptr, nullptr, "vnc", {}, false, true, "vnc", false},
    {"PlatformArgument",
     nullptr,
     nullptr,
     nullptr,
     {"-platform", "vnc"},
     false,
     true,
     nullptr,
     false},
    {"LongPlatformArgument",
     nullptr,
     nullptr,
     nullptr,
     {"--platform", "vnc"},
     true,
     true,
     nullptr,
     false},
};

class ChoosePlatformTest : public ::testing::TestWithParam<PlatformCase> {};

TEST_P(ChoosePlatformTest, AsTheDisplayAndTheRunAsk) {
  const PlatformCase& c = GetParam();
  const Environment environment{{"DISPLAY", c.display},
                                {"WAYLAND_DISPLAY", c.wayland_display},
                                {"QT_QPA_PLATFORM", c.platform}};
  // Laid out as main() receives it: program name, arguments, closing null pointer. The casts are
  // there only because argv is made of char*.
  std::vector<char*> argv{const_cast<char*>("KV318")};
  for (const char* arg : c.args) argv.push_back(const_cast<char*>(arg));
  argv.push_back(nullptr);
  bool goes_on = false;
  const std::string said = StandardErrorOf([&] {
    // The closing null is not counted: with "-platform" and "vnc" the vector holds four entries
    // and the count passed is 3.
    goes_on = ChoosePlatform(static_cast<int>(argv.size()) - 1, argv.data(), "KV318", c.unattended,
                             "the hint");
  });
  EXPECT_EQ(goes_on, c.goes_on);
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (c.platform_after == nullptr) {
    // The streamed value is evaluated only when the check fails, and then the pointer is not null.
    EXPECT_EQ(platform, nullptr) << platform;
  } else {
    ASSERT_NE(platform, nullptr);
    EXPECT_STREQ(platform, c.platform_after);
  }
  if (c.says_no_display) {
    EXPECT_EQ(
        said,
        "KV318: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot "
        "open; the hint\n");
  } else {
    EXPECT_EQ(said, "");
  }
}

// The row names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, ChoosePlatformTest, ::testing::ValuesIn(kPlatformCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

bool RussianCatalogueInstalled() {
  return QFile::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + "/qtbase_ru.qm");
}

// The programs' file dialogs are Qt's own (not the desktop's), and so are the buttons of their
// message boxes: with the catalogue loaded they speak Russian like the windows around them.
TEST(QtTranslations, FileDialogAndStandardButtonsAreRussian) {
  if (!RussianCatalogueInstalled()) {
    GTEST_SKIP() << "qtbase_ru.qm is not installed (Debian: qt6-translations-l10n)";
  }
  int argc = 1;
  // Qt keeps referring to argc and argv while the application lives, so both are declared before
  // it and outlive it.
  char program[] = "KV318";
  char* argv[] = {program, nullptr};
  QApplication application(argc, argv);
  {
    // Proves that the texts are English until the catalogue is loaded, so the Russian ones below
    // can only come from LoadQtTranslations.
    QDialogButtonBox english(QDialogButtonBox::Cancel);
    ASSERT_EQ(english.button(QDialogButtonBox::Cancel)->text(), "Cancel") << "before loading";
  }
  ASSERT_TRUE(LoadQtTranslations());

  // Without the '&' of the shortcut letter.
  const auto shown = [](QString text) { return text.remove('&'); };
  // Made after loading, so that its texts are looked up with the catalogue in place.
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Yes | QDialogButtonBox::No);
  EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Cancel)->text()), "Отмена");
  EXPECT_EQ(shown(buttons.button(QDialogButtonBox::Yes)->text()), "Да");
  EXPECT_EQ(shown(buttons.button(QDialogButtonBox::No)->text()), "Нет");

  QFileDialog dialog;
  // Set before the dialog is shown: only Qt's own dialog has child labels and buttons that
  // findChildren can reach.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  // In save mode the accepting button is the one for saving, which the check for its text below
  // relies on.
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.show();
  QApplication::processEvents();
  QStringList labels;
  for (const QLabel* label : dialog.findChildren<QLabel*>()) labels << shown(label->text());
  EXPECT_TRUE(labels.contains("Имя файла:")) << labels.join(" | ").toStdString();
  EXPECT_TRUE(labels.contains("Перейти к:")) << labels.join(" | ").toStdString();
  QStringList button_texts;
  for (const QPushButton* button : dialog.findChildren<QPushButton*>()) {
    button_texts << shown(button->text());
  }
  EXPECT_TRUE(button_texts.contains("Сохранить")) << button_texts.join(" | ").toStdString();
  EXPECT_TRUE(button_texts.contains("Отмена")) << button_texts.join(" | ").toStdString();
}

}  // namespace
}  // namespace kv318
