#include "log_sink.h"

#include <cstdio>

namespace kv318 {

void WriteLineToStdout(std::string_view utf8_line) {
  std::fwrite(utf8_line.data(), 1, utf8_line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kv318
