#include "cli/unit_directory.h"

#include <QTimer>
#include <algorithm>

#include "configurator/command_set.h"
#include "link/device_link.h"
#include "link/identity.h"
#include "updater/bootloader_attachment.h"

namespace kv318::cli {

namespace {

// The directory asks quietly: a unit that does not answer is listed as such, not logged.
class SilentLog final : public LogSink {
 public:
  SilentLog() : LogSink(false) {}

 protected:
  void DoAppend(const std::string&) override {}
  void DoDeleteLast() override {}
};

// Identified arrivals kept for workers waiting on a unit's return.
constexpr std::size_t kRecentKept = 256;

// How long the identify exchange waits for a unit that another program holds: long enough for
// another program's single exchange, far shorter than its update; then the unit is "busy".
constexpr std::uint32_t kIdentifyLockWaitMs = 250;
// How often a busy unit is asked again.
constexpr int kBusyRelookMs = 500;

}  // namespace

UnitDirectory::UnitDirectory(HidDeviceController& controller, Clock& clock,
                             std::string expected_vendor, QObject* parent)
    : QObject(parent),
      controller_(controller),
      clock_(clock),
      expected_vendor_(std::move(expected_vendor)) {
  connect(&controller_, &HidDeviceController::Arrival, this,
          [this](HidDevicePtr device) { OnArrival(device); });
  connect(&controller_, &HidDeviceController::Removal, this,
          [this](HidDevicePtr device) { OnRemoval(device); });
  // The controller reports the devices present at start once the event loop runs, before any
  // timer: one queued after them marks the start as looked at.
  QTimer::singleShot(0, this, [this] {
    settled_ = true;
    emit Changed();
  });
}

UnitDirectory::~UnitDirectory() = default;

std::vector<UnitDirectory::Entry> UnitDirectory::Present() const {
  std::vector<Entry> present;
  {
    std::lock_guard lock(mutex_);
    present = entries_;
  }
  NameTwinsByPort(present, [](Entry& entry) -> UnitInfo& { return entry.info; });
  return present;
}

void UnitDirectory::OnArrival(const HidDevicePtr& device) {
  // Identification waits between tries with the event loop running: an arrival that comes in
  // meanwhile waits its turn. Another vendor's device is passed over when its turn comes.
  waiting_.push_back(device);
  if (identifying_) return;
  identifying_ = true;
  while (!waiting_.empty()) {
    asking_ = waiting_.front();
    asking_gone_ = false;
    waiting_.pop_front();
    Identify(asking_);
    asking_.reset();
  }
  identifying_ = false;
}

void UnitDirectory::Identify(const HidDevicePtr& device) {
  // A unit of ours on a port that is no slot of the station is not so much as opened.
  if (slots_ != nullptr && device->VendorName() == expected_vendor_ &&
      !slots_->NameOf(device->Port())) {
    Entry outside;
    outside.arrived = device;
    outside.outside = true;
    outside.info.path = device->Path();
    outside.info.port = device->Port();
    outside.info.product = device->ProductName();
    outside.info.problem = "no slot";
    if (asking_gone_) return;
    {
      std::lock_guard lock(mutex_);
      std::erase_if(entries_, [&device](const Entry& old) { return old.arrived == device; });
      entries_.push_back(outside);
    }
    emit Changed();
    return;
  }
  SilentLog log;
  DeviceLink link(clock_, log);
  link.LockWaitMs = kIdentifyLockWaitMs;
  // Asked as the bootloader is asked; the application answers the same request alike.
  const Identification found =
      IdentifyArrival(link, device, expected_vendor_, updater::kIdentifyRetryWaitMs);
  Entry entry;
  entry.arrived = device;
  entry.info.path = device->Path();
  entry.info.port = found.port;
  if (slots_ != nullptr) entry.info.slot = slots_->NameOf(found.port).value_or("");
  entry.info.product = device->ProductName();
  switch (found.outcome) {
    case IdentifyOutcome::kOtherVendor:
      return;  // none of ours: not listed
    case IdentifyOutcome::kOpenFailed:
      entry.access_denied = found.access_denied;
      entry.info.problem = entry.access_denied ? "permission denied" : "cannot be opened";
      break;
    case IdentifyOutcome::kNoAnswer:
      entry.busy = found.busy;
      entry.info.problem = entry.busy ? "busy" : "does not answer";
      break;
    case IdentifyOutcome::kAnswered:
      entry.info.group = found.identity.group;
      entry.info.version = found.identity.version;
      entry.info.unique = found.identity.unique;
      if (found.identity.group == configurator::kApplicationGroupCode) {
        entry.info.firmware = FirmwareKind::kApplication;
      } else if (found.identity.group == updater::kBootloaderGroupCode) {
        entry.info.firmware = FirmwareKind::kBootloader;
      } else {
        entry.info.problem = "unknown group code " + std::to_string(found.identity.group);
      }
      break;
  }
  entry.device = device;
  // A unit that left while it was being asked is not listed.
  if (asking_gone_) return;
  {
    std::lock_guard lock(mutex_);
    // A unit asked again (it was busy) has its new entry in place of the old one.
    std::erase_if(entries_, [&device](const Entry& old) { return old.arrived == device; });
    entries_.push_back(entry);
    ++arrivals_;
    recent_.emplace_back(arrivals_, entry);
    if (recent_.size() > kRecentKept) recent_.erase(recent_.begin());
  }
  arrived_.notify_all();
  if (entry.busy) {
    QTimer::singleShot(kBusyRelookMs, this, [this, device] { Relook(device); });
  }
  emit Changed();
}

void UnitDirectory::Relook(const HidDevicePtr& device) {
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(entries_.begin(), entries_.end(), [&device](const Entry& entry) {
      return entry.arrived == device && entry.busy;
    });
    if (it == entries_.end()) return;
  }
  // Asked as an arrival is; until the answer replaces it, it stays listed as busy.
  OnArrival(device);
}

