/*
 * Renders a history record in two forms: a compact JSON object for programs and one line of text
 * for people. Both functions only read the record and share small formatting helpers, with no
 * state between calls. The JSON gives times in UTC and digests in full; the line uses local time
 * and shortens digests. Optional values that are absent are left out rather than written as null.
 */
#include "cli/history_text.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <cstdio>

namespace kv318::cli {

namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

std::string Iso(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toStdString();
}

// Rounds to one decimal: 12345 ms gives "12.3" and 49 ms gives "0.0". Even the largest 64-bit
// count needs under 20 characters, so the buffer holds it.
std::string Seconds(std::int64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", double(ms) / 1000.0);
  return text;
}

// A version without a known firmware kind is dropped: the result is then just "?".
std::string FirmwareWords(const HistoryFirmware& firmware) {
  if (!firmware.firmware) return "?";
  std::string words = Name(*firmware.firmware);
  if (firmware.version) words += " " + std::to_string(*firmware.version);
  return words;
}

}  // namespace

QByteArray HistoryEvent(const HistoryRecord& record) {
  // An unknown state becomes an empty object, so "before" and "after" are present in every event.
  const auto firmware = [](const HistoryFirmware& state) {
    QJsonObject object;
    if (state.firmware) object.insert("firmware", Name(*state.firmware));
    if (state.version) object.insert("version", *state.version);
    return object;
  };
  // QJsonObject keeps its keys sorted, so the order here does not show in the output and "event"
  // does not come first.
  QJsonObject object{{"event", "history"},
                     {"id", Text(record.id)},
                     {"state", Name(record.state)},
                     {"started", Text(Iso(record.started_ms))},
                     {"station", Text(record.station)},
                     {"unit", Text(record.unit)},
                     {"operation", Text(record.operation)},
                     {"ok", record.ok},
                     {"ms", qint64(record.ms)},
                     {"image_sha256", Text(record.image_sha256)},
                     {"settings_sha256", Text(record.settings_sha256)},
                     {"before", firmware(record.before)},
                     {"after", firmware(record.after)},
                     {"tool_version", Text(record.tool_version)},
                     {"slot", Text(record.slot)},
                     {"port", Text(record.port)}};
  if (record.ended_ms) object.insert("ended", Text(Iso(*record.ended_ms)));
  // The package's members as a result event has them: only for a package.
  if (record.package_version) {
    object.insert("package_version", *record.package_version);
    object.insert("package_key_id", Text(record.package_key_id));
    object.insert("payload_sha256", Text(record.payload_sha256));
    if (record.downgraded_from) object.insert("downgraded_from", *record.downgraded_from);
  }
  if (!record.ok) {
    // As in a result event: an error whenever not ok. A running record has no outcome yet.
    std::string error = record.state == HistoryState::kRunning ? "still running" : record.error;
    // A record that ended not ok with an empty error reads "failed", so the text is never empty.
    object.insert("error", Text(error.empty() ? "failed" : error));
  }
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

std::string HistoryLine(const HistoryRecord& record) {
  std::string line = QDateTime::fromMSecsSinceEpoch(record.started_ms)
                         .toString("yyyy-MM-dd HH:mm:ss")
                         .toStdString() +
                     " " + record.unit + " " + record.operation + " ";
  // `ok` counts only for a completed record; the other states are named whatever it holds.
  switch (record.state) {
    case HistoryState::kRunning:
      line += "running";
      break;
    case HistoryState::kInterrupted:
      line += "interrupted";
      break;
    case HistoryState::kCompleted:
      line += record.ok ? "ok" : "failed";
      break;
  }
  // A record marked by MarkGoneAsInterrupted gets no end time there, so its line shows no
  // duration.
  if (record.ended_ms) line += " in " + Seconds(record.ms) + " s";
  line += " on " + record.station;
  if (!record.slot.empty()) line += " slot " + record.slot;
  // The slot is the port where no slot is named: the port is said only when it tells more.
  if (!record.port.empty() && record.port != record.slot) line += " (port " + record.port + ")";
  if (!record.ok && record.state != HistoryState::kRunning && !record.error.empty()) {
    line += ": " + record.error;
  }
  // One known side is enough to print both, the other as "?".
  if (record.before.firmware || record.after.firmware) {
    line += "; " + FirmwareWords(record.before) + " -> " + FirmwareWords(record.after);
  }
  if (!record.image_sha256.empty()) line += "; image " + record.image_sha256.substr(0, 12);
  if (!record.settings_sha256.empty()) {
    line += "; settings " + record.settings_sha256.substr(0, 12);
  }
  // The package version alone decides whether the package is shown; without it the key, payload
  // and downgrade are ignored, as in HistoryEvent.
  if (record.package_version) {
    line += "; package " + std::to_string(*record.package_version) + " key " +
            record.package_key_id + " payload " + record.payload_sha256.substr(0, 12);
    if (record.downgraded_from) {
      line += ", downgraded from " + std::to_string(*record.downgraded_from);
    }
  }
  return line;
}

}  // namespace kv318::cli
