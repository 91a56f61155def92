#include "updater/bootloader_attachment.h"

#include <utility>

namespace kv318::updater {

namespace {

constexpr AttachmentLines kLines{
    .open_failed = {kConnectFailedPrefix, true},
    .removed = {kRemovedPrefix, true},
    .remove_failed = {kRemoveFailedPrefix, true},
};
constexpr DeviceLine kFound{kFoundPrefix, true};

}  // namespace

Attachment::Rule BootloaderAttachmentRule(DeviceLink& link, BootloaderCommands& commands,
                                          BootloaderAttachmentSettings settings) {
  Attachment::Rule rule;
  rule.expected_vendor = std::move(settings.expected_vendor);
  rule.lines = kLines;
  rule.identify_retry_wait_ms = kIdentifyRetryWaitMs;
  rule.decide = [&link, &commands, support_site = std::move(settings.support_site)](
                    const HidDevice& device, const Identification& found) {
    if (!found.Answered() || found.identity.group != kBootloaderGroupCode) {
      return Identified::kPassedOver;
    }
    link.log().Append(kFound.For(device));
    // The version is asked for in an identify exchange of its own, after the line above, as the
    // updater has always asked: a bootloader that stops answering here has its own line.
    std::int32_t version = 0;  // shown as 0 when it could not be read
    if (commands.ReadFirmwareVersion(version) && version == kAcceptedBootloaderVersion) {
      link.log().Append(kVersionAcceptedPrefix + std::to_string(version));
      return Identified::kAccepted;
    }
    // Kept open and remembered: this program cannot serve that bootloader, the user needs a
    // newer one.
    link.log().Append(kVersionRejectedPrefix + std::to_string(version));
    link.log().Append(kUpdateProgramRequired);
    link.log().Append(kVisitSitePrefix + support_site);
    return Identified::kHeldOpen;
  };
  if (settings.run_application) rule.attached = [&commands] { commands.RunApplication(); };
  return rule;
}

}  // namespace kv318::updater
