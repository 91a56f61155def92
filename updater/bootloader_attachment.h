#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "link/device_link.h"
#include "link/hid_device.h"
#include "link/log_sink.h"
#include "updater/bootloader_commands.h"

namespace kv318::updater {

// Recognising the bootloader among the HID devices that come and go. One device at a time: a
// device with the expected vendor string is remembered as the link's AttachedDevice, opened, and
// accepted when it answers with group code '2' and bootloader version 2. A device that was passed
// over is not examined again until it arrives anew.
class BootloaderAttachment {
 public:
  struct Settings {
    std::string expected_vendor;   // compared exactly, case-sensitively
    std::string support_site;      // shown after a version mismatch
    bool run_application = false;  // "RUNAPP": start the application of every accepted bootloader
  };

  BootloaderAttachment(DeviceLink& link, BootloaderCommands& commands, Settings settings)
      : link_(link), commands_(commands), settings_(std::move(settings)) {}

  // An accepted bootloader is attached and open.
  bool Attached() const { return attached_; }
  // Where the user finds a newer program; the window shows it at start-up too.
  const std::string& support_site() const { return settings_.support_site; }

  // A HID device arrived. Ignored entirely while a device is attached. The identification
  // exchanges run on the link, so the caller must not call this inside another transaction.
  void Arrive(const HidDevicePtr& device);
  // A HID device left. Only the attached device matters; any other is ignored.
  void Remove(const HidDevicePtr& device);

  // Told the Controller menu's new state whenever attachment changes it (after every arrival that
  // is examined, and when the attached device leaves).
  std::function<void(bool enabled)> set_controller_menu_enabled;

 private:
  void SetMenu(bool enabled) {
    if (set_controller_menu_enabled) set_controller_menu_enabled(enabled);
  }

  DeviceLink& link_;
  BootloaderCommands& commands_;
  Settings settings_;
  bool attached_ = false;
};

inline constexpr std::uint8_t kBootloaderGroupCode = '2';
inline constexpr std::int32_t kAcceptedBootloaderVersion = 2;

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
