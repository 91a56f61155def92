#include "sim/in_process_controller.h"

#include <QMetaObject>
#include <QTimer>

namespace kv318::sim {
namespace {

// One stay of the board on the bus. The device objects of past stays keep theirs, inactive, so
// that they fail their exchanges instead of reaching the board's next firmware; the controller
// clears `board` when it goes, since device objects may outlive it.
struct Stay {
  VirtualKv318* board = nullptr;
  bool active() const { return board != nullptr; }
};

class InProcessDevice final : public HidDevice {
 public:
  InProcessDevice(std::shared_ptr<Stay> stay, std::string vendor, std::string product,
                  std::string path)
      : stay_(std::move(stay)),
        vendor_(std::move(vendor)),
        product_(std::move(product)),
        path_(std::move(path)) {}

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  bool IsOpen() const override { return open_; }

  bool OpenFile() override {
    open_ = stay_->active();
    return open_;
  }
  // Closing a handle whose device has gone is no error on the platform; only an injected fault
  // makes it one.
  bool CloseFile() override {
    open_ = false;
    if (stay_->active()) {
      int& fail_closes = stay_->board->faults().fail_closes;
      if (fail_closes > 0) {
        --fail_closes;
        return false;
      }
    }
    return true;
  }
  bool SetFeature(const Report& report) override {
    if (!open_ && !OpenFile()) return false;
    return stay_->active() && stay_->board->SetFeature(report);
  }
  bool GetFeature(Report& report) override {
    if (!open_ && !OpenFile()) return false;
    return stay_->active() && stay_->board->GetFeature(report);
  }

 private:
  std::shared_ptr<Stay> stay_;
  const std::string vendor_;
  const std::string product_;
  const std::string path_;
  bool open_ = false;
};

}  // namespace

struct InProcessController::Impl {
  explicit Impl(VirtualKv318::Settings settings) : board(std::move(settings)) {}

  VirtualKv318 board;
  HidDevicePtr device;         // the object of the board's current stay, if on the bus
  std::shared_ptr<Stay> stay;  // its stay
  int next_path = 1;
  // Bumped by every plug and unplug, so that a return scheduled before them is dropped.
  unsigned generation = 0;
};

InProcessController::InProcessController(VirtualKv318::Settings settings, bool plugged,
                                         QObject* parent)
    : HidDeviceController(parent), impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->board.SetOnBus(false);
  impl_->board.on_leave = [this](Firmware, bool unplugged) {
    // Called inside an exchange: the removal, and the return, go through the event loop.
    EndStay();
    if (unplugged) return;
    const unsigned generation = ++impl_->generation;
    QTimer::singleShot(replug_delay_ms, this, [this, generation] {
      if (generation == impl_->generation) Plug();
    });
  };
  if (plugged) Plug();
}

InProcessController::~InProcessController() {
  if (impl_->stay) impl_->stay->board = nullptr;
  impl_->board.on_leave = nullptr;
}

VirtualKv318& InProcessController::board() { return impl_->board; }

HidDevicePtr InProcessController::device() const { return impl_->device; }

void InProcessController::Plug() {
  ++impl_->generation;
  if (impl_->board.OnBus()) return;
  impl_->board.SetOnBus(true);
  impl_->stay = std::make_shared<Stay>(Stay{&impl_->board});
  impl_->device = std::make_shared<InProcessDevice>(
      impl_->stay, impl_->board.settings().vendor, impl_->board.ProductName(),
      "virtual:" + std::to_string(impl_->next_path++));
  // Also at construction: the window connects its handlers before the event loop runs.
  QMetaObject::invokeMethod(
      this, [this, device = impl_->device] { emit Arrival(device); }, Qt::QueuedConnection);
}

void InProcessController::Unplug() {
  // Also cancels a return that a restart has scheduled.
  ++impl_->generation;
  if (!impl_->board.OnBus()) return;
  impl_->board.SetOnBus(false);
  EndStay();
}

void InProcessController::EndStay() {
  if (impl_->stay) impl_->stay->board = nullptr;
  HidDevicePtr gone = std::exchange(impl_->device, nullptr);
  if (gone)
    QMetaObject::invokeMethod(
        this, [this, gone] { emit Removal(gone); }, Qt::QueuedConnection);
}

}  // namespace kv318::sim
