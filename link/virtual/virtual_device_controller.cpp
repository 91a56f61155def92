#include "link/virtual/virtual_device_controller.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>

#include "link/device_name.h"
#include "link/virtual/exchange_connection.h"
#include "link/virtual/virtual_protocol.h"

namespace kv318 {

namespace {

// Read in pieces, so that one readyRead cannot make us take in more than a line's worth at once.
constexpr qint64 kReadChunk = 16 * 1024;

// Arrivals and removals that came in and were not yet handed to the program. A whole bus leaving
// and coming back is twice the devices it holds; a server that announces faster than the program
// takes its announcements in, far beyond that, sends a stream without end, and would grow the
// program without bound: its connection is dropped.
constexpr std::size_t kMaxUndeliveredEvents = 4 * kMaxDevicesPerConnection;

bool IsDeviceName(const QJsonValue& value) {
  return value.isString() && IsPresentableDeviceName(value.toString());
}

class VirtualDeviceController;

// A device of the server. On the controller's thread its exchanges go over the controller's
// connection; on any other thread over that thread's own connection to the same server, so that
// the units of several threads are served side by side (link/virtual/exchange_connection.h).
class VirtualDevice final : public HidDevice {
 public:
  VirtualDevice(VirtualDeviceController* controller, std::shared_ptr<const ServerOrigin> origin,
                qint64 id, std::string vendor, std::string product);

  std::string VendorName() const override { return vendor_; }
  std::string ProductName() const override { return product_; }
  std::string Path() const override { return path_; }
  bool IsOpen() const override { return open_; }
  bool CallableFromAnyThread() const override { return true; }

  bool OpenFile() override;
  bool CloseFile() override;
  bool SetFeature(const Report& report) override;
  bool GetFeature(Report& report) override;
  // The server gives no reason for a failed transfer; a device it has removed is known.
  int LastErrno() const override { return gone_ ? ENODEV : 0; }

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
  std::atomic<bool> open_ = false;
  std::atomic<bool> gone_ = false;
};

class VirtualDeviceController final : public HidDeviceController {
 public:
  VirtualDeviceController(const std::string& socket_path, const VirtualDeviceTimings& timings,
                          QObject* parent)
      : HidDeviceController(parent),
        path_(ProtocolSocketPath(QString::fromStdString(socket_path))),
        timings_(timings) {
    reconnect_timer_.setInterval(timings_.reconnect_interval_ms);
    connect(&reconnect_timer_, &QTimer::timeout, this, [this] { TryConnect(); });
    TakeDevicesPresentAtStart();
    if (socket_ == nullptr) reconnect_timer_.start();
  }

  ~VirtualDeviceController() override {
    // Devices may outlive the controller: they must see themselves gone, not a dangling link.
    for (auto& [id, device] : devices_) device->MarkGone();
    if (socket_ != nullptr) {
      socket_->disconnect(this);
      socket_->abort();
    }
  }

  // One request and its reply, synchronously. Nothing is emitted meanwhile: events that come in
  // are queued for the event loop. Returns the reply when it came in time, was well formed and
  // said ok.
  std::optional<QJsonObject> Exchange(QJsonObject request) {
    if (socket_ == nullptr || !connected_ || waiting_) return std::nullopt;
    const qint64 seq = ++last_seq_;
    request.insert("seq", seq);
    const QByteArray line = ProtocolLine(request);
    if (socket_->write(line) != line.size()) {
      LoseConnection();
      return std::nullopt;
    }
    socket_->flush();

    waiting_ = true;
    waiting_seq_ = seq;
    waiting_failed_ = false;
    reply_.reset();
    // Lines that arrived earlier than this wait are already in the buffer and were handled.
    ReadUntil(QDeadlineTimer(timings_.reply_timeout_ms),
              [this] { return reply_.has_value() || waiting_failed_; });
    waiting_ = false;
    std::optional<QJsonObject> reply = std::move(reply_);
    reply_.reset();
    // A server that has let a request go unanswered cannot be trusted with the next one: every
    // further call would wait as long again (a bus of silent devices would hold a program for
    // minutes). The connection is dropped, and its devices with it; the next is a reconnect away.
    if (!reply && !waiting_failed_) LoseConnection();
    if (waiting_failed_ || !reply || !(*reply)["ok"].toBool()) return std::nullopt;
    return reply;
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
    const QDeadlineTimer deadline(timings_.ready_wait_ms);
    TryConnect();
    if (socket_ != nullptr && !connected_) {
      socket_->waitForConnected(static_cast<int>(deadline.remainingTime()));
      if (socket_ != nullptr && !connected_) LoseConnection();
    }
    ReadUntil(deadline, [this] { return ready_seen_; });
  }

