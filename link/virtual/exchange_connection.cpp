/*
 * Gives a thread its own connection to the server of a ServerOrigin. ThreadConnection finds or
 * makes it, and the constructor connects and reads until "ready". Requests pass through Open,
 * which checks that this is the right server and opens the device once, keeping its id in opened_.
 * If connecting failed or the client has ended, Usable is false and requests come back empty.
 */
#include "link/virtual/exchange_connection.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "link/virtual/descriptor_socket.h"

namespace kv318 {

namespace {

// Raised before use, so the first origin gets 1; atomic, so origins made on different threads get
// different numbers.
std::atomic<std::uint64_t> g_last_origin{0};

}  // namespace

ServerOrigin::ServerOrigin(QString socket_path, int ready_wait, int reply_timeout)
    : path(std::move(socket_path)),
      ready_wait_ms(ready_wait),
      reply_timeout_ms(reply_timeout),
      number(++g_last_origin) {}

void ServerOrigin::SetInstance(const QString& instance) {
  // Guards against a reader on another thread; Instance returns a copy, which stays valid after
  // the lock is released.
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

ExchangeConnection::~ExchangeConnection() = default;

void ExchangeConnection::Connect() {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(origin_->ready_wait_ms);
  const int fd = NewLocalSocket();
  LocalConnect state = ConnectLocalSocket(fd, origin_->path);
  // A busy server is asked again until the time for "ready" is up.
  while (state == LocalConnect::kBusy && MillisecondsLeft(deadline) > 0) {
    // Sleeps for the retry interval or the time left, whichever is shorter: with 4 ms left it
    // sleeps 4 ms, not 10.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        kBusyConnectRetry, deadline - std::chrono::steady_clock::now()));
    state = ConnectLocalSocket(fd, origin_->path);
  }
  if (state != LocalConnect::kConnected) {
    // No DescriptorSocket owns the descriptor yet, so it is closed by hand.
    if (fd >= 0) ::close(fd);
    return;
  }
  // From here the client's socket owns the descriptor, and this object is its listener: OnReady
  // fills instance_, OnRemoval drops ids from opened_.
  client_ = std::make_unique<ProtocolClient>(std::make_unique<DescriptorSocket>(fd),
                                             static_cast<ProtocolClient::Listener&>(*this));
  // What the server has on the bus, up to "ready".
  client_->ReadUntil(deadline, [this] { return client_->ReadySeen(); });
  // Without "ready" it is unknown which server answered, so the connection is ended and stays
  // unusable.
  if (!client_->ReadySeen()) client_->End();
}

bool ExchangeConnection::SameServer(const Device& device) {
  const QString instance = origin_->Instance();
  // An instance known to the origin decides alone; if this connection's "ready" named none,
  // instance_ is empty and does not match.
  if (!instance.isEmpty()) return instance == instance_;
  // A server that names no instance: the device must have arrived here as it did there. Its
  // arrival may still be on its way to this connection.
  const auto seen = [&] {
    const ProtocolClient::Names* names = client_->Present(device.id);
    return names != nullptr && names->vendor == device.vendor && names->product == device.product;
  };
  client_->ReadUntil(
      std::chrono::steady_clock::now() + std::chrono::milliseconds(origin_->reply_timeout_ms),
      seen);
  // The wait can also finish without the device having arrived, so the condition is asked once
  // more.
  return Usable() && seen();
}

bool ExchangeConnection::Open(const Device& device) {
  if (!Usable()) return false;
  // An id in the set skips both the server check and the request. A removal takes it out, so a
  // device that returns under the same id is checked and opened again.
  if (opened_.count(device.id) != 0) return true;
  if (!SameServer(device)) return false;
  if (!Exchange({"open", device.id, std::nullopt})) return false;
  opened_.insert(device.id);
  return true;
}

std::optional<ProtocolClient::Reply> ExchangeConnection::Request(const Device& device,
                                                                 ProtocolClient::Request request) {
  if (!Open(device)) return std::nullopt;
  // Overwrites whatever id the caller put in, so the request concerns the device just opened.
  request.device = device.id;
  return Exchange(request);
}

ProtocolClient::PairReplies ExchangeConnection::RequestSetThenGet(const Device& device,
                                                                  ProtocolClient::Request set,
                                                                  ProtocolClient::Request get) {
  if (!Open(device)) return {};
  set.device = device.id;
  get.device = device.id;
  return client_->ExchangeSetThenGet(set, get,
                                     std::chrono::milliseconds(origin_->reply_timeout_ms));
}

bool ExchangeConnection::Close(qint64 id) {
  // The id is forgotten before the server answers: even if "close" fails, the next Open sends a
  // new "open".
  if (opened_.erase(id) == 0) return true;
  return Exchange({"close", id, std::nullopt}).has_value();
}

std::optional<ProtocolClient::Reply> ExchangeConnection::Exchange(
    const ProtocolClient::Request& request) {
  if (!Usable()) return std::nullopt;
  return client_->Exchange(request, std::chrono::milliseconds(origin_->reply_timeout_ms));
}

ExchangeConnection& ThreadConnection(const std::shared_ptr<const ServerOrigin>& origin) {
  // Closed when the thread ends.
  thread_local std::map<std::uint64_t, std::unique_ptr<ExchangeConnection>> connections;
  // Keyed by number, not by address, which a later origin could reuse. A new number yields an
  // empty pointer, filled below; an ended connection stays in the map and is not replaced.
  std::unique_ptr<ExchangeConnection>& connection = connections[origin->number];
  if (!connection) connection = std::make_unique<ExchangeConnection>(origin);
  return *connection;
}

}  // namespace kv318
