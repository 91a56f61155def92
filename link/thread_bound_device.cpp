/*
 * Wraps a device so that its operations run on the thread of a home object. Each operation is
 * handed as a lambda to Call, which runs it at once when already on that thread, and otherwise
 * queues it there and waits for the result. The name getters bypass Call.
 */
#include "link/thread_bound_device.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <cerrno>

namespace kv318 {

namespace {

class ThreadBoundDevice final : public HidDevice {
 public:
  ThreadBoundDevice(QObject* home, HidDevicePtr device) : home_(home), device_(std::move(device)) {}

  // The names are read when the device is found and never change: no hop needed.
  std::string VendorName() const override { return device_->VendorName(); }
  std::string ProductName() const override { return device_->ProductName(); }
  std::string Path() const override { return device_->Path(); }

  bool OpenFile() override {
    return Call<bool>([this] { return device_->OpenFile(); });
  }
  bool CloseFile() override {
    return Call<bool>([this] { return device_->CloseFile(); });
  }
  bool IsOpen() const override {
    return Call<bool>([this] { return device_->IsOpen(); });
  }
  bool AccessDenied() const override {
    return Call<bool>([this] { return device_->AccessDenied(); });
  }
  bool SetFeature(const Report& report) override {
    return Call<bool>([this, &report] { return device_->SetFeature(report); });
  }
  bool GetFeature(Report& report) override {
    return Call<bool>([this, &report] { return device_->GetFeature(report); });
  }
  int LastErrno() const override {
    // Call would give 0 here, which reads as "no error"; ENODEV says that the device has gone.
    if (home_.isNull()) return ENODEV;
    return Call<int>([this] { return device_->LastErrno(); });
  }

 private:
  template <typename Result, typename Function>
  Result Call(Function function) const {
    QObject* home = home_.data();
    // Without its home the device's backend is gone: as a device that has left.
    if (home == nullptr) return Result{};
    // A blocking queued call to the caller's own thread would wait for itself for ever.
    if (home->thread() == QThread::currentThread()) return function();
    Result result{};
    // The lambda may capture by reference, because this thread stays here, with its locals and the
    // caller's report alive, until the lambda has run.
    QMetaObject::invokeMethod(
        home, [&] { result = function(); }, Qt::BlockingQueuedConnection);
    return result;
  }

  QPointer<QObject> home_;
  HidDevicePtr device_;
};

}  // namespace

HidDevicePtr BindToThreadOf(QObject* home, HidDevicePtr device) {
  return std::make_shared<ThreadBoundDevice>(home, std::move(device));
}

}  // namespace kv318
