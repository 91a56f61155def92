#include "link/file_name.h"

namespace kv318 {

namespace {

constexpr char16_t kEscapeBase = 0xDC00;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at the start of `bytes`, 0 when there is none:
// no overlong forms, no encoded surrogates, nothing beyond U+10FFFF.
qsizetype SequenceLength(QByteArrayView bytes) {
  const auto byte = [&bytes](qsizetype i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  qsizetype length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (qsizetype i = 2; i < length; ++i) {
    if (!IsContinuation(byte(i))) return 0;
  }
  return length;
}

// A character that FileNameFromBytes made of a stray byte: a lone low surrogate for 0x80..0xFF
// that does not end a surrogate pair.
bool IsEscapedByte(const QString& name, qsizetype i) {
  const char16_t c = name[i].unicode();
  return c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF &&
         (i == 0 || !name[i - 1].isHighSurrogate());
}

}  // namespace

QString FileNameFromBytes(QByteArrayView bytes) {
  QString name;
  name.reserve(bytes.size());
  qsizetype i = 0;
  while (i < bytes.size()) {
    const qsizetype length = SequenceLength(bytes.sliced(i));
    if (length == 0) {
      name += QChar(static_cast<char16_t>(kEscapeBase + static_cast<unsigned char>(bytes[i])));
      ++i;
      continue;
    }
    name += QString::fromUtf8(bytes.sliced(i, length));
    i += length;
  }
  return name;
}

QByteArray FileNameBytes(const QString& name) {
  QByteArray bytes;
  qsizetype text_start = 0;
  for (qsizetype i = 0; i < name.size(); ++i) {
    if (!IsEscapedByte(name, i)) continue;
    bytes += QStringView(name).sliced(text_start, i - text_start).toUtf8();
    bytes += static_cast<char>(name[i].unicode() - kEscapeBase);
    text_start = i + 1;
  }
  bytes += QStringView(name).sliced(text_start).toUtf8();
  return bytes;
}

QString FileNameAsText(const QString& name) { return QString::fromUtf8(FileNameBytes(name)); }

}  // namespace kv318
