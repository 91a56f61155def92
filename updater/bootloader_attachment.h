#pragma once

#include <cstdint>
#include <string>

#include "link/attachment.h"
#include "link/device_link.h"
#include "updater/bootloader_commands.h"

namespace kv318::updater {

struct BootloaderAttachmentSettings {
  std::string expected_vendor;   // compared exactly, case-sensitively
  std::string support_site;      // shown after a version mismatch
  bool run_application = false;  // "RUNAPP": start the application of every accepted bootloader
};

// The updater's rule for the shared attachment: a device is the updater's when it answers with
// group code '2' ("Найдено [...]") and is accepted when its bootloader version is 2. Another
// version is held open and the user told to get a newer program; the application firmware
// (group '0') is passed over without a word. The commands run on `link`, whose log gets the lines.
Attachment::Rule BootloaderAttachmentRule(DeviceLink& link, BootloaderCommands& commands,
                                          BootloaderAttachmentSettings settings);

inline constexpr std::uint8_t kBootloaderGroupCode = '2';
inline constexpr std::int32_t kAcceptedBootloaderVersion = 2;
// The bootloader is given 10 ms after an identify reply without its echo before the next try.
inline constexpr std::uint32_t kIdentifyRetryWaitMs = 10;

// Log texts of attachment. Bracketed texts enclose the device's product name.
inline constexpr const char* kFoundPrefix = "Найдено [";
inline constexpr const char* kConnectFailedPrefix = "Ошибка подключения к [";
inline constexpr const char* kRemovedPrefix = "Извлечено [";
inline constexpr const char* kRemoveFailedPrefix = "Ошибка извлечения [";
inline constexpr const char* kVersionAcceptedPrefix = "Номер версии прошивки - ";
inline constexpr const char* kVersionRejectedPrefix = "Номер версии прошивки : ";
inline constexpr const char* kUpdateProgramRequired =
    "Требуется обновление программы KV318BOOT.exe";
inline constexpr const char* kVisitSitePrefix = "Посетите сайт ";
inline constexpr const char* kRunApplicationWord = "RUNAPP";

}  // namespace kv318::updater
