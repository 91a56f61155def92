#pragma once

#include <QString>

namespace kv318 {

// The longest name a USB string descriptor can carry: 126 UTF-16 code units.
inline constexpr qsizetype kMaxDeviceNameLength = 126;

// Whether a manufacturer or product string, as a device or the virtual-device server presents
// it, may be taken. The programs write these names into their log lines, so a line break or
// another control character in one would let whoever made the device forge log lines of its own
// ("*** ОБНОВЛЕНИЕ - OK ***" among them); a device with such a name is not announced.
bool IsPresentableDeviceName(const QString& name);

}  // namespace kv318
