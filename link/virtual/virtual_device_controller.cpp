#include "link/virtual/virtual_device_controller.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "link/device_name.h"
#include "link/virtual/descriptor_socket.h"
#include "link/virtual/exchange_connection.h"
#include "link/virtual/protocol_client.h"
#include "link/virtual/virtual_protocol.h"

namespace kv318 {

namespace {

// Arrivals and removals that came in and were not yet handed to the program. A whole bus leaving
// and coming back is twice the devices it holds; a server that announces faster than the program
// takes its announcements in, far beyond that, sends a stream without end, and would grow the
// program without bound: its connection is dropped.
constexpr std::size_t kMaxUndeliveredEvents = 4 * kMaxDevicesPerConnection;

// A busy server (kBusyConnectRetry) is asked again for at most this long when the program is
// already running.
constexpr std::chrono::seconds kBusyConnectLimit{30};

// The controller's connection: a plain Unix stream socket (no Qt Network to load at start), whose
// lines are also taken in while the event loop runs: a notifier calls back whenever something can
// be read. The callback may end the connection, and so close this socket, from inside itself.
class ControllerSocket final : public ProtocolClient::Socket {
 public:
  ControllerSocket() : socket_(NewLocalSocket()) {}
  ~ControllerSocket() override { Close(); }
  ControllerSocket(const ControllerSocket&) = delete;
  ControllerSocket& operator=(const ControllerSocket&) = delete;

  LocalConnect Connect(const QString& path) {
    return ConnectLocalSocket(socket_.Descriptor(), path);
  }

  // Once connected: `readable` runs from the event loop, in `context`'s thread, whenever
  // something can be read (or the server has closed the connection).
  template <typename Callback>
  void WatchReadable(QObject* context, Callback readable) {
    if (socket_.Descriptor() < 0 || notifier_ != nullptr) return;
    notifier_ = new QSocketNotifier(socket_.Descriptor(), QSocketNotifier::Read, context);
    QObject::connect(notifier_, &QSocketNotifier::activated, context, std::move(readable));
  }

  bool Send(const QByteArray& bytes, ProtocolClient::Deadline deadline) override {
    return socket_.Send(bytes, deadline);
  }
  Received Receive(QByteArray& into, ProtocolClient::Deadline deadline) override {
    return socket_.Receive(into, deadline);
  }

  void Close() override {
    // The notifier may be the one calling: it goes once the event loop has left it.
    if (QSocketNotifier* notifier = notifier_.data()) {
      notifier_ = nullptr;
      notifier->setEnabled(false);
      notifier->deleteLater();
    }
    socket_.Close();
  }

 private:
  DescriptorSocket socket_;
  QPointer<QSocketNotifier> notifier_;  // a child of the context, which may go first
};

class VirtualDeviceController;

// A device of the server. On the controller's thread its exchanges go over the controller's
// connection; on any other thread over that thread's own connection to the same server, so that
// the units of several threads are served side by side (link/virtual/exchange_connection.h).
class VirtualDevice final : public HidDevice {
 public:
  VirtualDevice(VirtualDeviceController* controller, std::shared_ptr<const ServerOrigin> origin,
                qint64 id, std::string vendor, std::string product, std::string port);

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  std::string Port() const override { return port_; }
  bool IsOpen() const override { return open_; }

  bool OpenFile() override;
  bool CloseFile() override;
  bool SetFeature(const Report& report) override;
  bool GetFeature(Report& report) override;
  bool SetsThenGets() const override { return true; }
  SetGetResult SetThenGetFeature(const Report& out, Report& in) override;
  // The server gives no reason for a failed transfer; a device it has removed is known.
  int LastErrno() const override { return gone_ ? ENODEV : 0; }
  // The server's lock of the device, held by the connection of the thread that took it (the
  // server knows connections, not programs). A server that does not know the request answers
  // ok:false to it, as to any unknown op: then there is no lock to take.
  LockState TryLock() override;
  void Unlock() override;

  // The server removed the device or the connection to it was lost: every exchange fails from
  // now on, while the names stay readable.
  void MarkGone() {
    gone_ = true;
    open_ = false;
  }

 private:
  bool OnControllerThread() const { return QThread::currentThread() == home_; }
  ExchangeConnection& ThisThreadsConnection() const { return ThreadConnection(origin_); }
  ExchangeConnection::Device Named() const { return {id_, vendor_, product_}; }

