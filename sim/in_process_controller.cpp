#include "sim/in_process_controller.h"

#include <QMetaObject>
#include <QTimer>
#include <cerrno>
#include <mutex>

namespace kv318::sim {
namespace {

// One stay of the board on the bus. The device objects of past stays keep theirs, inactive, so
// that they fail their exchanges instead of reaching the board's next firmware; the controller
// clears `board` when it goes, since device objects may outlive it. `board` is read and cleared
// with the board's mutex held, which the stay shares with the controller and all its stays.
struct Stay {
  std::shared_ptr<std::mutex> mutex;
  VirtualKv318* board = nullptr;
};

class InProcessDevice final : public HidDevice {
 public:
  InProcessDevice(std::shared_ptr<Stay> stay, std::string vendor, std::string product,
                  std::string path, std::string port)
      : stay_(std::move(stay)),
        vendor_(std::move(vendor)),
        product_(std::move(product)),
        path_(std::move(path)),
        port_(std::move(port)) {}

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  std::string Port() const override { return port_; }

  bool IsOpen() const override {
    std::lock_guard lock(*stay_->mutex);
    return open_;
  }
  bool OpenFile() override {
    std::lock_guard lock(*stay_->mutex);
    return Open();
  }
  // Closing a handle whose device has gone is no error on the platform; only an injected fault
  // makes it one.
  bool CloseFile() override {
    std::lock_guard lock(*stay_->mutex);
    open_ = false;
    if (stay_->board != nullptr) {
      int& fail_closes = stay_->board->faults().fail_closes;
      if (fail_closes > 0) {
        --fail_closes;
        return false;
      }
    }
    return true;
  }
  bool SetFeature(const Report& report) override {
    std::lock_guard lock(*stay_->mutex);
    if (!open_ && !Open()) return false;
    return stay_->board != nullptr && stay_->board->SetFeature(report);
  }
  bool GetFeature(Report& report) override {
    std::lock_guard lock(*stay_->mutex);
    if (!open_ && !Open()) return false;
    return stay_->board != nullptr && stay_->board->GetFeature(report);
  }
  // As hidraw says it: a board that has left the bus is no device any more.
  int LastErrno() const override {
    std::lock_guard lock(*stay_->mutex);
    return stay_->board == nullptr || !stay_->board->OnBus() ? ENODEV : 0;
  }

 private:
  // With the mutex held.
  bool Open() {
    open_ = stay_->board != nullptr;
    return open_;
  }

  std::shared_ptr<Stay> stay_;
  const std::string vendor_;
  const std::string product_;
  const std::string path_;
  const std::string port_;
  bool open_ = false;  // guarded by the board's mutex
};

}  // namespace

struct InProcessController::Impl {
  explicit Impl(VirtualKv318::Settings settings) : board(std::move(settings)) {}

  // The board's mutex: guards the board and the members below.
  const std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  VirtualKv318 board;
  HidDevicePtr device;         // the object of the board's current stay, if on the bus
  std::shared_ptr<Stay> stay;  // its stay
  // Bumped by every plug and unplug and by every departure, so that a return scheduled before
  // them is dropped.
  unsigned generation = 0;
  int next_path = 1;
};

InProcessController::InProcessController(VirtualKv318::Settings settings, bool plugged,
                                         QObject* parent)
    : HidDeviceController(parent), impl_(std::make_unique<Impl>(std::move(settings))) {
  impl_->board.SetOnBus(false);
  // Called inside a transfer, with the board's mutex held, on the thread that made it: the
  // removal, and the return, go through the controller's event loop.
  impl_->board.on_leave = [this](Firmware, bool unplugged) {
    const HidDevicePtr gone = EndStay();
    const unsigned generation = ++impl_->generation;
    QMetaObject::invokeMethod(
        this,
        [this, gone, unplugged, generation] {
          if (gone) emit Removal(gone);
          if (unplugged) return;
          QTimer::singleShot(replug_delay_ms, this, [this, generation] {
            bool current = false;
            {
              std::lock_guard lock(*impl_->mutex);
              current = generation == impl_->generation;
            }
            if (current) Plug();
          });
        },
        Qt::QueuedConnection);
  };
  if (plugged) Plug();
}

InProcessController::~InProcessController() {
  std::lock_guard lock(*impl_->mutex);
  if (impl_->stay) impl_->stay->board = nullptr;
  impl_->board.on_leave = nullptr;
}

VirtualKv318& InProcessController::board() { return impl_->board; }

HidDevicePtr InProcessController::device() const {
  std::lock_guard lock(*impl_->mutex);
  return impl_->device;
}

void InProcessController::Plug() {
  HidDevicePtr device;
  {
    std::lock_guard lock(*impl_->mutex);
    ++impl_->generation;
    if (impl_->board.OnBus()) return;
    impl_->board.SetOnBus(true);
    impl_->stay = std::make_shared<Stay>(Stay{impl_->mutex, &impl_->board});
    impl_->device = std::make_shared<InProcessDevice>(
        impl_->stay, impl_->board.settings().vendor, impl_->board.ProductName(),
        "virtual:" + std::to_string(impl_->next_path++), port);
    device = impl_->device;
  }
  // Also at construction: the window connects its handlers before the event loop runs.
  QMetaObject::invokeMethod(
      this, [this, device] { emit Arrival(device); }, Qt::QueuedConnection);
}

void InProcessController::Unplug() {
  HidDevicePtr gone;
  {
    std::lock_guard lock(*impl_->mutex);
    // Also cancels a return that a restart has scheduled.
    ++impl_->generation;
    if (!impl_->board.OnBus()) return;
    impl_->board.SetOnBus(false);
    gone = EndStay();
  }
  if (gone)
    QMetaObject::invokeMethod(
        this, [this, gone] { emit Removal(gone); }, Qt::QueuedConnection);
}

HidDevicePtr InProcessController::EndStay() {
  if (impl_->stay) impl_->stay->board = nullptr;
  return std::exchange(impl_->device, nullptr);
}

}  // namespace kv318::sim
