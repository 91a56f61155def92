#include "updater/bootloader_attachment.h"

#include "link/access_hint.h"

namespace kv318::updater {

namespace {

std::string Bracketed(const char* prefix, const HidDevicePtr& device) {
  return prefix + device->ProductName() + "]";
}

}  // namespace

void BootloaderAttachment::Arrive(const HidDevicePtr& device) {
  if (attached_ || !device) return;
  if (device->VendorName() != settings_.expected_vendor) {
    SetMenu(false);
    return;
  }
  link_.AttachedDevice = device;
  if (!device->OpenFile()) {
    link_.log().Append(Bracketed(kConnectFailedPrefix, device));
    if (const std::string hint = AccessDeniedHint(*device); !hint.empty()) link_.log().Append(hint);
    SetMenu(false);
    return;
  }
  std::uint8_t group = 0;
  if (!commands_.ReadGroupCode(group) || group != kBootloaderGroupCode) {
    // The application firmware (group '0') is passed over without a word.
    [[maybe_unused]] const bool closed = device->CloseFile();
    SetMenu(false);
    return;
  }
  link_.log().Append(Bracketed(kFoundPrefix, device));
  std::int32_t version = 0;  // shown as 0 when it could not be read
  if (commands_.ReadFirmwareVersion(version) && version == kAcceptedBootloaderVersion) {
    attached_ = true;
    link_.log().Append(kVersionAcceptedPrefix + std::to_string(version));
    if (settings_.run_application) commands_.RunApplication();
  } else {
    // Kept open and remembered: this program cannot serve that bootloader, the user needs a
    // newer one.
    link_.log().Append(kVersionRejectedPrefix + std::to_string(version));
    link_.log().Append(kUpdateProgramRequired);
    link_.log().Append(kVisitSitePrefix + settings_.support_site);
  }
  SetMenu(attached_);
}

void BootloaderAttachment::Remove(const HidDevicePtr& device) {
  const bool was_attached_device = device && device == link_.AttachedDevice;
  if (was_attached_device) link_.AttachedDevice.reset();
  if (!attached_ || !was_attached_device) return;
  attached_ = false;
  SetMenu(false);
  if (!device->CloseFile()) {
    link_.log().Append(Bracketed(kRemoveFailedPrefix, device));
    return;
  }
  link_.log().Append(Bracketed(kRemovedPrefix, device));
}

}  // namespace kv318::updater