  QPointer<VirtualDeviceController> controller_;  // the controller's thread only
  QThread* const home_;
  const std::shared_ptr<const ServerOrigin> origin_;
  const qint64 id_;
  const std::string vendor_;
  const std::string product_;
  const std::string path_;
  const std::string port_;
  std::atomic<bool> open_ = false;
  std::atomic<bool> gone_ = false;
  std::mutex lock_mutex_;
  int lock_count_ = 0;

  std::optional<ProtocolClient::Reply> Send(const ProtocolClient::Request& request);
};

class VirtualDeviceController final : public HidDeviceController, private ProtocolClient::Listener {
 public:
  VirtualDeviceController(const std::string& socket_path, const VirtualDeviceTimings& timings,
                          QObject* parent)
      : HidDeviceController(parent),
        path_(ProtocolSocketPath(QString::fromStdString(socket_path))),
        timings_(timings) {
    reconnect_timer_.setInterval(timings_.reconnect_interval_ms);
    connect(&reconnect_timer_, &QTimer::timeout, this, [this] { TryConnect(); });
    busy_timer_.setInterval(kBusyConnectRetry);
    connect(&busy_timer_, &QTimer::timeout, this, [this] { ContinueConnect(); });
    TakeDevicesPresentAtStart();
    if (socket_ == nullptr) reconnect_timer_.start();
  }

  ~VirtualDeviceController() override {
    // Devices may outlive the controller: they must see themselves gone, not a dangling link.
    for (auto& [id, device] : devices_) device->MarkGone();
    client_.reset();
  }

  // One request and its reply over the controller's connection, synchronously. Nothing is
  // emitted meanwhile: events that come in are queued for the event loop. Returns the reply when
  // it came in time, was well formed and said ok.
  std::optional<ProtocolClient::Reply> Exchange(const ProtocolClient::Request& request) {
    const std::shared_ptr<ProtocolClient> client = client_;
    if (client == nullptr || !connected_) return std::nullopt;
    return client->Exchange(request, std::chrono::milliseconds(timings_.reply_timeout_ms));
  }

  // A set_feature and its get_feature over the controller's connection (see
  // ProtocolClient::ExchangeSetThenGet), as Exchange takes one request.
  ProtocolClient::PairReplies ExchangeSetThenGet(const ProtocolClient::Request& set,
                                                 const ProtocolClient::Request& get) {
    const std::shared_ptr<ProtocolClient> client = client_;
    if (client == nullptr || !connected_) return {};
    return client->ExchangeSetThenGet(set, get,
                                      std::chrono::milliseconds(timings_.reply_timeout_ms));
  }

 private:
  struct Event {
    bool arrival;
    HidDevicePtr device;
  };

  // The devices already there when the program starts must be reported as arrivals once the
  // event loop runs and before any timer of the window ticks, as real devices are: so the
  // announcements up to "ready" are read here, synchronously, and queued.
  void TakeDevicesPresentAtStart() {
    const ProtocolClient::Deadline deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timings_.ready_wait_ms);
    TryConnect();
    // A busy server is asked again until the time for "ready" is up.
    while (socket_ != nullptr && !connected_) {
      if (MillisecondsLeft(deadline) == 0) {
        LoseConnection();
        break;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          kBusyConnectRetry, deadline - std::chrono::steady_clock::now()));
      ContinueConnect();
    }
    const std::shared_ptr<ProtocolClient> client = client_;
    if (client != nullptr) client->ReadUntil(deadline, [&client] { return client->ReadySeen(); });
  }

  void TryConnect() {
    if (socket_ != nullptr) return;
    // The devices of this connection, and the connections other threads make to exchange with
    // them, belong to it.
    origin_ =
        std::make_shared<ServerOrigin>(path_, timings_.ready_wait_ms, timings_.reply_timeout_ms);
    auto socket = std::make_unique<ControllerSocket>();
    socket_ = socket.get();
    // Sequence numbers count on over the connections of one program.
    client_ = std::make_shared<ProtocolClient>(std::move(socket),
                                               static_cast<ProtocolClient::Listener&>(*this),
                                               client_ != nullptr ? client_->LastSeq() : 0);
    attempt_began_ = std::chrono::steady_clock::now();
    ContinueConnect();
  }

