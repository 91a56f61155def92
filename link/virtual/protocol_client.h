#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/report.h"

namespace kv318 {

// Milliseconds left until `deadline`, for the waits of sockets: 0 once it has passed.
inline int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return int(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// The client's side of one connection to a virtual-device server (docs/virtual-device.md): the
// lines split and checked, the events taken apart, and the requests sent one at a time and
// matched with their replies. The controller's connection and the further connections of other
// threads are each one of these, so both keep the same rules:
//  - a reply that has not come by the request's deadline fails it and ends the connection (a
//    server that leaves one request unanswered is not asked again: a bus of silent devices costs
//    one wait, not one per device and call);
//  - a line that is no valid message fails the request waiting for its reply, if any;
//  - a line end missing for 64 KiB, the server closing the connection, or more devices present
//    than a bus holds ends the connection;
//  - a late reply, or one to a request not awaited, is dropped; a device announced twice arrives
//    once; a removal of a device not present, and events of later protocol versions, are ignored.
// Used by one thread at a time; nothing of it waits on an event loop.
class ProtocolClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // The socket under the client.
  class Socket {
   public:
    virtual ~Socket() = default;
    // Sends all of `bytes`, by `deadline` at the latest; false when they could not all go.
    [[nodiscard]] virtual bool Send(const QByteArray& bytes, Deadline deadline) = 0;
    enum class Received { kBytes, kNothing, kClosed };
    // Appends what can be read to `into`, waiting for it until `deadline`: kBytes when some came
    // (a bounded piece, so that a flood is taken in line by line), kNothing when the time is up,
    // kClosed when the connection has ended.
    [[nodiscard]] virtual Received Receive(QByteArray& into, Deadline deadline) = 0;
    // Ends the connection; the client sends and receives nothing on it afterwards. May come from
    // inside a Receive (a socket whose signals reach the owner while it waits), which then
    // returns kClosed.
    virtual void Close() = 0;
  };

  // A request about a device; the client adds its sequence number.
  struct Request {
    const char* op = "";  // "open", "close", "set_feature", "get_feature", "lock", "unlock"
    qint64 device = 0;
    std::optional<Report> data;  // what a set_feature sends
  };
  // What a reply that said ok carries besides.
  struct Reply {
    std::optional<Report> data;  // a get_feature's 9 bytes
    std::optional<bool> held;    // a lock's answer, when the server gave a boolean
  };

  // The server's names for a device, as its arrival gave them, and the port it is plugged into
  // (empty when the arrival names none: servers of before ports).
  struct Names {
    std::string vendor;
    std::string product;
    std::string port;
  };

  // What the owner of the connection learns from it. Each is called on the client's thread from
  // inside a read, and may end the connection (End), but must not destroy the client.
  class Listener {
   public:
    // The server's "ready", with the instance it names (empty when none).
    virtual void OnReady(const QString& server) = 0;
    // A device not present on this connection arrived.
    virtual void OnArrival(qint64 id, const Names& names) = 0;
    // A device present on this connection left.
    virtual void OnRemoval(qint64 id) = 0;
    // The connection ended, for whatever reason; called once.
    virtual void OnEnded() = 0;

   protected:
    ~Listener() = default;
  };

  // The sequence numbers of its requests count on from `last_seq`: a client that follows another
  // over a new connection passes the last one's LastSeq(), so that a reply the server still owed
  // on the old connection can never pass for one on the new.
  ProtocolClient(std::unique_ptr<Socket> socket, Listener& listener, qint64 last_seq = 0);
  // Closes the socket without telling the listener.
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  bool Ended() const { return ended_; }
  bool ReadySeen() const { return ready_; }
  // The server's "ready" said that it carries out a get_feature naming a set_feature in "after"
  // only when that set_feature went (docs/virtual-device.md): the two may then be sent together.
  bool ConditionalGet() const { return conditional_get_; }
  qint64 LastSeq() const { return last_seq_; }
  // A device present on this connection, with its names; none when it is not.
  const Names* Present(qint64 id) const;

  // One request and its reply: a sequence number is added, the request sent, and lines are read
  // and handled until its reply comes, by `timeout`. The reply when it came in time, was well
  // formed and said ok; none otherwise, and none at once when the connection has ended or another
  // request of this client is still waiting.
  [[nodiscard]] std::optional<Reply> Exchange(const Request& request,
                                              std::chrono::milliseconds timeout);
  // A set_feature and the get_feature that reads the answer to it, sent together in one write
  // with the get naming the set in "after", and their two replies read; one deadline for both.
  // A server without ConditionalGet() is sent them one after the other, the get only when the set
  // went, each with `timeout`. The replies as Exchange gives them; the second is none whenever the
  // first is.
  struct PairReplies {
    std::optional<Reply> set;
    std::optional<Reply> get;
  };
  [[nodiscard]] PairReplies ExchangeSetThenGet(const Request& set, const Request& get,
                                               std::chrono::milliseconds timeout);

  // Reads and handles lines until `done` holds, `deadline` passes or the connection ends.
  void ReadUntil(Deadline deadline, const std::function<bool()>& done);
  // Handles what can be read without waiting. Inside another read of this client it does
  // nothing: that read takes the bytes in.
  void ReadAvailable();

  // Ends the connection: the socket is closed, a request waiting for its reply fails, and the
  // listener is told. Once only; later calls do nothing.
  void End();

 private:
  // A reply as the server said it.
  struct Answer {
    bool ok = false;
    Reply reply;
  };

  void Take(QByteArrayView chunk);
  void HandleLine(QByteArrayView line);
  // A reply written as the servers write them, without a JSON document: false when the line is
  // of another form, and is then read in full.
  [[nodiscard]] bool HandleFlatReply(QByteArrayView line);
  [[nodiscard]] bool HandleEvent(const QJsonObject& message);
  [[nodiscard]] bool HandleReply(const QJsonObject& message);
  // A well-formed reply to request `seq`.
  void Answered(qint64 seq, const Answer& answer);
  void Malformed();
  // Sends the requests in one write, each with the next sequence number, a get after a set
  // naming it in "after" when `get_after_set`, and reads until every reply has come, one has
  // failed, the deadline passes or the connection ends. The replies in the requests' order,
  // none for those that did not come, were malformed or said not ok.
  std::vector<std::optional<Reply>> ExchangeAll(std::initializer_list<const Request*> requests,
                                                std::chrono::milliseconds timeout,
                                                bool get_after_set);

  std::unique_ptr<Socket> socket_;
  Listener& listener_;
  bool ended_ = false;
  bool reading_ = false;
  QByteArray buffer_;
  bool ready_ = false;
  std::map<qint64, Names> present_;

  bool conditional_get_ = false;

  qint64 last_seq_ = 0;
  // The requests awaiting their replies: sequence numbers waiting_first_ and on, one reply slot
  // each.
  bool waiting_ = false;
  qint64 waiting_first_ = 0;
  bool waiting_failed_ = false;
  std::vector<std::optional<Answer>> replies_;
  std::size_t replies_in_ = 0;
};

}  // namespace kv318
