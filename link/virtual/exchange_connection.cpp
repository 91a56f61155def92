#include "link/virtual/exchange_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QJsonDocument>
#include <QJsonValue>
#include <algorithm>
#include <atomic>
#include <cerrno>

#include "link/device_name.h"
#include "link/report.h"
#include "link/virtual/virtual_protocol.h"

namespace kv318 {

namespace {

std::atomic<std::uint64_t> g_last_origin{0};

// Milliseconds left until `deadline`, for poll: 0 once it has passed.
int MsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

ServerOrigin::ServerOrigin(QString socket_path, int ready_wait, int reply_timeout)
    : path(std::move(socket_path)),
      ready_wait_ms(ready_wait),
      reply_timeout_ms(reply_timeout),
      number(++g_last_origin) {}

void ServerOrigin::SetInstance(const QString& instance) {
  std::lock_guard lock(mutex_);
  instance_ = instance;
}

QString ServerOrigin::Instance() const {
  std::lock_guard lock(mutex_);
  return instance_;
}

ExchangeConnection::ExchangeConnection(std::shared_ptr<const ServerOrigin> origin)
    : origin_(std::move(origin)) {
  Connect();
}

ExchangeConnection::~ExchangeConnection() { Break(); }

void ExchangeConnection::Connect() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(origin_->ready_wait_ms);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(origin_->path);
  if (native.isEmpty() || std::size_t(native.size()) >= sizeof address.sun_path) return;
  std::copy(native.begin(), native.end(), address.sun_path);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A server whose backlog is full takes the connection a little later.
    pollfd writable{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    if ((errno != EAGAIN && errno != EINPROGRESS) || ::poll(&writable, 1, MsLeft(deadline)) != 1 ||
        ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      Break();
      return;
    }
  }
  // What the server has on the bus, up to "ready".
  ReadUntil(deadline, [this] { return ready_; });
  if (!ready_) Break();
}

bool ExchangeConnection::SameServer(const Device& device) {
  const QString instance = origin_->Instance();
  if (!instance.isEmpty()) return instance == instance_;
  // A server that names no instance: the device must have arrived here as it did there. Its
  // arrival may still be on its way to this connection.
  const auto seen = [&] {
    const auto found = present_.find(device.id);
    return found != present_.end() && found->second.first == device.vendor &&
           found->second.second == device.product;
  };
  ReadUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(origin_->reply_timeout_ms),
            seen);
  return seen();
}

bool ExchangeConnection::Open(const Device& device) {
  if (fd_ < 0) return false;
  if (opened_.count(device.id) != 0) return true;
  if (!SameServer(device)) return false;
  if (!Exchange({{"op", "open"}, {"device", device.id}})) return false;
  opened_.insert(device.id);
  return true;
}

std::optional<QJsonObject> ExchangeConnection::Request(const Device& device, QJsonObject request) {
  if (!Open(device)) return std::nullopt;
  request.insert("device", device.id);
  return Exchange(std::move(request));
}

bool ExchangeConnection::Close(qint64 id) {
  if (opened_.erase(id) == 0) return true;
  return Exchange({{"op", "close"}, {"device", id}}).has_value();
}

std::optional<QJsonObject> ExchangeConnection::Exchange(QJsonObject request) {
  if (fd_ < 0) return std::nullopt;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(origin_->reply_timeout_ms);
  const qint64 seq = ++last_seq_;
  request.insert("seq", seq);
  if (!WriteAll(ProtocolLine(request), deadline)) {
    Break();
    return std::nullopt;
  }
  waiting_ = true;
  waiting_seq_ = seq;
  waiting_failed_ = false;
  reply_.reset();
  ReadUntil(deadline, [this] { return reply_.has_value() || waiting_failed_; });
  waiting_ = false;
  std::optional<QJsonObject> reply = std::move(reply_);
  reply_.reset();
  // As on the controller's connection: a server that let a request go unanswered is not asked
  // again.
  if (!reply && !waiting_failed_) Break();
  if (waiting_failed_ || !reply || !(*reply)["ok"].toBool()) return std::nullopt;
  return reply;
}