  // One try of the current connection attempt: connected, or failed (a missing or refused socket:
  // the attempt ends, and with it socket_), or busy (tried again shortly).
  void ContinueConnect() {
    if (socket_ == nullptr || connected_) return;
    switch (socket_->Connect(path_)) {
      case LocalConnect::kConnected:
        busy_timer_.stop();
        connected_ = true;
        told_unreachable_ = false;
        reconnect_timer_.stop();
        socket_->WatchReadable(this, [this] {
          const std::shared_ptr<ProtocolClient> client = client_;
          if (client != nullptr) client->ReadAvailable();
        });
        return;
      case LocalConnect::kBusy:
        if (std::chrono::steady_clock::now() - attempt_began_ < kBusyConnectLimit) {
          if (!busy_timer_.isActive()) busy_timer_.start();
          return;
        }
        break;
      case LocalConnect::kFailed:
        break;
    }
    LoseConnection();
  }

  // Ends the current connection or connection attempt (see OnEnded).
  void LoseConnection() {
    const std::shared_ptr<ProtocolClient> client = client_;
    if (client != nullptr) client->End();
  }

  // The current connection or connection attempt has ended: every device reported over it is
  // removed, and the next attempt is a reconnect period away.
  void OnEnded() override {
    const bool was_connected = connected_;
    socket_ = nullptr;
    connected_ = false;
    busy_timer_.stop();
    for (auto& [id, device] : devices_) {
      device->MarkGone();
      Post({false, device});
    }
    devices_.clear();
    if (!reconnect_timer_.isActive()) reconnect_timer_.start();
    if (!was_connected) TellUnreachable();
  }

  // Without a server the program only shows that no device is attached. One line on standard
  // error says why, once each time the server is found missing (at start, or after a connection
  // was lost); standard output is the program's log and stays as it is.
  void TellUnreachable() {
    if (told_unreachable_) return;
    told_unreachable_ = true;
    const QByteArray program = QCoreApplication::applicationName().toLocal8Bit();
    char retries[64] = "";
    if (timings_.tell_retries) {
      std::snprintf(retries, sizeof retries, "; trying again every %g s until one does",
                    timings_.reconnect_interval_ms / 1000.0);
    }
    std::fprintf(stderr, "%s%sno virtual device server answers on %s (KV318_VIRTUAL_DEVICE)%s\n",
                 program.constData(), program.isEmpty() ? "" : ": ",
                 EscapedForLog(path_).toLocal8Bit().constData(), retries);
    std::fflush(stderr);
  }

  void OnReady(const QString& server) override {
    if (origin_ != nullptr) origin_->SetInstance(server);
  }

  void OnArrival(qint64 id, const ProtocolClient::Names& names) override {
    auto device =
        std::make_shared<VirtualDevice>(this, origin_, id, names.vendor, names.product, names.port);
    devices_.emplace(id, device);
    Post({true, device});
  }

  void OnRemoval(qint64 id) override {
    const auto found = devices_.find(id);
    if (found == devices_.end()) return;
    // Out of the map before it is posted: a post may drop the connection, which empties it.
    const std::shared_ptr<VirtualDevice> device = std::move(found->second);
    devices_.erase(found);
    device->MarkGone();
    Post({false, device});
  }

  void Post(Event event) {
    events_.push_back(std::move(event));
    // Removals of a lost connection are always queued: each arrival gets its removal.
    if (client_ != nullptr && !client_->Ended() && events_.size() > kMaxUndeliveredEvents) {
      LoseConnection();
      return;
    }
    if (delivery_scheduled_) return;
    delivery_scheduled_ = true;
    QMetaObject::invokeMethod(
        this, [this] { Deliver(); }, Qt::QueuedConnection);
  }

  // Runs from the event loop. A handler may exchange with a device (and so queue new events) or
  // wait with the events flowing (and so run a nested delivery); either way each event is
  // taken off the queue before it is emitted, so it is delivered exactly once, in order.
  void Deliver() {
    delivery_scheduled_ = false;
    QPointer<VirtualDeviceController> alive(this);
    while (alive && !events_.empty()) {
      Event event = std::move(events_.front());
      events_.pop_front();
      if (event.arrival) {
        emit Arrival(event.device);
      } else {
        emit Removal(event.device);
      }
    }
  }

  QString path_;
  VirtualDeviceTimings timings_;
  QTimer reconnect_timer_;
  QTimer busy_timer_;  // tries a busy server again
  // Of the current connection or attempt, until it ends; owned by its client.
  ControllerSocket* socket_ = nullptr;
  std::chrono::steady_clock::time_point attempt_began_;
  // Of the current connection, or of the last one until the next attempt. Shared, so that a call
  // into it keeps it while the connection ends inside that call.
  std::shared_ptr<ProtocolClient> client_;
  std::shared_ptr<ServerOrigin> origin_;  // of the current connection
  bool connected_ = false;
  bool told_unreachable_ = false;
  std::map<qint64, std::shared_ptr<VirtualDevice>> devices_;
  std::deque<Event> events_;
  bool delivery_scheduled_ = false;
};

