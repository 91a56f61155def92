/*
 * Turns a refused open into log text; an empty string means nothing to log.
 */
#include "link/access_hint.h"

namespace kv318 {

std::string AccessDeniedHint(const HidDevice& device) {
  if (!device.AccessDenied()) return {};
  return "Нет доступа к " + device.Path() + ": установите правило udev " + kUdevRuleName +
         " (README, «Права доступа»)";
}

}  // namespace kv318
