#pragma once

#include <QByteArray>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/unit.h"

namespace kv318::cli {

// What kv318ctl does to a unit, and the steps of it, as --json names them.
// kStation: what a production station does to each unit that is plugged in: an update (or a
// check that the flash already holds the image) and, with a settings file, a load of it.
enum class Operation {
  kUpdate,
  kVerify,
  kSettingsSave,
  kSettingsLoad,
  kSet,
  kRestart,
  kStart,
  kStation
};
enum class Phase { kRestart, kErase, kBlankCheck, kConvert, kProgram, kVerify, kStart, kSettings };

const char* Name(Operation operation);
const char* Name(Phase phase);

// One line each of --json output (no line end): one JSON object, the members documented in
// docs/cli.md and docs/kv318ctl-events.schema.json.
QByteArray UnitEvent(const UnitInfo& unit);
// `slot`: where the unit is plugged in (the station's slot, else its port); a member only when
// known.
QByteArray ProgressEvent(const std::string& unit, Operation operation, Phase phase, int percent,
                         const std::string& slot = {});
// The firmware package a unit's operation flashed or compared, for its result.
struct PackageFields {
  int version = 0;
  std::string key_id;
  std::string payload_sha256;
  std::optional<int> downgraded_from;  // --allow-downgrade: the newer version it replaced
};
QByteArray ResultEvent(const std::string& unit, Operation operation, bool ok,
                       const std::string& error, std::int64_t ms,
                       const std::optional<PackageFields>& package = std::nullopt,
                       const std::string& slot = {});
QByteArray SummaryEvent(Operation operation, int passed, int failed);
// The station's running count, after every unit that starts or ends: `running` units at work,
// `waiting` units taken that wait for a job slot (a member only when there are any).
QByteArray CountsEvent(int passed, int failed, int running, int waiting = 0);
// One setting of a unit, by its settings-file name; a value that could not be read has none, and
// an error instead.
QByteArray ValueEvent(const std::string& unit, const std::string& key, std::optional<int> value);
// The shared history's server went away (not reached: why, and how many records wait), or
// records reach it again.
QByteArray ServerEvent(const std::string& server, bool reached, const std::string& error,
                       int waiting);

}  // namespace kv318::cli
