#pragma once

#include <QObject>

#include "link/hid_device.h"

namespace kv318 {

// A device whose backend lives on one thread (one that is not CallableFromAnyThread; the
// project's own backends all are), made callable from a worker thread: every call from another
// thread is carried out on `home`'s thread, which must keep its event loop running, and the caller
// waits for it. Calls on `home`'s thread go straight through. One worker per device keeps the
// exchanges of a unit in order; units on other workers interleave between whole calls, never inside
// one. `home` must outlive every call.
HidDevicePtr BindToThreadOf(QObject* home, HidDevicePtr device);

}  // namespace kv318
