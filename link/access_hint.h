#pragma once

#include <string>

#include "link/hid_device.h"

namespace kv318 {

// The file name of the udev rule that lets the user at the seat open the device's hidraw node.
inline constexpr const char* kUdevRuleName = "70-kv318.rules";

// When the device could not be opened because the user lacks the right to its node, the log line
// that names the node and the way out; empty otherwise. Opening is the first thing that goes
// wrong on Linux, and the platform's own line does not say why.
std::string AccessDeniedHint(const HidDevice& device);

}  // namespace kv318