void UnitDirectory::OnRemoval(const HidDevicePtr& device) {
  if (device == asking_) asking_gone_ = true;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (*it == device) {
      waiting_.erase(it);
      return;
    }
  }
  bool removed = false;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->arrived == device) {
        entries_.erase(it);
        removed = true;
        break;
      }
    }
  }
  if (removed) emit Changed();
}

std::uint64_t UnitDirectory::ArrivalMark() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

UnitDirectory::Return UnitDirectory::WaitForReturn(std::uint64_t mark, const UnitInfo& unit,
                                                   FirmwareKind firmware,
                                                   std::chrono::milliseconds timeout,
                                                   const std::atomic<bool>& stop) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto where = [](const UnitInfo& info) {
    return info.path + (info.port.empty() ? ", no port" : ", port " + info.port);
  };
  std::unique_lock lock(mutex_);
  for (;;) {
    // The arrivals since the mark, in order: the first of the number and port in the awaited
    // firmware is the unit, unless another of them that cannot be told from it shows it is not
    // alone.
    const Entry* back = nullptr;
    for (const auto& [number, entry] : recent_) {
      if (number <= mark || !entry.info.unique || !CannotTellApart(entry.info, unit)) continue;
      const bool alike = entry.info.firmware == firmware;
      if (alike && back == nullptr) {
        back = &entry;
        continue;
      }
      // Ports that differ from nothing cannot tell: the unit named by number alone is then only
      // known while no other of its number comes.
      Return twin;
      twin.twin = where(entry.info);
      return twin;
    }
    if (back != nullptr) {
      // One present since before the mark that cannot be told from it (it came while the unit
      // was at work) makes two as well.
      for (const Entry& present : entries_) {
        if (present.arrived != back->arrived && CannotTellApart(present.info, unit)) {
          Return twin;
          twin.twin = where(present.info);
          return twin;
        }
      }
      return {*back, {}};
    }
    if (stop || std::chrono::steady_clock::now() >= deadline) return {};
    // Woken by each arrival; the stop flag is looked at every 50 ms.
    arrived_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  }
}

}  // namespace kv318::cli
