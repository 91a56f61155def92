#pragma once

#include <QJsonValue>
#include <cmath>
#include <optional>

namespace kv318 {

// An integer of the virtual-device protocol, sent as a JSON number; anything else (a string, a
// fraction, a value beyond what a double holds exactly) is none. Both ends of the protocol read
// device ids and sequence numbers with it.
inline std::optional<qint64> JsonInteger(const QJsonValue& value) {
  if (!value.isDouble()) return std::nullopt;
  const double number = value.toDouble();
  if (!std::isfinite(number) || std::floor(number) != number || std::fabs(number) > 9.0e15) {
    return std::nullopt;
  }
  return static_cast<qint64>(number);
}

}  // namespace kv318
