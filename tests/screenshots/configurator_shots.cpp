// Screenshots of KV318: idle, attached, every panel filled.
#include <QComboBox>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QPushButton>
#include <QTreeView>
#include <cstdio>

#include "configurator/main_window.h"
#include "link/run_application.h"
#include "tests/screenshots/shots.h"
#include "tests/support/fake_clock.h"

namespace kv318::shots {
namespace {

using kv318::sim::InProcessController;
using kv318::sim::VirtualKv318;

void Configurator(const QString& dir) {
  using kv318::configurator::TMain;
  {
    kv318::testing::FakeClock clock;
    TMain::Options options;
    options.echo_log = false;
    TMain window(std::make_unique<InProcessController>(VirtualKv318::Settings{}, false), clock, {},
                 options);
    window.show();
    Settle();
    Shoot(window, dir, "configurator-idle");
  }
  kv318::testing::FakeClock clock;
  auto controller = std::make_unique<InProcessController>(VirtualKv318::Settings{}, true);
  VirtualKv318& board = controller->board();
  board.temp_leds() = {10, 60, 120, 180, 240};
  board.rgb_leds() = {255, 0, 0, 0, 255, 0, 0, 0, 255, 200, 200, 0, 30, 60, 90};
  board.digits() = {{{0x7E, 0x11, 0x11, 0x11, 0x7E},
                     {0x7F, 0x49, 0x49, 0x49, 0x36},
                     {0x3E, 0x41, 0x41, 0x41, 0x22}}};
  for (int cell = 0; cell < 256; ++cell) board.eeprom()[cell] = static_cast<std::uint8_t>(cell * 9);
  board.eeprom()[4] = 30;
  board.eeprom()[27] = 5;
  TMain::Options options;
  options.echo_log = false;
  TMain window(std::move(controller), clock, {}, options);
  window.show();
  Settle();
  Shoot(window, dir, "configurator-attached");
  window.ComboBoxLedsT->setCurrentIndex(2);
  window.ComboBox_Leds(window.ComboBoxLedsT);
  window.ComboBoxLedsD->setCurrentIndex(1);
  window.ComboBox_LedsD(window.ComboBoxLedsD);
  window.RGB_WR(window.ButtonSettingsRGBRead);
  window.Settings(window.ButtonSettingsRead);
  window.Infarmation();
  Settle();
  Shoot(window, dir, "configurator-filled");
}

// The save dialog as the window opens it, in a folder of settings files, with Qt's own texts in
// Russian as the program loads them.
void SaveDialog(const QString& dir) {
  if (!kv318::LoadQtTranslations()) {
    std::fprintf(stderr, "qtbase_ru is not installed: the dialog's own texts stay in English\n");
  }
  // A folder of a fixed name, so that the shot shows the same path every time.
  const QString folder = QDir::tempPath() + QStringLiteral("/Настройки KV318");
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  for (const char* name : {"линия-1.ini", "линия-2.ini", "склад.ini"}) {
    QFile file(folder + "/" + QString::fromUtf8(name));
    if (!file.open(QIODevice::WriteOnly)) continue;
    file.write("[SYS]\nTEMP_DELAY=5\n");
    file.flush();  // written before the date is set, not after
    // The same dates in every shot.
    file.setFileTime(QDateTime(QDate(2026, 3, 2), QTime(10, 15)),
                     QFileDevice::FileModificationTime);
  }
  kv318::testing::FakeClock clock;
  kv318::configurator::TMain::Options options;
  options.echo_log = false;
  kv318::configurator::TMain window(
      std::make_unique<InProcessController>(VirtualKv318::Settings{}, true), clock, {}, options);
  window.show();
  Settle();
  QFileDialog& dialog = window.SaveFileDialog();
  dialog.setDirectory(folder);
  dialog.selectFile(QStringLiteral("линия-3.ini"));
  dialog.resize(760, 420);
  dialog.show();
  // The folder is read in the background.
  auto* model = dialog.findChild<QFileSystemModel*>();
  for (int i = 0; i < 300 && (model == nullptr || model->rowCount(model->index(folder)) < 3); ++i) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  // Every column wide enough for what it shows.
  if (auto* view = dialog.findChild<QTreeView*>()) {
    for (int column = 0; column < 4; ++column) view->resizeColumnToContents(column);
  }
  Settle();
  Shoot(dialog, dir, "configurator-save-dialog");
  dialog.hide();
  QDir(folder).removeRecursively();
}

}  // namespace
}  // namespace kv318::shots

int main(int argc, char** argv) {
  return kv318::shots::Main(argc, argv, [](const QString& dir) {
    kv318::shots::Configurator(dir);
    kv318::shots::SaveDialog(dir);
  });
}
