#pragma once

#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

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
// Like the controller's connection, it is given up for good when a reply does not come in time,
// a line is malformed beyond repair, or the server closes it: the origin's devices then fail
// their exchanges on this thread, as they would on any other.
class ExchangeConnection {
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
  bool Open(const Device& device);
  // One request about the device and its reply, the device opened here first; the reply when it
  // came in time and said ok.
  std::optional<QJsonObject> Request(const Device& device, QJsonObject request);
  // Closes the device on this connection when it had opened it; true when it had not.
  bool Close(qint64 id);

 private:
  void Connect();
  bool SameServer(const Device& device);
  std::optional<QJsonObject> Exchange(QJsonObject request);
  using Deadline = std::chrono::steady_clock::time_point;
  bool WriteAll(const QByteArray& bytes, Deadline deadline);
  // Reads and handles lines until `done` holds, the deadline passes or the connection breaks.
  template <typename Done>
  void ReadUntil(Deadline deadline, Done done);
  void HandleLine(const QByteArray& line);
  void Break();

  std::shared_ptr<const ServerOrigin> origin_;
  int fd_ = -1;
  QByteArray buffer_;
  bool ready_ = false;
  QString instance_;
  std::map<qint64, std::pair<std::string, std::string>> present_;  // id: vendor, product
  std::set<qint64> opened_;
  qint64 last_seq_ = 0;
  bool waiting_ = false;
  qint64 waiting_seq_ = 0;
  bool waiting_failed_ = false;
  std::optional<QJsonObject> reply_;
};

// The calling thread's connection to the server of `origin`: made on first use, closed when the
// thread ends.
ExchangeConnection& ThreadConnection(const std::shared_ptr<const ServerOrigin>& origin);

}  // namespace kv318
