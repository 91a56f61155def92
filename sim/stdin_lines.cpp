/*
 * Standard input's bytes become whole lines here: the notifier calls Read(), which does one read,
 * hands on each line completed in `input_` and keeps the unfinished tail for the next call.
 */
#include "sim/stdin_lines.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>

namespace kv318::sim {

StdinLines::StdinLines(QObject* scope, std::function<void(const std::string&)> on_line,
                       std::function<void()> on_end)
    : on_line_(std::move(on_line)), on_end_(std::move(on_end)) {
  if (::fcntl(STDIN_FILENO, F_GETFD) < 0) return;
  notifier_ = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, scope);
  QObject::connect(notifier_, &QSocketNotifier::activated, scope, [this] { Read(); });
}

void StdinLines::Read() {
  char chunk[4096];
  const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    // At the end of input the descriptor stays readable, so an enabled notifier would fire
    // endlessly.
    notifier_->setEnabled(false);
    if (got == 0 && on_end_) on_end_();
    return;
  }
  input_.append(chunk, std::size_t(got));
  for (std::size_t end; (end = input_.find('\n')) != std::string::npos;) {
    std::string line = input_.substr(0, end);
    input_.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The tail of an overlong line looks like an ordinary short line; the flag keeps it from
    // running as a command.
    const bool whole = !dropping_;
    dropping_ = false;
    if (whole && line.size() <= kLongestLine) on_line_(line);
  }
  if (input_.size() > kLongestLine) {
    // The rest of this line is dropped too when its end comes.
    input_.clear();
    dropping_ = true;
  }
}

}  // namespace kv318::sim