bool ExchangeConnection::WriteAll(const QByteArray& bytes, Deadline deadline) {
  for (qsizetype done = 0; done < bytes.size();) {
    const ssize_t wrote =
        ::send(fd_, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
    if (wrote > 0) {
      done += wrote;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) return false;
    pollfd writable{fd_, POLLOUT, 0};
    if (::poll(&writable, 1, MsLeft(deadline)) != 1) return false;
  }
  return true;
}

template <typename Done>
void ExchangeConnection::ReadUntil(Deadline deadline, Done done) {
  while (fd_ >= 0 && !done()) {
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, MsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return;  // the time is up
    char chunk[16 * 1024];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      Break();  // the server closed the connection
      return;
    }
    buffer_.append(chunk, got);
    qsizetype start = 0;
    for (qsizetype end; fd_ >= 0 && (end = buffer_.indexOf('\n', start)) >= 0; start = end + 1) {
      if (end - start > kMaxProtocolLineBytes) {
        Break();
        return;
      }
      HandleLine(buffer_.mid(start, end - start));
    }
    if (fd_ < 0) return;
    buffer_.remove(0, start);
    if (buffer_.size() > kMaxProtocolLineBytes) {
      Break();
      return;
    }
  }
}

void ExchangeConnection::HandleLine(const QByteArray& text) {
  QByteArray line = text;
  if (line.endsWith('\r')) line.chop(1);
  if (line.trimmed().isEmpty()) return;
  QJsonParseError error{};
  const QJsonDocument document = QJsonDocument::fromJson(line, &error);
  if (error.error != QJsonParseError::NoError || !document.isObject()) {
    if (waiting_) waiting_failed_ = true;
    return;
  }
  const QJsonObject message = document.object();
  if (message.contains("reply")) {
    const std::optional<qint64> seq = JsonInteger(message["reply"]);
    bool good = seq.has_value() && message["ok"].isBool();
    if (good && message.contains("data")) {
      const QJsonValue data = message["data"];
      good = data.isString() && ReportFromHex(data.toString().toStdString()).has_value();
    }
    if (!good) {
      if (waiting_) waiting_failed_ = true;
    } else if (waiting_ && *seq == waiting_seq_ && !reply_) {
      reply_ = message;
    }
    return;
  }
  const QString event = message["event"].toString();
  const std::optional<qint64> id = JsonInteger(message["device"]);
  if (event == "ready") {
    ready_ = true;
    instance_ = message["server"].toString();
  } else if (event == "arrival" && id) {
    const QJsonValue vendor = message["vendor"];
    const QJsonValue product = message["product"];
    if (!vendor.isString() || !IsPresentableDeviceName(vendor.toString()) || !product.isString() ||
        !IsPresentableDeviceName(product.toString())) {
      return;
    }
    if (present_.count(*id) == 0 && present_.size() >= kMaxDevicesPerConnection) {
      Break();
      return;
    }
    present_.emplace(
        *id, std::make_pair(vendor.toString().toStdString(), product.toString().toStdString()));
  } else if (event == "removal" && id) {
    present_.erase(*id);
    opened_.erase(*id);
  }
}

void ExchangeConnection::Break() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
  if (waiting_) waiting_failed_ = true;
}

ExchangeConnection& ThreadConnection(const std::shared_ptr<const ServerOrigin>& origin) {
  // Closed when the thread ends.
  thread_local std::map<std::uint64_t, std::unique_ptr<ExchangeConnection>> connections;
  std::unique_ptr<ExchangeConnection>& connection = connections[origin->number];
  if (!connection) connection = std::make_unique<ExchangeConnection>(origin);
  return *connection;
}

}  // namespace kv318