VirtualDevice::VirtualDevice(VirtualDeviceController* controller,
                             std::shared_ptr<const ServerOrigin> origin, qint64 id,
                             std::string vendor, std::string product, std::string port)
    : controller_(controller),
      home_(controller->thread()),
      origin_(std::move(origin)),
      id_(id),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      path_("virtual:" + std::to_string(id)),
      port_(std::move(port)) {}

bool VirtualDevice::OpenFile() {
  if (open_) return true;
  if (gone_) return false;
  if (!OnControllerThread()) {
    open_ = ThisThreadsConnection().Open(Named());
  } else {
    open_ =
        controller_ != nullptr && controller_->Exchange({"open", id_, std::nullopt}).has_value();
  }
  return open_;
}

bool VirtualDevice::CloseFile() {
  if (!open_) return true;
  open_ = false;
  // Closing the handle of a device that has gone succeeds on the platform too.
  if (gone_) return true;
  if (!OnControllerThread()) return ThisThreadsConnection().Close(id_);
  if (controller_ == nullptr) return true;
  return controller_->Exchange({"close", id_, std::nullopt}).has_value();
}

bool VirtualDevice::SetFeature(const Report& report) {
  if (!OpenFile()) return false;
  const ProtocolClient::Request request{"set_feature", id_, report};
  if (!OnControllerThread()) {
    return !gone_ && ThisThreadsConnection().Request(Named(), request).has_value();
  }
  return controller_ != nullptr && controller_->Exchange(request).has_value();
}

bool VirtualDevice::GetFeature(Report& report) {
  if (!OpenFile()) return false;
  const ProtocolClient::Request request{"get_feature", id_, std::nullopt};
  std::optional<ProtocolClient::Reply> reply;
  if (!OnControllerThread()) {
    if (!gone_) reply = ThisThreadsConnection().Request(Named(), request);
  } else if (controller_ != nullptr) {
    reply = controller_->Exchange(request);
  }
  if (!reply || !reply->data) return false;  // ok without the 9 bytes is no transfer
  report = *reply->data;
  return true;
}

HidDevice::SetGetResult VirtualDevice::SetThenGetFeature(const Report& out, Report& in) {
  if (!OpenFile()) return {};
  const ProtocolClient::Request set{"set_feature", id_, out};
  const ProtocolClient::Request get{"get_feature", id_, std::nullopt};
  ProtocolClient::PairReplies replies;
  if (!OnControllerThread()) {
    if (!gone_) replies = ThisThreadsConnection().RequestSetThenGet(Named(), set, get);
  } else if (controller_ != nullptr) {
    replies = controller_->ExchangeSetThenGet(set, get);
  }
  if (!replies.set) return {};
  if (!replies.get || !replies.get->data) return {true, false};  // ok without the 9 bytes is none
  in = *replies.get->data;
  return {true, true};
}

std::optional<ProtocolClient::Reply> VirtualDevice::Send(const ProtocolClient::Request& request) {
  if (gone_) return std::nullopt;
  if (!OnControllerThread()) return ThisThreadsConnection().Request(Named(), request);
  if (controller_ == nullptr) return std::nullopt;
  return controller_->Exchange(request);
}

HidDevice::LockState VirtualDevice::TryLock() {
  std::lock_guard guard(lock_mutex_);
  if (lock_count_ > 0) {
    ++lock_count_;
    return LockState::kTaken;
  }
  const std::optional<ProtocolClient::Reply> reply = Send({"lock", id_, std::nullopt});
  if (!reply || !reply->held) return LockState::kUnavailable;
  if (!*reply->held) return LockState::kHeldElsewhere;
  lock_count_ = 1;
  return LockState::kTaken;
}

void VirtualDevice::Unlock() {
  std::lock_guard guard(lock_mutex_);
  if (lock_count_ == 0 || --lock_count_ > 0) return;
  // A device that has gone took its lock with it; so does a connection that ended.
  (void)Send({"unlock", id_, std::nullopt});
}

}  // namespace

std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(const std::string& socket_path,
                                                                   QObject* parent) {
  return CreateVirtualDeviceController(socket_path, VirtualDeviceTimings{}, parent);
}

std::unique_ptr<HidDeviceController> CreateVirtualDeviceController(
    const std::string& socket_path, const VirtualDeviceTimings& timings, QObject* parent) {
  return std::make_unique<VirtualDeviceController>(socket_path, timings, parent);
}

}  // namespace kv318
