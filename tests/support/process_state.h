#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kv318::testing {

// Sets or unsets environment variables for one test (a null value unsets) and puts back what was
// there before when it goes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// What `stream` (stdout or stderr) received while `run` ran: the stream's descriptor points at a
// temporary file meanwhile.
inline std::string CapturedOf(std::FILE* stream, const std::function<void()>& run) {
  std::fflush(stream);
  const int fd = ::fileno(stream);
  const int saved = ::dup(fd);
  std::FILE* capture = std::tmpfile();
  ::dup2(::fileno(capture), fd);
  run();
  std::fflush(stream);
  ::dup2(saved, fd);
  ::close(saved);
  std::rewind(capture);
  std::string text;
  char chunk[256];
  while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, capture)) text.append(chunk, n);
  std::fclose(capture);
  return text;
}

}  // namespace kv318::testing
