#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>
#include <cstddef>
#include <optional>

namespace kv318 {

// What both ends of the virtual-device protocol share (docs/virtual-device.md).

// A peer that sends more than this without a line end is broken or hostile: it is dropped rather
// than buffered without bound.
inline constexpr qsizetype kMaxProtocolLineBytes = 64 * 1024;

// A USB bus holds at most 127 devices: a server that has more present on one connection is broken
// or hostile, and the connection is dropped.
inline constexpr std::size_t kMaxDevicesPerConnection = 127;

// The socket of the protocol as a file path. Qt's local sockets take a name without a slash as a
// name in the temporary folder; here "kv318.sock" means the file in the working directory, as it
// does on every other command line.
inline QString ProtocolSocketPath(const QString& path) {
  return path.isEmpty() ? path : QFileInfo(path).absoluteFilePath();
}

// One message on the wire: compact JSON and a line end.
inline QByteArray ProtocolLine(const QJsonObject& message) {
  QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact);
  line.append('\n');
  return line;
}

// An integer of the protocol, sent as a JSON number; anything else (a string, a fraction, a
// value beyond what a double holds exactly) is none. Both ends read device ids and sequence
// numbers with it.
inline std::optional<qint64> JsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15) {
    return std::nullopt;
  }
  return static_cast<qint64>(number);
}

}  // namespace kv318
