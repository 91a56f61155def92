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
    if (!send_results.empty()) {
      const bool ok = send_results.front();
      send_results.pop_front();
      return ok;
    }
    return true;
  }
  bool GetFeature(Report& report) override {
    ++receive_calls;
    if (replies.empty()) return false;
    const std::optional<Report> reply = replies.front();
    replies.pop_front();
    if (!reply) return false;  // a scripted failed receive
    report = *reply;
    return true;
  }

  // The replies are built with MakeReport (tests/support/reports.h).
  std::vector<Report> sent;
  std::deque<bool> send_results;
  std::deque<std::optional<Report>> replies;  // nullopt: that receive fails
  int receive_calls = 0;
  int open_calls = 0;
  int close_calls = 0;
  bool open_result = true;
  bool close_result = true;
  bool access_denied = false;  // with open_result false: the node's rights kept us out

 private:
  std::string vendor_;
  std::string product_;
  bool open_ = false;
};

}  // namespace kv318::testing
