/*
 * Moves bytes over a non-blocking Unix stream socket within a deadline. Send writes first and
 * polls only when the kernel takes no more; Receive polls first and then reads a single chunk.
 * ConnectLocalSocket makes one attempt and sorts its outcome, leaving any repetition to the
 * caller.
 */
#include "link/virtual/descriptor_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <algorithm>
#include <cerrno>

namespace kv318 {

bool DescriptorSocket::Send(const QByteArray& bytes, ProtocolClient::Deadline deadline) {
  for (qsizetype done = 0; done < bytes.size();) {
    if (fd_ < 0) return false;
    // The kernel may take only part of the bytes, so `done` marks where the next round resumes.
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error instead of a SIGPIPE.
    const ssize_t wrote =
        ::send(fd_, bytes.constData() + done, std::size_t(bytes.size() - done), MSG_NOSIGNAL);
    if (wrote > 0) {
      done += wrote;
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno != EAGAIN) return false;
    pollfd writable{fd_, POLLOUT, 0};
    if (::poll(&writable, 1, MillisecondsLeft(deadline)) != 1) return false;
  }
  return true;
}

ProtocolClient::Socket::Received DescriptorSocket::Receive(QByteArray& into,
                                                           ProtocolClient::Deadline deadline) {
  while (fd_ >= 0) {
    pollfd readable{fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return Received::kNothing;
    char chunk[16 * 1024];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // Nothing was read: poll again with whatever time is left.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero bytes is the peer's orderly end of the stream.
    if (got <= 0) return Received::kClosed;
    into.append(chunk, got);
    return Received::kBytes;
  }
  return Received::kClosed;
}

void DescriptorSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 a second Close, such as the destructor's, does nothing, and Send (given bytes) and
  // Receive report failure.
  fd_ = -1;
}

int NewLocalSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

LocalConnect ConnectLocalSocket(int fd, const QString& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  // The >= keeps one byte for the terminating zero, already there from the zeroed address: a
  // 108-byte sun_path takes 107 bytes of name.
  if (fd < 0 || native.isEmpty() || std::size_t(native.size()) >= sizeof address.sun_path) {
    return LocalConnect::kFailed;
  }
  std::copy(native.begin(), native.end(), address.sun_path);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      return LocalConnect::kConnected;
    }
    if (errno == EINTR) continue;
    return errno == EAGAIN ? LocalConnect::kBusy : LocalConnect::kFailed;
  }
}

}  // namespace kv318
