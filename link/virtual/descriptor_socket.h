#pragma once

#include <QString>
#include <chrono>

#include "link/virtual/protocol_client.h"

namespace kv318 {

// A connected Unix stream socket, non-blocking, waited on with poll. Owns its descriptor.
class DescriptorSocket final : public ProtocolClient::Socket {
 public:
  explicit DescriptorSocket(int fd) : fd_(fd) {}
  ~DescriptorSocket() override { Close(); }
  DescriptorSocket(const DescriptorSocket&) = delete;
  DescriptorSocket& operator=(const DescriptorSocket&) = delete;

  bool Send(const QByteArray& bytes, ProtocolClient::Deadline deadline) override;
  Received Receive(QByteArray& into, ProtocolClient::Deadline deadline) override;
  void Close() override;

  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

// A new Unix stream socket, non-blocking and closed on exec; -1 when none could be made.
int NewLocalSocket();

enum class LocalConnect {
  kConnected,
  kBusy,    // the server's backlog is full: it may take the connection a little later
  kFailed,  // no socket at the path, no server listening on it, or not allowed
};
// One attempt to connect the socket `fd` to the server listening at `path`.
LocalConnect ConnectLocalSocket(int fd, const QString& path);

// A server whose backlog is full takes the connection a little later: the attempt is repeated
// this often.
inline constexpr std::chrono::milliseconds kBusyConnectRetry{10};

}  // namespace kv318
