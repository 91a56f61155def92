/*
 * Turns the server's byte stream into listener calls and request results. Received bytes gather in
 * buffer_ and are cut into lines; each line is tried as a flat reply first and parsed as a JSON
 * document otherwise. Events change present_ and then reach the listener, while replies fill the
 * numbered slots in replies_ that ExchangeAll set up before it began to read. Requests and idle
 * reading share the loop in ReadUntil, so a listener may be called in the middle of an exchange.
 * Once ended_ is set it stays set, and sending and reading stop.
 */
#include "link/virtual/protocol_client.h"

#include <QJsonDocument>
#include <QJsonValue>
#include <utility>

#include "link/device_name.h"
#include "link/report.h"
#include "link/virtual/flat_json.h"
#include "link/virtual/virtual_protocol.h"

namespace kv318 {

namespace {

// A missing member reads as undefined, which is no string, so it is refused like a wrong type.
bool IsDeviceName(const QJsonValue& value) {
  return value.isString() && IsPresentableDeviceName(value.toString());
}

}  // namespace

ProtocolClient::ProtocolClient(std::unique_ptr<Socket> socket, Listener& listener, qint64 last_seq)
    : socket_(std::move(socket)), listener_(listener), last_seq_(last_seq) {}

ProtocolClient::~ProtocolClient() {
  // Not End(), which would call a listener that may itself be in its destructor, as the controller
  // is when it resets its client.
  if (!ended_) socket_->Close();
}

// The pointer stays valid while other devices come and go, since map nodes do not move; this
// device's removal ends it.
const ProtocolClient::Names* ProtocolClient::Present(qint64 id) const {
  const auto found = present_.find(id);
  return found == present_.end() ? nullptr : &found->second;
}

std::optional<ProtocolClient::Reply> ProtocolClient::Exchange(const Request& request,
                                                              std::chrono::milliseconds timeout) {
  return std::move(ExchangeAll({&request}, timeout, false).front());
}

ProtocolClient::PairReplies ProtocolClient::ExchangeSetThenGet(const Request& set,
                                                               const Request& get,
                                                               std::chrono::milliseconds timeout) {
  if (!conditional_get_) {
    PairReplies replies{Exchange(set, timeout), std::nullopt};
    if (replies.set) replies.get = Exchange(get, timeout);
    return replies;
  }
  std::vector<std::optional<Reply>> replies = ExchangeAll({&set, &get}, timeout, true);
  PairReplies pair{std::move(replies[0]), std::move(replies[1])};
  // A get that was answered ok although its set was not is dropped, so its data cannot pass for
  // the answer to that set.
  if (!pair.set) pair.get.reset();
  return pair;
}

std::vector<std::optional<ProtocolClient::Reply>> ProtocolClient::ExchangeAll(
    std::initializer_list<const Request*> requests, std::chrono::milliseconds timeout,
    bool get_after_set) {
  // Sized before any early return: the callers take front() or index the slots without checking
  // the size.
  std::vector<std::optional<Reply>> replies(requests.size());
  // A listener called during an exchange may ask for another; it gets none, as there is only one
  // set of reply slots.
  if (ended_ || waiting_) return replies;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  const qint64 first = last_seq_ + 1;
  QByteArray lines;
  for (const Request* request : requests) {
    // With last_seq_ at 7, a set and its get become 8 and 9, and the get carries "after" 8.
    // Numbers are used up even when the send fails.
    const qint64 seq = ++last_seq_;
    // The members in the order of their names, as a JSON document writes them.
    FlatWriter line;
    if (get_after_set && seq != first) line.Integer("after", seq - 1);
    if (request->data) line.String("data", QByteArray::fromStdString(ToHex(*request->data)));
    lines += line.Integer("device", request->device)
                 .String("op", request->op)
                 .Integer("seq", seq)
                 .Line();
  }
  // Part of a line may have gone out, and a later request would run on from it, so the connection
  // cannot be kept.
  if (!socket_->Send(lines, deadline)) {
    End();
    return replies;
  }
  waiting_ = true;
  waiting_first_ = first;
  waiting_failed_ = false;
  replies_.assign(requests.size(), std::nullopt);
  replies_in_ = 0;
  // Lines that came before these requests were handled when they came.
  ReadUntil(deadline, [this] { return replies_in_ == replies_.size() || waiting_failed_; });
  // Cleared before the End() below, which would otherwise set waiting_failed_ and discard what did
  // arrive: when the set is answered and the get times out, the set's reply is still returned.
  waiting_ = false;
  // A server that has let a request go unanswered cannot be trusted with the next one: every
  // further call would wait as long again. The connection goes, and its devices with it.
  if (replies_in_ < replies_.size() && !waiting_failed_) End();
  // A malformed line cannot be matched to one request, so it fails them all, even those already
  // answered.
  if (!waiting_failed_) {
    for (std::size_t index = 0; index < replies_.size(); ++index) {
      if (replies_[index] && replies_[index]->ok)
        replies[index] = std::move(replies_[index]->reply);
    }
  }
  replies_.clear();
  return replies;
}

// `done` is asked before each Receive, not after each line, so the lines behind the awaited one in
// the same chunk are handled too.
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
  // Restored, not set to false: an inner read must not clear the flag for the outer one still
  // running.
  reading_ = outer_reading;
}

