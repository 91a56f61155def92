/*
 * Follows one device from arrival to removal. Arrive identifies it through the link and lets the
 * rule's decision settle its state; Remove and Release undo that state. The link's AttachedDevice
 * is the remembered device, while attached_ says whether it was also accepted, so the first can be
 * set without the second.
 */
#include "link/attachment.h"

#include <utility>

#include "link/access_hint.h"

namespace kv318 {

std::string DeviceLine::For(const HidDevice& device) const {
  // With the text "Removed [" and the product name "ABC" the line becomes "Removed [ABC]".
  std::string line = text;
  if (names_device) line += device.ProductName() + "]";
  return line;
}

void Attachment::Arrive(const HidDevicePtr& device) {
  if (attached_ || !device) return;
  const Identification found =
      IdentifyArrival(link_, device, rule_.expected_vendor, rule_.identify_retry_wait_ms);
  switch (found.outcome) {
    case IdentifyOutcome::kOtherVendor:
      Tell(AttachmentEvent::kOtherDevice);
      return;
    case IdentifyOutcome::kOpenFailed:
      link_.log().Append(rule_.lines.open_failed.For(*device));
      if (const std::string hint = AccessDeniedHint(*device); !hint.empty()) {
        link_.log().Append(hint);
      }
      Tell(AttachmentEvent::kOpenFailed);
      return;
    case IdentifyOutcome::kNoAnswer:
    case IdentifyOutcome::kAnswered:
      break;
  }
  switch (rule_.decide(*device, found)) {
    case Identified::kAccepted:
      // State is set before the callbacks run, so both of them already see Attached() as true.
      attached_ = true;
      identity_ = found.identity;
      if (rule_.attached) rule_.attached();
      Tell(AttachmentEvent::kAttached);
      return;
    case Identified::kHeldOpen:
      Tell(AttachmentEvent::kHeldOpen);
      return;
    case Identified::kPassedOver: {
      // Whatever it is, it goes without a word; an error while closing changes nothing here.
      [[maybe_unused]] const bool closed = device->CloseFile();
      Tell(AttachmentEvent::kPassedOver);
      return;
    }
  }
}

void Attachment::Remove(const HidDevicePtr& device) {
  const bool remembered = device && device == link_.AttachedDevice;
  // Forgotten before it is closed, so exchanges started from here on find no device.
  if (remembered) link_.AttachedDevice.reset();
  if (!attached_ || !remembered) return;
  attached_ = false;
  identity_ = {};
  if (!device->CloseFile()) {
    link_.log().Append(rule_.lines.remove_failed.For(*device));
    Tell(AttachmentEvent::kRemoveFailed);
    return;
  }
  link_.log().Append(rule_.lines.removed.For(*device));
  Tell(AttachmentEvent::kRemoved);
}

void Attachment::Release() {
  // The exchange empties the link first; the local pointer keeps the device alive until it is
  // closed.
  if (const HidDevicePtr device = std::exchange(link_.AttachedDevice, nullptr)) {
    attached_ = false;
    identity_ = {};
    [[maybe_unused]] const bool closed = device->CloseFile();
  }
}

}  // namespace kv318
