#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "cli/slots.h"
#include "cli/unit.h"
#include "link/clock.h"
#include "link/hid_device_controller.h"

namespace kv318::cli {

// The KV318 units present, each identified once when it arrives: the controller's arrivals are
// checked for the expected vendor string, opened and asked who they are (the identify command,
// which both firmwares answer with their group code, version and unique number). Lives on the
// main thread with the controller; worker threads wait here for a unit to come back after a
// restart.
class UnitDirectory final : public QObject {
  Q_OBJECT

 public:
  struct Entry {
    UnitInfo info;
    HidDevicePtr device;  // open, when the unit answered; callable from any thread
    bool access_denied = false;
    // Another program held the unit when it was to be asked: listed as "busy", and asked again
    // every kBusyRelookMs until it answers or leaves.
    bool busy = false;
    HidDevicePtr arrived;  // the controller's own object, as its removal will name it
    // With slots: a unit of ours on a port that is no slot (or on none). It is neither opened nor
    // asked: nothing is known of it but its path and port.
    bool outside = false;
  };

  // `clock` serves the identify exchange's retry waits on the main thread.
  UnitDirectory(HidDeviceController& controller, Clock& clock, std::string expected_vendor,
                QObject* parent = nullptr);
  ~UnitDirectory() override;

  // The station's slots, before the event loop runs (none: every port is taken): a unit of ours
  // arriving on a port that is no slot is listed as `outside`, untouched; the others carry their
  // slot's name. `table` must outlive the directory.
  void SetSlots(const Slots* table) { slots_ = table; }

  // Every unit present and looked at, in the order they arrived; units that share a unique number
  // on different ports are named by their ports. Main thread.
  std::vector<Entry> Present() const;
  // True once the devices present at start have been looked at.
  bool Settled() const { return settled_; }

  // A mark of the arrivals so far; any thread. Taken before a unit is sent away (restarted), so
  // that its return cannot slip past the wait for it.
  std::uint64_t ArrivalMark() const;
  // What a wait for a unit's return found.
  struct Return {
    Entry entry;  // the unit back, with its device; none when it did not come back
    // Another unit with the same number, which no port tells apart from the one awaited, arrived
    // meanwhile (its path and port, for the message): the one that comes back cannot be known
    // for the one sent away. `entry` is then empty.
    std::string twin;
  };
  // From a worker thread: waits until `unit` (its unique number and port) has arrived again,
  // running `firmware`, and been identified since `mark`, and returns it. An arrival is taken
  // only by number and port: one on another port is another unit and is passed over. When the
  // ports cannot tell (none known, or the same one), an arrival of the number in the other
  // firmware, or a second one, is another unit: the wait ends with `twin`. Ends without a unit
  // after `timeout` or once `stop` is set.
  Return WaitForReturn(std::uint64_t mark, const UnitInfo& unit, FirmwareKind firmware,
                       std::chrono::milliseconds timeout, const std::atomic<bool>& stop);

 signals:
  // A unit was added or removed (main thread).
  void Changed();

 private:
  void OnArrival(const HidDevicePtr& device);
  void OnRemoval(const HidDevicePtr& device);
  void Identify(const HidDevicePtr& device);
  // A unit listed as busy is asked again, unless it has left or was asked since.
  void Relook(const HidDevicePtr& device);

  HidDeviceController& controller_;
  Clock& clock_;
  std::string expected_vendor_;
  const Slots* slots_ = nullptr;
  bool settled_ = false;
  bool identifying_ = false;
  std::deque<HidDevicePtr> waiting_;  // arrivals that came while another was being identified
  HidDevicePtr asking_;               // the device being identified
  bool asking_gone_ = false;          // and it left meanwhile

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Entry> entries_;
  std::uint64_t arrivals_ = 0;                           // grows with every unit identified
  std::vector<std::pair<std::uint64_t, Entry>> recent_;  // identified arrivals, by number
};

}  // namespace kv318::cli
