#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "cli/events.h"

namespace kv318::cli {

// kv318ctl's commands, each described once in its row of CommandSpecOf.
enum class Command {
  kList,
  kInfo,
  kUpdate,
  kVerify,
  kSettingsSave,
  kSettingsLoad,
  kGet,
  kSet,
  kRestart,
  kStart,
  kStation,
  kHistory,         // the unit history, from the local store
  kHistorySync,     // the records waiting for the server, sent
  kPackageKeygen,   // a signing key pair for firmware packages
  kPackageCreate,   // a firmware package made of an image
  kPackageInspect,  // a firmware package's fields, and whether its signature holds
  kSlotsLearn,      // a station's slots file, learnt from the operator's plugs
};

// How a command goes about its work once the command line is parsed.
enum class CommandWork {
  kList,     // every unit present, told
  kRead,     // the chosen units' settings read on the main thread (info, get)
  kJobs,     // one job per chosen unit, in the job pool
  kStation,  // every unit plugged in, until its count or a signal
  kHistory,  // the unit history only: no unit is looked at
  kPackage,  // firmware package files only: no unit is looked at, nothing is recorded
  kSlots,    // the ports units arrive on, learnt: no unit is opened, nothing is recorded
};

// What a command is. The runner, the options parser, main and the records read it here, and
// nowhere else decides it.
struct CommandSpec {
  Command command = Command::kList;
  std::string_view name = {};  // as typed, subcommands after a space: "settings load"
  CommandWork work = CommandWork::kList;
  std::optional<Operation> operation = std::nullopt;  // what its jobs do to each unit; none: no job
  bool several = false;   // acts on several units (at once, or one after another): takes --all
  bool recorded = false;  // its operations on units go into the unit history
  // What it needs before any unit is touched, each read and checked once per run: a firmware
  // image (or a firmware package), a settings file to load (the station's --settings, when given),
  // settings by name (get), values to write (set).
  bool image = false;
  bool settings_file = false;
  bool keys = false;
  bool values = false;
};

// The row of every command. A command without one does not compile: the switch has no default.
constexpr CommandSpec CommandSpecOf(Command command) {
  using enum Command;
  using W = CommandWork;
  using O = Operation;
  switch (command) {
    case kList:
      return {.command = kList, .name = "list", .work = W::kList};
    case kInfo:
      return {.command = kInfo, .name = "info", .work = W::kRead, .several = true};
    case kUpdate:
      return {.command = kUpdate,
              .name = "update",
              .work = W::kJobs,
              .operation = O::kUpdate,
              .several = true,
              .recorded = true,
              .image = true};
    case kVerify:
      return {.command = kVerify,
              .name = "verify",
              .work = W::kJobs,
              .operation = O::kVerify,
              .several = true,
              .recorded = true,
              .image = true};
    case kSettingsSave:
      return {.command = kSettingsSave,
              .name = "settings save",
              .work = W::kJobs,
              .operation = O::kSettingsSave,
              .recorded = true};
    case kSettingsLoad:
      return {.command = kSettingsLoad,
              .name = "settings load",
              .work = W::kJobs,
              .operation = O::kSettingsLoad,
              .several = true,
              .recorded = true,
              .settings_file = true};
    case kGet:
      return {.command = kGet, .name = "get", .work = W::kRead, .several = true, .keys = true};
    case kSet:
      return {.command = kSet,
              .name = "set",
              .work = W::kJobs,
              .operation = O::kSet,
              .several = true,
              .recorded = true,
              .values = true};
    case kRestart:
      return {.command = kRestart,
              .name = "restart",
              .work = W::kJobs,
              .operation = O::kRestart,
              .several = true,
              .recorded = true};
    case kStart:
      return {.command = kStart,
              .name = "start",
              .work = W::kJobs,
              .operation = O::kStart,
              .several = true,
              .recorded = true};
    case kStation:
      return {.command = kStation,
              .name = "station",
              .work = W::kStation,
              .operation = O::kStation,
              .recorded = true,
              .image = true,
              .settings_file = true};
    case kHistory:
      return {.command = kHistory, .name = "history", .work = W::kHistory};
    case kHistorySync:
      return {.command = kHistorySync, .name = "history sync", .work = W::kHistory};
    case kPackageKeygen:
      return {.command = kPackageKeygen, .name = "package keygen", .work = W::kPackage};
    case kPackageCreate:
      return {.command = kPackageCreate, .name = "package create", .work = W::kPackage};
    case kPackageInspect:
      return {.command = kPackageInspect, .name = "package inspect", .work = W::kPackage};
    case kSlotsLearn:
      return {.command = kSlotsLearn, .name = "slots learn", .work = W::kSlots};
  }
  // Not reached for a Command: only a value cast from outside the enumeration has no row.
  return {.command = command};
}

// Every command, in the order of the enumeration, for those that go through them all (the options
// parser, the test that every command has its row).
inline constexpr std::array kAllCommands = {Command::kList,          Command::kInfo,
                                            Command::kUpdate,        Command::kVerify,
                                            Command::kSettingsSave,  Command::kSettingsLoad,
                                            Command::kGet,           Command::kSet,
                                            Command::kRestart,       Command::kStart,
                                            Command::kStation,       Command::kHistory,
                                            Command::kHistorySync,   Command::kPackageKeygen,
                                            Command::kPackageCreate, Command::kPackageInspect,
                                            Command::kSlotsLearn};

// The command typed as `name` ("settings load"); none for a name no command has.
[[nodiscard]] constexpr std::optional<Command> CommandNamed(std::string_view name) {
  for (const Command command : kAllCommands) {
    if (CommandSpecOf(command).name == name) return command;
  }
  return std::nullopt;
}

}  // namespace kv318::cli
