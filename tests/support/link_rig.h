#pragma once

#include <memory>
#include <utility>

#include "link/device_link.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_log.h"
#include "tests/support/scripted_device.h"

namespace kv318::testing {

// What a test of a program's commands works on: a clock that never waits, a log that keeps its
// lines, and the program's link attached to the test's device. The device comes with the rig's
// board: ScriptedRig below, or BoardRig (tests/support/board_rig.h) for the virtual KV318.
struct LinkRig {
  explicit LinkRig(HidDevicePtr device) { link.AttachedDevice = std::move(device); }

  FakeClock clock;
  RecordingLog log;
  DeviceLink link{clock, log};
};

// The rig with a scripted device, whose replies and results the test sets.
struct ScriptedRig : LinkRig {
  ScriptedRig() : ScriptedRig(std::make_shared<ScriptedDevice>()) {}

  const std::shared_ptr<ScriptedDevice> device;

 private:
  explicit ScriptedRig(std::shared_ptr<ScriptedDevice> scripted)
      : LinkRig(scripted), device(std::move(scripted)) {}
};

}  // namespace kv318::testing
