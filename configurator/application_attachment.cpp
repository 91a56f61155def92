#include "configurator/application_attachment.h"

#include <cstdint>
#include <utility>

namespace kv318::configurator {

namespace {

constexpr AttachmentLines kLines{
    .open_failed = {kConnectFailedLine},
    .removed = {kRemovedLine},
    .remove_failed = {kRemoveFailedLine},
};

}  // namespace

Attachment::Rule ApplicationAttachmentRule(ConfiguratorCommands& commands,
                                           std::string expected_vendor) {
  Attachment::Rule rule;
  rule.expected_vendor = std::move(expected_vendor);
  rule.lines = kLines;
  rule.identify = [&commands](const HidDevice&) {
    std::uint8_t code = 0;
    if (!commands.ReadGroupCode(code) || code != kApplicationGroupCode) {
      return Identified::kPassedOver;
    }
    commands.link().log().Append(kConnectedLine);
    return Identified::kAccepted;
  };
  return rule;
}

}  // namespace kv318::configurator
