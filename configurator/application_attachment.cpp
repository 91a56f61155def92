/*
 * Fills in an attachment rule with fixed log lines, no retry wait and a callback that judges an
 * identification already made, logging the connected line only on acceptance.
 */
#include "configurator/application_attachment.h"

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
  // The application firmware answers at once: no wait between the tries.
  rule.identify_retry_wait_ms = 0;
  // The callback holds a reference to commands, which must therefore outlive the rule and its
  // copies.
  rule.decide = [&commands](const HidDevice&, const Identification& found) {
    if (!found.Answered() || found.identity.group != kApplicationGroupCode) {
      return Identified::kPassedOver;
    }
    commands.link().log().Append(kConnectedLine);
    return Identified::kAccepted;
  };
  return rule;
}

}  // namespace kv318::configurator
