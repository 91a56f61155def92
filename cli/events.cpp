/*
 * Turns what happens to units, to the station's counts and to the history's server into single
 * JSON objects, one per call. Each builder fills a QJsonObject whose "event" member tells a reader
 * which kind it is, adds the optional members that apply, and hands it to Line for serialising.
 * The functions keep no state between calls and write nothing themselves: the caller gets the
 * bytes and adds the line end.
 */
#include "cli/events.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kv318::cli {

// These strings are part of the --json output, so changing one changes what scripts match on. They
// use hyphens where the typed command has a space: "settings-save" for "settings save".
const char* Name(Operation operation) {
  switch (operation) {
    case Operation::kUpdate:
      return "update";
    case Operation::kVerify:
      return "verify";
    case Operation::kSettingsSave:
      return "settings-save";
    case Operation::kSettingsLoad:
      return "settings-load";
    case Operation::kSet:
      return "set";
    case Operation::kRestart:
      return "restart";
    case Operation::kStart:
      return "start";
    case Operation::kStation:
      return "station";
  }
  // Reached only by a value that has no case above; with no default in the switch, a compiler can
  // warn about a forgotten enumerator.
  return "?";
}

const char* Name(Phase phase) {
  switch (phase) {
    case Phase::kRestart:
      return "restart";
    case Phase::kErase:
      return "erase";
    case Phase::kBlankCheck:
      return "blank-check";
    case Phase::kConvert:
      return "convert";
    case Phase::kProgram:
      return "program";
    case Phase::kVerify:
      return "verify";
    case Phase::kStart:
      return "start";
    case Phase::kSettings:
      return "settings";
  }
  return "?";
}

namespace {

// fromStdString reads the bytes as UTF-8.
QString Text(const std::string& text) { return QString::fromStdString(text); }

// Compact adds no line breaks, and JSON escapes those inside strings, so an error text of several
// lines still gives one line. QJsonObject keeps its keys sorted, so the order of the inserts does
// not show in the output.
QByteArray Line(const QJsonObject& object) {
  return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

}  // namespace

QByteArray UnitEvent(const UnitInfo& unit) {
  QJsonObject object{{"event", "unit"},
                     {"unit", Text(UnitName(unit))},
                     {"path", Text(unit.path)},
                     {"product", Text(unit.product)}};
  if (!unit.port.empty()) object.insert("port", Text(unit.port));
  if (!unit.slot.empty()) object.insert("slot", Text(unit.slot));
  if (unit.firmware) object.insert("firmware", Name(*unit.firmware));
  if (unit.version) object.insert("version", *unit.version);
  if (unit.group) object.insert("group", *unit.group);
  if (!unit.problem.empty()) object.insert("problem", Text(unit.problem));
  return Line(object);
}

QByteArray ProgressEvent(const std::string& unit, Operation operation, Phase phase, int percent,
                         const std::string& slot) {
  QJsonObject object{{"event", "progress"},
                     {"unit", Text(unit)},
                     {"operation", Name(operation)},
                     {"phase", Name(phase)},
                     {"percent", percent}};
  if (!slot.empty()) object.insert("slot", Text(slot));
  return Line(object);
}

QByteArray ResultEvent(const std::string& unit, Operation operation, bool ok,
                       const std::string& error, std::int64_t ms,
                       const std::optional<PackageFields>& package, const std::string& slot) {
  // The cast picks QJsonValue's qint64 constructor; where std::int64_t is long, passing it uncast
  // would be ambiguous.
  QJsonObject object{{"event", "result"},
                     {"unit", Text(unit)},
                     {"operation", Name(operation)},
                     {"ok", ok},
                     {"ms", qint64(ms)}};
  // Decided by `ok`, not by the text: a failure has the member even when its text is empty.
  if (!ok) object.insert("error", Text(error));
  if (package) {
    object.insert("package_version", package->version);
    object.insert("package_key_id", Text(package->key_id));
    object.insert("payload_sha256", Text(package->payload_sha256));
    // Tests presence, not value, so a replaced version 0 would still be written.
    if (package->downgraded_from) object.insert("downgraded_from", *package->downgraded_from);
  }
  if (!slot.empty()) object.insert("slot", Text(slot));
  return Line(object);
}

QByteArray SummaryEvent(Operation operation, int passed, int failed) {
  return Line(QJsonObject{{"event", "summary"},
                          {"operation", Name(operation)},
                          {"passed", passed},
                          {"failed", failed}});
}

QByteArray CountsEvent(int passed, int failed, int running, int waiting) {
  QJsonObject object{{"event", "counts"},
                     {"operation", Name(Operation::kStation)},
                     {"passed", passed},
                     {"failed", failed},
                     {"running", running}};
  if (waiting > 0) object.insert("waiting", waiting);
  return Line(object);
}

QByteArray ServerEvent(const std::string& server, bool reached, const std::string& error,
                       int waiting) {
  QJsonObject object{
      {"event", "server"}, {"server", Text(server)}, {"reached", reached}, {"waiting", waiting}};
  // `waiting` is written even at 0 here, unlike in CountsEvent.
  if (!reached) object.insert("error", Text(error));
  return Line(object);
}

QByteArray ValueEvent(const std::string& unit, const std::string& key, std::optional<int> value) {
  QJsonObject object{{"event", "value"}, {"unit", Text(unit)}, {"key", Text(key)}};
  // A setting that reads 0 gives "value":0; only an absent one takes the error branch.
  if (value) {
    object.insert("value", *value);
  } else {
    object.insert("error", "no reply");
  }
  return Line(object);
}

}  // namespace kv318::cli
