#pragma once

#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "link/virtual/protocol_client.h"

namespace kv318 {

// The virtual-device client's connection from which devices came: where its server listens, how
// long to wait, and which server it reached. Its devices are exchanged with from other threads
// over further connections to the same server (see ExchangeConnection).
class ServerOrigin {
 public:
  ServerOrigin(QString path, int ready_wait_ms, int reply_timeout_ms);

  const QString path;
  const int ready_wait_ms;
  const int reply_timeout_ms;
  // No other connection of this process has had it.
  const std::uint64_t number;

  // The "server" member of the connection's "ready" (empty until it came, and when the server
  // sends none). Any thread.
  void SetInstance(const QString& instance);
  QString Instance() const;

 private:
  mutable std::mutex mutex_;
  QString instance_;
};

// A connection of its own to the server of an origin, for one thread other than the controller's
// that exchanges with the origin's devices: the exchanges of several threads then go to the
// server side by side instead of one after another over the controller's connection. Plain
// blocking socket calls, used by its thread alone; the arrivals and removals that come over it
// are only noted (the controller reports them). It reaches the same server as the origin's
// connection when both name the same instance in their "ready"; from a server that names none,
// a device is taken only when this connection has seen it arrive under the same id and names.
// Its requests and replies keep the rules of the controller's connection (one ProtocolClient
// each): once it has ended, the origin's devices fail their exchanges on this thread, as they
// would on any other.
class ExchangeConnection final : private ProtocolClient::Listener {
 public:
  explicit ExchangeConnection(std::shared_ptr<const ServerOrigin> origin);
  ~ExchangeConnection();
  ExchangeConnection(const ExchangeConnection&) = delete;
  ExchangeConnection& operator=(const ExchangeConnection&) = delete;

  struct Device {
    qint64 id;
    const std::string& vendor;
    const std::string& product;
  };
  // Opens the device on this connection unless it has already.
  [[nodiscard]] bool Open(const Device& device);
  // One request about the device and its reply, the device opened here first; the reply when it
  // came in time and said ok.
  [[nodiscard]] std::optional<ProtocolClient::Reply> Request(const Device& device,
                                                             ProtocolClient::Request request);
  // A set_feature and its get_feature about the device in one exchange (see
  // ProtocolClient::ExchangeSetThenGet), the device opened here first.
  [[nodiscard]] ProtocolClient::PairReplies RequestSetThenGet(const Device& device,
                                                              ProtocolClient::Request set,
                                                              ProtocolClient::Request get);
  // Closes the device on this connection when it had opened it; true when it had not.
  [[nodiscard]] bool Close(qint64 id);

 private:
  void Connect();
  bool Usable() const { return client_ != nullptr && !client_->Ended(); }
  bool SameServer(const Device& device);
  std::optional<ProtocolClient::Reply> Exchange(const ProtocolClient::Request& request);

  void OnReady(const QString& server) override { instance_ = server; }
  void OnArrival(qint64, const ProtocolClient::Names&) override {}
  void OnRemoval(qint64 id) override { opened_.erase(id); }
  void OnEnded() override {}

  std::shared_ptr<const ServerOrigin> origin_;
  std::unique_ptr<ProtocolClient> client_;  // none when the server could not be reached
  QString instance_;
  std::set<qint64> opened_;
};

// The calling thread's connection to the server of `origin`: made on first use, closed when the
// thread ends.
ExchangeConnection& ThreadConnection(const std::shared_ptr<const ServerOrigin>& origin);

}  // namespace kv318
