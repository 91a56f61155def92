// Screenshots of KV318: idle, attached, every panel filled.
#include <QComboBox>
#include <QPushButton>

#include "configurator/main_window.h"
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

}  // namespace
}  // namespace kv318::shots

int main(int argc, char** argv) {
  return kv318::shots::Main(argc, argv,
                            [](const QString& dir) { kv318::shots::Configurator(dir); });
}
