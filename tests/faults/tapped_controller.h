#pragma once

#include <QCoreApplication>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "link/hid_device_controller.h"
#include "sim/in_process_controller.h"
#include "sim/virtual_kv318.h"
#include "tests/support/pump_until.h"

namespace kv318::faults {

// Called before a transfer reaches the board: for a set-feature with its request, for a
// get-feature with nothing. Faults armed here act on that very transfer, which is how a fault is
// made to hit one chosen command and no other.
using TransferTap = std::function<void(bool set_feature, const Report* request)>;

// The in-process virtual KV318 with a tap on every transfer of its device objects. Arrivals and
// removals are those of the inner controller (through the event loop), passed on with wrapped
// device objects: the same wrapper for a device's arrival and its removal.
class TappedController final : public HidDeviceController {
 public:
  explicit TappedController(sim::VirtualKv318::Settings settings, bool plugged = true,
                            QObject* parent = nullptr)
      : HidDeviceController(parent),
        tap_(std::make_shared<TransferTap>()),
        inner_(new sim::InProcessController(std::move(settings), plugged, this)) {
    inner_->replug_delay_ms = 0;
    connect(inner_, &HidDeviceController::Arrival, this, [this](HidDevicePtr device) {
      auto wrapped = std::make_shared<TappedDevice>(device, tap_);
      wrappers_[device.get()] = wrapped;
      emit Arrival(wrapped);
    });
    connect(inner_, &HidDeviceController::Removal, this, [this](HidDevicePtr device) {
      const auto found = wrappers_.find(device.get());
      if (found == wrappers_.end()) return;
      HidDevicePtr wrapped = found->second;
      wrappers_.erase(found);
      emit Removal(wrapped);
    });
  }
  // Device objects may outlive the controller; their tap then does nothing.
  ~TappedController() override { *tap_ = nullptr; }

  sim::InProcessController& inner() { return *inner_; }
  sim::VirtualKv318& board() { return inner_->board(); }
  void SetTap(TransferTap tap) { *tap_ = std::move(tap); }

  // The faults cleared and the board back on the bus; true once `attached` holds, within two
  // seconds.
  bool BringBack(const std::function<bool()>& attached) {
    board().faults() = sim::Faults{};
    QCoreApplication::processEvents();  // a removal still queued
    if (!board().OnBus()) inner().Plug();
    return testing::PumpUntil(attached);
  }

 private:
  class TappedDevice final : public HidDevice {
   public:
    TappedDevice(HidDevicePtr inner, std::shared_ptr<TransferTap> tap)
        : inner_(std::move(inner)), tap_(std::move(tap)) {}
    std::string VendorName() const override { return inner_->VendorName(); }
    std::string ProductName() const override { return inner_->ProductName(); }
    std::string Path() const override { return inner_->Path(); }
    std::string Port() const override { return inner_->Port(); }
    bool OpenFile() override { return inner_->OpenFile(); }
    bool CloseFile() override { return inner_->CloseFile(); }
    bool IsOpen() const override { return inner_->IsOpen(); }
    bool SetFeature(const Report& report) override {
      if (*tap_) (*tap_)(true, &report);
      return inner_->SetFeature(report);
    }
    bool GetFeature(Report& report) override {
      if (*tap_) (*tap_)(false, nullptr);
      return inner_->GetFeature(report);
    }

   private:
    HidDevicePtr inner_;
    std::shared_ptr<TransferTap> tap_;
  };

  std::shared_ptr<TransferTap> tap_;
  sim::InProcessController* inner_;
  std::map<const HidDevice*, HidDevicePtr> wrappers_;
};

}  // namespace kv318::faults