  // Reads and handles what comes in until `done` holds, the deadline passes or the connection is
  // lost.
  template <typename Done>
  void ReadUntil(const QDeadlineTimer& deadline, Done done) {
    while (socket_ != nullptr && !done() && !deadline.hasExpired()) {
      const bool more = socket_->waitForReadyRead(static_cast<int>(deadline.remainingTime()));
      if (socket_ == nullptr) break;  // dropped from inside the wait
      ReadAvailable();
      if (!more && socket_ != nullptr && socket_->state() != QLocalSocket::ConnectedState) {
        LoseConnection();
      }
    }
  }

  void TryConnect() {
    if (socket_ != nullptr) return;
    // The devices of this connection, and the connections other threads make to exchange with
    // them, belong to it.
    origin_ =
        std::make_shared<ServerOrigin>(path_, timings_.ready_wait_ms, timings_.reply_timeout_ms);
    socket_ = new QLocalSocket(this);
    QLocalSocket* socket = socket_;
    connect(socket, &QLocalSocket::connected, this, [this] {
      connected_ = true;
      told_unreachable_ = false;
      reconnect_timer_.stop();
    });
    connect(socket, &QLocalSocket::readyRead, this, [this] { ReadAvailable(); });
    connect(socket, &QLocalSocket::disconnected, this, [this] { LoseConnection(); });
    connect(socket, &QLocalSocket::errorOccurred, this,
            [this](QLocalSocket::LocalSocketError error) {
              // A wait that timed out is reported as an error too, but the connection is still
              // good.
              if (error != QLocalSocket::SocketTimeoutError) LoseConnection();
            });
    socket->connectToServer(path_);
    // A missing or refused socket is reported from inside connectToServer; socket_ is gone then.
  }

  // Ends the current connection or connection attempt: every device reported over it is removed,
  // a request waiting for its reply fails, and the next attempt is a reconnect period away.
  void LoseConnection() {
    if (socket_ == nullptr) return;
    QLocalSocket* socket = socket_;
    const bool was_connected = connected_;
    socket_ = nullptr;
    connected_ = false;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    buffer_.clear();
    if (waiting_) waiting_failed_ = true;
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
    std::fprintf(stderr,
                 "%s%sno virtual device server answers on %s (KV318_VIRTUAL_DEVICE); trying "
                 "again every %g s until one does\n",
                 program.constData(), program.isEmpty() ? "" : ": ",
                 EscapedForLog(path_).toLocal8Bit().constData(),
                 timings_.reconnect_interval_ms / 1000.0);
    std::fflush(stderr);
  }

  void ReadAvailable() {
    while (socket_ != nullptr && socket_->bytesAvailable() > 0) {
      const QByteArray chunk = socket_->read(kReadChunk);
      if (chunk.isEmpty()) break;
      buffer_.append(chunk);
      qsizetype start = 0;
      for (;;) {
        const qsizetype end = buffer_.indexOf('\n', start);
        if (end < 0) break;
        if (end - start > kMaxProtocolLineBytes) {
          LoseConnection();
          return;
        }
        HandleLine(QByteArrayView(buffer_).sliced(start, end - start));
        start = end + 1;
      }
      buffer_.remove(0, start);
      if (buffer_.size() > kMaxProtocolLineBytes) {
        LoseConnection();
        return;
      }
    }
  }

  void HandleLine(QByteArrayView line) {
    if (line.endsWith('\r')) line.chop(1);
    if (line.trimmed().isEmpty()) return;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
      Malformed();
      return;
    }
    const QJsonObject message = document.object();
    if (message.contains("event")) {
      if (!HandleEvent(message)) Malformed();
    } else if (message.contains("reply")) {
      if (!HandleReply(message)) Malformed();
    } else {
      Malformed();
    }
  }

  // A line that is no valid message fails the request waiting for its reply, if any.
  void Malformed() {
    if (waiting_) waiting_failed_ = true;
  }

