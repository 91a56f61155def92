#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace kv318 {

// The longest name a USB string descriptor can carry: 126 UTF-16 code units.
inline constexpr qsizetype kMaxDeviceNameLength = 126;

// Whether a manufacturer or product string, as a device or the virtual-device server presents
// it, may be taken. The programs write these names into their log lines, so a line break or
// another control character in one would let whoever made the device forge log lines of its own
// ("*** ОБНОВЛЕНИЕ - OK ***" among them), and a format character (a bidirectional control) would
// let it reorder one; a device with such a name is not announced.
bool IsPresentableDeviceName(const QString& name);

// Text from outside the program (a file name from the command line or a dialog) as it may stand
// inside a log line. Scripts read the log line by line, so whoever chose such a name could
// otherwise make it end the line early, rewrite it (a carriage return, an escape sequence) or
// reorder it on screen (bidirectional controls), and forge a line such as
// "*** ОБНОВЛЕНИЕ - OK ***". Every control and format character is shown as an escape
// instead: \n, \r and \t by name, other C0 and C1 controls and DEL as \xHH, the rest
// (U+2028, U+2029, and every format character, the bidirectional controls among them) as \uXXXX,
// or \UXXXXXXXX beyond the BMP. A backslash is doubled, so an escape cannot be mistaken for
// the same characters typed into the name. Everything else is left as it is.
QString EscapedForLog(const QString& text);
// The same for UTF-8 text; bytes that are no UTF-8 come out as U+FFFD.
std::string EscapedForLog(std::string_view utf8);

}  // namespace kv318
