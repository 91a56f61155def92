#include "device_name.h"

namespace kv318 {

bool IsPresentableDeviceName(const QString& name) {
  if (name.size() > kMaxDeviceNameLength) return false;
  for (const QChar c : name) {
    const char16_t u = c.unicode();
    // C0 and C1 controls, DEL, and the Unicode line and paragraph separators.
    if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029) return false;
  }
  return true;
}

}  // namespace kv318
