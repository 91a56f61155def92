/*
 * Takes an arriving device from the vendor check through opening to its decoded identity,
 * returning at the first step that fails with the outcome reached. The reply travels through the
 * link's ReportIn, which DecodeIdentity reads at fixed offsets.
 */
#include "link/identity.h"

namespace kv318 {

Identity DecodeIdentity(const Report& reply) {
  Identity identity;
  identity.group = reply[2];
  // Bytes 0x34, 0x12 give 0x1234.
  identity.version = static_cast<std::uint16_t>(reply[3] | (reply[4] << 8));
  // Unsigned all through: a first byte of 0x80 and above stays positive.
  identity.unique = (std::uint32_t{reply[5]} << 24) | (std::uint32_t{reply[6]} << 16) |
                    (std::uint32_t{reply[7]} << 8) | std::uint32_t{reply[8]};
  return identity;
}

Identification IdentifyArrival(DeviceLink& link, const HidDevicePtr& device,
                               std::string_view expected_vendor, std::uint32_t retry_wait_ms) {
  Identification found;
  // A null device also ends as kOtherVendor, the default outcome.
  if (!device || device->VendorName() != expected_vendor) return found;
  link.AttachedDevice = device;
  found.port = device->Port();
  if (!device->OpenFile()) {
    found.outcome = IdentifyOutcome::kOpenFailed;
    found.access_denied = device->AccessDenied();
    return found;
  }
  Command identify;
  identify.code = kIdentifyCode;
  identify.retry_wait_ms = retry_wait_ms;
  identify.failure_line = kIdentifyFailedLine;
  if (const TransactionResult result = link.Run(identify); !result) {
    found.outcome = IdentifyOutcome::kNoAnswer;
    found.busy = result.HeldElsewhere();
    return found;
  }
  found.outcome = IdentifyOutcome::kAnswered;
  // Reached only after a successful Run, so ReportIn holds this command's reply.
  found.identity = DecodeIdentity(link.ReportIn);
  return found;
}

}  // namespace kv318
