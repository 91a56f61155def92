#include "link/device_name.h"

#include <QStringView>

namespace kv318 {

namespace {

bool NeedsEscape(char32_t u) {
  if (u < 0x20 || (u >= 0x7F && u < 0xA0) || u == 0x2028 || u == 0x2029) return true;
  // A lone surrogate half is no character at all and would not survive the trip to UTF-8.
  const QChar::Category category = QChar::category(u);
  return category == QChar::Other_Format || category == QChar::Other_Surrogate;
}

void AppendHex(QString& out, char32_t u, int digits) {
  out += QString::number(static_cast<uint>(u), 16).rightJustified(digits, u'0');
}

}  // namespace

bool IsPresentableDeviceName(const QString& name) {
  if (name.size() > kMaxDeviceNameLength) return false;
  // Whatever a log line would have to escape (NeedsEscape above): C0 and C1 controls, DEL, the
  // Unicode line and paragraph separators, and format characters, the bidirectional controls
  // among them, which reorder or hide what the line says.
  for (qsizetype i = 0; i < name.size(); ++i) {
    char32_t u = name[i].unicode();
    if (name[i].isHighSurrogate() && i + 1 < name.size() && name[i + 1].isLowSurrogate()) {
      u = QChar::surrogateToUcs4(name[i], name[i + 1]);
      ++i;
    }
    if (NeedsEscape(u)) return false;
  }
  return true;
}

QString EscapedForLog(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    char32_t u = c.unicode();
    qsizetype units = 1;
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
      u = QChar::surrogateToUcs4(c, text[i + 1]);
      units = 2;
    }
    if (u == u'\\') {
      out += QStringLiteral("\\\\");
    } else if (u == u'\n') {
      out += QStringLiteral("\\n");
    } else if (u == u'\r') {
      out += QStringLiteral("\\r");
    } else if (u == u'\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0xA0 && NeedsEscape(u)) {
      out += QStringLiteral("\\x");
      AppendHex(out, u, 2);
    } else if (NeedsEscape(u)) {
      out += u > 0xFFFF ? QStringLiteral("\\U") : QStringLiteral("\\u");
      AppendHex(out, u, u > 0xFFFF ? 8 : 4);
    } else {
      out += QStringView(text).sliced(i, units);
    }
    i += units - 1;
  }
  return out;
}

std::string EscapedForLog(std::string_view utf8) {
  return EscapedForLog(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())))
      .toStdString();
}

}  // namespace kv318