void ProtocolClient::ReadAvailable() {
  if (reading_) return;
  ReadUntil(std::chrono::steady_clock::now(), [] { return false; });
}

void ProtocolClient::End() {
  if (ended_) return;
  // Set before Close and OnEnded, since either may lead back into this client; a nested End then
  // returns at once.
  ended_ = true;
  socket_->Close();
  if (waiting_) waiting_failed_ = true;
  listener_.OnEnded();
}

// Handles the complete lines and keeps the rest: "ab\ncd" yields "ab", start moves to 3, and "cd"
// waits for the next chunk.
void ProtocolClient::Take(QByteArrayView chunk) {
  buffer_.append(chunk);
  qsizetype start = 0;
  for (qsizetype end; !ended_ && (end = buffer_.indexOf('\n', start)) >= 0; start = end + 1) {
    // A line of exactly the limit passes. The check after the loop applies the same limit to a
    // rest that has no line end yet.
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
  // False means only "not taken": nothing has been recorded by then, so the full parse starts
  // afresh.
  if (HandleFlatReply(line)) return;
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

// False marks the message as malformed and fails a waiting request; an event that is merely
// ignored returns true.
bool ProtocolClient::HandleEvent(const QJsonObject& message) {
  const QJsonValue kind = message["event"];
  if (!kind.isString()) return false;
  const QString name = kind.toString();
  if (name == "ready") {
    ready_ = true;
    // A missing or non-boolean member gives false, and pairs are then sent one after the other.
    conditional_get_ = message["conditional_get"].toBool();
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
    // Only an absent port is excused: a null one is defined but no string, so the arrival is
    // malformed.
    if (!port.isUndefined() && !IsDeviceName(port)) return false;
    // Comes before the limit, so a repeated announcement on a full bus does not end the
    // connection; the first names stand.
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
    // Erased before the listener hears of it, so Present() no longer finds the device, and the
    // same id may arrive again.
    if (present_.erase(*id) == 0) return true;  // never announced, or removed already
    listener_.OnRemoval(*id);
    return true;
  }
  return true;  // events of later protocol versions are none of our business
}

bool ProtocolClient::HandleFlatReply(QByteArrayView line) {
  const std::optional<FlatObject> message = FlatObject::Read(line);
  if (!message) return false;
  std::optional<qint64> seq;
  std::optional<bool> ok;
  Answer answer;
  for (std::size_t index = 0; index < message->size(); ++index) {
    const FlatObject::Member& member = (*message)[index];
    if (member.name == "reply" && member.kind == FlatObject::Kind::kInteger) {
      seq = member.integer;
    } else if (member.name == "ok" && member.kind == FlatObject::Kind::kBool) {
      ok = member.boolean;
    } else if (member.name == "held" && member.kind == FlatObject::Kind::kBool) {
      answer.reply.held = member.boolean;
    } else if (member.name == "data" && member.kind == FlatObject::Kind::kString) {
      answer.reply.data = ReportFromHex(std::string_view(member.text.data(), member.text.size()));
      if (!answer.reply.data) return false;  // the full reading finds it malformed
    } else {
      return false;  // a member of another kind or name: the full reading decides
    }
  }
  if (!seq || !ok) return false;
  answer.ok = *ok;
  Answered(*seq, answer);
  return true;
}

bool ProtocolClient::HandleReply(const QJsonObject& message) {
  const std::optional<qint64> seq = JsonInteger(message["reply"]);
  if (!seq || !message["ok"].isBool()) return false;
  Answer answer;
  answer.ok = message["ok"].toBool();
  if (message.contains("data")) {
    const QJsonValue data = message["data"];
    if (!data.isString()) return false;
    answer.reply.data = ReportFromHex(data.toString().toStdString());
    if (!answer.reply.data) return false;
  }
  // Unlike bad data, a "held" of another type does not spoil the reply; it stays empty, which
  // TryLock reports as unavailable.
  if (message["held"].isBool()) answer.reply.held = message["held"].toBool();
  Answered(*seq, answer);
  return true;
}

// With waiting_first_ 8 and two slots, 9 fills slot 1, while 7 and 10 are dropped.
void ProtocolClient::Answered(qint64 seq, const Answer& answer) {
  // A reply to a request that already timed out, or to none at all, is dropped; so is a second
  // reply to one request.
  if (!waiting_ || seq < waiting_first_ || seq - waiting_first_ >= qint64(replies_.size())) return;
  std::optional<Answer>& slot = replies_[std::size_t(seq - waiting_first_)];
  // Counting a repeat would bring replies_in_ to the full number while another slot is still
  // empty.
  if (slot) return;
  slot = answer;
  ++replies_in_;
}

}  // namespace kv318
