#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "link/hid_device.h"

namespace kv318::testing {

// A recording fake device. Every SetFeature is recorded; each call takes its outcome from a
// scripted queue (success when the queue is empty). GetFeature hands out the next scripted reply;
// with none scripted it fails.
class ScriptedDevice final : public HidDevice {
 public:
  explicit ScriptedDevice(std::string vendor = "www.kv318.example", std::string product = "KV318")
      : vendor_(std::move(vendor)), product_(std::move(product)) {}

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return "scripted"; }
  bool IsOpen() const override { return open_; }
  bool AccessDenied() const override { return access_denied; }
  bool OpenFile() override {
    ++open_calls;
    open_ = open_result;
    return open_result;
  }
  bool CloseFile() override {
    ++close_calls;
    open_ = false;
    return close_result;
  }
  bool SetFeature(const Report& report) override {
    sent.push_back(report);
    locks_at_transfer.push_back(locks_held);
    if (!send_results.empty()) {
      const bool ok = send_results.front();
      send_results.pop_front();
      return ok;
    }
    return true;
  }
  bool GetFeature(Report& report) override {
    ++receive_calls;
    locks_at_transfer.push_back(locks_held);
    if (replies.empty()) return false;
    const std::optional<Report> reply = replies.front();
    replies.pop_front();
    if (!reply) return false;  // a scripted failed receive
    report = *reply;
    return true;
  }

  // With `sets_then_gets` the device takes a set and its get in one call, as the virtual device
  // does; each such call is counted, and its set and get are scripted and recorded as above.
  bool SetsThenGets() const override { return sets_then_gets; }
  SetGetResult SetThenGetFeature(const Report& out, Report& in) override {
    ++set_then_get_calls;
    return HidDevice::SetThenGetFeature(out, in);
  }

  // Without `lockable` there is nothing to lock; otherwise another program holds the lock for the
  // next `held_elsewhere` tries (-1: for ever), then it is taken, counted in `locks_held`.
  LockState TryLock() override {
    ++lock_tries;
    if (!lockable) return LockState::kUnavailable;
    if (held_elsewhere != 0) {
      if (held_elsewhere > 0) --held_elsewhere;
      return LockState::kHeldElsewhere;
    }
    ++locks_held;
    return LockState::kTaken;
  }
  void Unlock() override { --locks_held; }

  // The replies are built with MakeReport (tests/support/reports.h).
  std::vector<Report> sent;
  std::deque<bool> send_results;
  std::deque<std::optional<Report>> replies;  // nullopt: that receive fails
  int receive_calls = 0;
  bool sets_then_gets = false;
  int set_then_get_calls = 0;
  int open_calls = 0;
  int close_calls = 0;
  bool open_result = true;
  bool close_result = true;
  bool access_denied = false;  // with open_result false: the node's rights kept us out
  bool lockable = false;
  int held_elsewhere = 0;
  int lock_tries = 0;
  int locks_held = 0;
  std::vector<int> locks_at_transfer;  // locks_held at each send and receive, in order

 private:
  std::string vendor_;
  std::string product_;
  bool open_ = false;
};

}  // namespace kv318::testing
