#include "link/virtual/protocol_client.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <utility>

#include "link/device_name.h"
#include "link/report.h"
#include "link/virtual/virtual_protocol.h"

namespace kv318 {

namespace {

bool IsDeviceName(const QJsonValue& value) {
  return value.isString() && IsPresentableDeviceName(value.toString());
}

}  // namespace

ProtocolClient::ProtocolClient(std::unique_ptr<Socket> socket, Listener& listener, qint64 last_seq)
    : socket_(std::move(socket)), listener_(listener), last_seq_(last_seq) {}

ProtocolClient::~ProtocolClient() {
  if (!ended_) socket_->Close();
}

const ProtocolClient::Names* ProtocolClient::Present(qint64 id) const {
  const auto found = present_.find(id);
  return found == present_.end() ? nullptr : &found->second;
}

std::optional<QJsonObject> ProtocolClient::Exchange(QJsonObject request,
                                                    std::chrono::milliseconds timeout) {
  if (ended_ || waiting_) return std::nullopt;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  const qint64 seq = ++last_seq_;
  request.insert("seq", seq);
  if (!socket_->Send(ProtocolLine(request), deadline)) {
    End();
    return std::nullopt;
  }
  waiting_ = true;
  waiting_seq_ = seq;
  waiting_failed_ = false;
  reply_.reset();
  // Lines that came before this request were handled when they came.
  ReadUntil(deadline, [this] { return reply_.has_value() || waiting_failed_; });
  waiting_ = false;
  std::optional<QJsonObject> reply = std::move(reply_);
  reply_.reset();
  // A server that has let a request go unanswered cannot be trusted with the next one: every
  // further call would wait as long again. The connection goes, and its devices with it.
  if (!reply && !waiting_failed_) End();
  if (waiting_failed_ || !reply || !(*reply)["ok"].toBool()) return std::nullopt;
  return reply;
}

void ProtocolClient::ReadUntil(Deadline deadline, const std::function<bool()>& done) {
  const bool outer_reading = reading_;
  reading_ = true;
  while (!ended_ && !done()) {
    QByteArray chunk;
    const Socket::Received got = socket_->Receive(chunk, deadline);
    if (got == Socket::Received::kClosed) {
      End();
    } else if (got == Socket::Received::kNothing) {
      break;  // the time is up
    } else {
      Take(chunk);
    }
  }
  reading_ = outer_reading;
}

void ProtocolClient::ReadAvailable() {
  if (reading_) return;
  ReadUntil(std::chrono::steady_clock::now(), [] { return false; });
}

void ProtocolClient::End() {
  if (ended_) return;
  ended_ = true;
  socket_->Close();
  if (waiting_) waiting_failed_ = true;
  listener_.OnEnded();
}

void ProtocolClient::Take(QByteArrayView chunk) {
  buffer_.append(chunk);
  qsizetype start = 0;
  for (qsizetype end; !ended_ && (end = buffer_.indexOf('\n', start)) >= 0; start = end + 1) {
    if (end - start > kMaxProtocolLineBytes) {
      End();
      break;
    }
    // A copy: the listener may end the connection while the line is handled.
    HandleLine(buffer_.mid(start, end - start));
  }
  if (ended_) {
    buffer_.clear();
    return;
  }
  buffer_.remove(0, start);
  if (buffer_.size() > kMaxProtocolLineBytes) End();
}

void ProtocolClient::HandleLine(QByteArrayView line) {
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

void ProtocolClient::Malformed() {
  if (waiting_) waiting_failed_ = true;
}

bool ProtocolClient::HandleEvent(const QJsonObject& message) {
  const QJsonValue kind = message["event"];
  if (!kind.isString()) return false;
  const QString name = kind.toString();
  if (name == "ready") {
    ready_ = true;
    listener_.OnReady(message["server"].toString());
    return true;
  }
  if (name == "arrival") {
    const std::optional<qint64> id = JsonInteger(message["device"]);
    const QJsonValue vendor = message["vendor"];
    const QJsonValue product = message["product"];
    // The port is optional; one that is given keeps to the rule of the names, since it goes into
    // the programs' lines too.
    const QJsonValue port = message["port"];
    if (!id || !IsDeviceName(vendor) || !IsDeviceName(product)) return false;
    if (!port.isUndefined() && !IsDeviceName(port)) return false;
    if (present_.count(*id) != 0) return true;  // announced once already: one arrival only
    if (present_.size() >= kMaxDevicesPerConnection) {
      End();
      return true;
    }
    const auto added = present_.emplace(
        *id, Names{vendor.toString().toStdString(), product.toString().toStdString(),
                   port.toString().toStdString()});
    listener_.OnArrival(*id, added.first->second);
    return true;
  }
  if (name == "removal") {
    const std::optional<qint64> id = JsonInteger(message["device"]);
    if (!id) return false;
    if (present_.erase(*id) == 0) return true;  // never announced, or removed already
    listener_.OnRemoval(*id);
    return true;
  }
  return true;  // events of later protocol versions are none of our business
}

bool ProtocolClient::HandleReply(const QJsonObject& message) {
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

}  // namespace kv318
