#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "link/device_link.h"
#include "link/hid_device.h"
#include "link/identity.h"

namespace kv318 {

// A log line about a device: its text, followed, when `names_device`, by the device's product
// name and "]" (the text then ends in "[").
struct DeviceLine {
  const char* text = "";
  bool names_device = false;

  std::string For(const HidDevice& device) const;
};

// The lines the attachment writes itself. What identification finds, the program's rule says.
struct AttachmentLines {
  DeviceLine open_failed;    // followed by the access hint when the node's rights kept us out
  DeviceLine removed;        // the attached device has gone
  DeviceLine remove_failed;  // it has gone, and closing it raised an error
};

// What a program's rule decided about an open device from its identification.
enum class Identified {
  kAccepted,    // the program's device: attached
  kPassedOver,  // not for this program: closed again; the attachment says nothing
  kHeldOpen,    // the program's kind of device, which it cannot serve: left open and remembered
};

// What an arrival or a removal that the attachment looked at came to.
enum class AttachmentEvent {
  kOtherDevice,   // another vendor's HID device: not opened, not remembered
  kOpenFailed,    // remembered, but it could not be opened
  kPassedOver,    // remembered, opened, identified as none of ours and closed again
  kHeldOpen,      // remembered and open, but not attached
  kAttached,      // the program's device
  kRemoved,       // the attached device has gone
  kRemoveFailed,  // the attached device has gone; closing it raised an error
};

// Finding the program's device among the HID devices that come and go, for both programs. One
// device at a time: while one is attached, arrivals are ignored. An arriving device goes through
// IdentifyArrival (link/identity.h): one whose vendor string equals the expected one exactly is
// remembered as the link's AttachedDevice (it stays remembered when the next steps reject it, so
// that reads can still reach it), opened and asked who it is. The attachment says when it could
// not be opened; what the identification found, the program's rule decides on and says. A device
// that was passed over is not examined again until it arrives anew.
//
// Arrive runs exchanges on the link, so the caller must not call it inside another transaction.
// Remove may come at any time, also from inside a wait of those exchanges; the rest of them then
// fail, as exchanges with a device that has gone do.
class Attachment {
 public:
  // What one program accepts and how it says so.
  struct Rule {
    std::string expected_vendor;  // compared exactly, case-sensitively
    // Pumped after an identify reply without its echo, before the next try.
    std::uint32_t identify_retry_wait_ms = 0;
    AttachmentLines lines;
    // Decides on what the identification found (kNoAnswer or kAnswered) of the device, which is
    // open and the link's AttachedDevice; it may run further exchanges on the link and writes its
    // own lines.
    std::function<Identified(const HidDevice& device, const Identification& found)> decide;
    // Run once an accepted device is attached, before the change is told (the updater's RUNAPP).
    std::function<void()> attached;
  };

  Attachment(DeviceLink& link, Rule rule) : link_(link), rule_(std::move(rule)) {}

  // An accepted device is attached (and open).
  bool Attached() const { return attached_; }
  // Who the attached device said it was when it arrived; only while Attached().
  const Identity& AttachedIdentity() const { return identity_; }

  // A HID device arrived.
  void Arrive(const HidDevicePtr& device);
  // A HID device left. Only the remembered device matters: it is forgotten, and when it was
  // attached it is closed and its removal logged.
  void Remove(const HidDevicePtr& device);
  // Lets go of the remembered device without a word, ignoring an error from closing it; no
  // change is told.
  void Release();

  // Told after every arrival looked at (while nothing is attached) and every removal of the
  // attached device, once its lines are written.
  std::function<void(AttachmentEvent)> changed;

 private:
  void Tell(AttachmentEvent event) {
    if (changed) changed(event);
  }

  DeviceLink& link_;
  Rule rule_;
  bool attached_ = false;
  Identity identity_;
};

}  // namespace kv318