  bool HandleEvent(const QJsonObject& message) {
    const QJsonValue kind = message["event"];
    if (!kind.isString()) return false;
    const QString name = kind.toString();
    if (name == "ready") {
      ready_seen_ = true;
      if (origin_ != nullptr) origin_->SetInstance(message["server"].toString());
      return true;
    }
    if (name == "arrival") {
      const std::optional<qint64> id = JsonInteger(message["device"]);
      const QJsonValue vendor = message["vendor"];
      const QJsonValue product = message["product"];
      if (!id || !IsDeviceName(vendor) || !IsDeviceName(product)) return false;
      if (devices_.count(*id) != 0) return true;  // announced once already: one arrival only
      if (devices_.size() >= kMaxDevicesPerConnection) {
        LoseConnection();
        return true;
      }
      auto device = std::make_shared<VirtualDevice>(
          this, origin_, *id, vendor.toString().toStdString(), product.toString().toStdString());
      devices_.emplace(*id, device);
      Post({true, device});
      return true;
    }
    if (name == "removal") {
      const std::optional<qint64> id = JsonInteger(message["device"]);
      if (!id) return false;
      const auto found = devices_.find(*id);
      if (found == devices_.end()) return true;  // never announced, or removed already
      // Out of the map before it is posted: a post may drop the connection, which empties it.
      const std::shared_ptr<VirtualDevice> device = std::move(found->second);
      devices_.erase(found);
      device->MarkGone();
      Post({false, device});
      return true;
    }
    return true;  // events of later protocol versions are none of our business
  }

  bool HandleReply(const QJsonObject& message) {
    const std::optional<qint64> seq = JsonInteger(message["reply"]);
    if (!seq || !message["ok"].isBool()) return false;
    if (message.contains("data")) {
      const QJsonValue data = message["data"];
      if (!data.isString() || !ReportFromHex(data.toString().toStdString())) return false;
    }
    // A reply to a request that already timed out, or to none at all, is dropped.
    if (waiting_ && *seq == waiting_seq_ && !reply_) reply_ = message;
    return true;
  }

  void Post(Event event) {
    events_.push_back(std::move(event));
    // Removals of a lost connection are always queued: each arrival gets its removal.
    if (socket_ != nullptr && events_.size() > kMaxUndeliveredEvents) {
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
  QLocalSocket* socket_ = nullptr;
  std::shared_ptr<ServerOrigin> origin_;  // of the current connection
  bool connected_ = false;
  bool told_unreachable_ = false;
  bool ready_seen_ = false;
  QByteArray buffer_;
  std::map<qint64, std::shared_ptr<VirtualDevice>> devices_;
  std::deque<Event> events_;
  bool delivery_scheduled_ = false;

  qint64 last_seq_ = 0;
  bool waiting_ = false;
  qint64 waiting_seq_ = 0;
  bool waiting_failed_ = false;
  std::optional<QJsonObject> reply_;
};

VirtualDevice::VirtualDevice(VirtualDeviceController* controller,
                             std::shared_ptr<const ServerOrigin> origin, qint64 id,
                             std::string vendor, std::string product)
    : controller_(controller),
      home_(controller->thread()),
      origin_(std::move(origin)),
      id_(id),
      vendor_(std::move(vendor)),
      product_(std::move(product)),
      path_("virtual:" + std::to_string(id)) {}

bool VirtualDevice::OpenFile() {
  if (open_) return true;
  if (gone_) return false;
  if (!OnControllerThread()) {
    open_ = ThisThreadsConnection().Open(Named());
  } else {
    open_ = controller_ != nullptr &&
            controller_->Exchange({{"op", "open"}, {"device", id_}}).has_value();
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
  return controller_->Exchange({{"op", "close"}, {"device", id_}}).has_value();
}

bool VirtualDevice::SetFeature(const Report& report) {
  if (!OpenFile()) return false;
  const QJsonObject request{
      {"op", "set_feature"}, {"device", id_}, {"data", QString::fromStdString(ToHex(report))}};
  if (!OnControllerThread()) {
    return !gone_ && ThisThreadsConnection().Request(Named(), request).has_value();
  }
  return controller_ != nullptr && controller_->Exchange(request).has_value();
}

bool VirtualDevice::GetFeature(Report& report) {
  if (!OpenFile()) return false;
  const QJsonObject request{{"op", "get_feature"}, {"device", id_}};
  std::optional<QJsonObject> reply;
  if (!OnControllerThread()) {
    if (!gone_) reply = ThisThreadsConnection().Request(Named(), request);
  } else if (controller_ != nullptr) {
    reply = controller_->Exchange(request);
  }
  if (!reply) return false;
  const std::optional<Report> data = ReportFromHex((*reply)["data"].toString().toStdString());
  if (!data) return false;  // ok without the 9 bytes is no transfer
  report = *data;
  return true;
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
