#pragma once

#include <string>

#include "configurator/command_set.h"
#include "link/attachment.h"

namespace kv318::configurator {

// The configurator's rule for the shared attachment: a device is accepted when it answers with
// the application firmware's group code; anything else (the bootloader, a device that does not
// answer) is passed over without a word of the attachment's (a failed read logs its own line).
Attachment::Rule ApplicationAttachmentRule(ConfiguratorCommands& commands,
                                           std::string expected_vendor);

// Log texts of attachment.
inline constexpr const char* kConnectFailedLine = "Ошибка подключения к USB-устройству";
inline constexpr const char* kConnectedLine = "USB-устройство KV318 подключено";
inline constexpr const char* kRemovedLine = "USB-устройство KV318 извлечено";
inline constexpr const char* kRemoveFailedLine = "Ошибка извлечения USB-устройства";

}  // namespace kv318::configurator
