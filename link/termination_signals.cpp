#include "link/termination_signals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace kv318 {

namespace {

// The socket pair of the object that owns the signals: the handler writes to the first, the event
// loop reads the second. -1 while no object owns them.
std::atomic<int> write_end{-1};
int read_end = -1;

extern "C" void OnTerminationSignal(int signal) {
  const int saved_errno = errno;  // the interrupted code may be looking at it
  const char byte = static_cast<char>(signal);
  const int fd = write_end.load();
  if (fd >= 0) {
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
  if (write_end.load() >= 0) return;  // another object owns them
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  read_end = pair[1];
  write_end = pair[0];
  notifier_ = new QSocketNotifier(read_end, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { Read(); });
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &old_int_);
  ::sigaction(SIGTERM, &action, &old_term_);
}

TerminationSignals::~TerminationSignals() {
  if (notifier_ == nullptr) return;
  ::sigaction(SIGINT, &old_int_, nullptr);
  ::sigaction(SIGTERM, &old_term_, nullptr);
  const int fd = write_end.exchange(-1);
  ::close(fd);
  ::close(read_end);
  read_end = -1;
}

void TerminationSignals::Read() {
  char byte = 0;
  if (::read(read_end, &byte, 1) != 1) return;
  ++received_;
  emit Received(static_cast<int>(static_cast<unsigned char>(byte)));
}

}  // namespace kv318
