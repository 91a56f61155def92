#include "link/log_sink.h"

#include <csignal>
#include <cstdio>

namespace kv318 {

namespace {

// Set by the first failed write; the programs log from their one GUI thread.
bool stdout_gone = false;

}  // namespace

void WriteLineToStdout(std::string_view utf8_line) {
  if (stdout_gone) return;
  const bool written =
      std::fwrite(utf8_line.data(), 1, utf8_line.size(), stdout) == utf8_line.size() &&
      std::fputc('\n', stdout) != EOF && std::fflush(stdout) == 0;
  if (!written) {
    stdout_gone = true;
    // What is still buffered can never be delivered either.
    std::clearerr(stdout);
  }
}

void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kv318
