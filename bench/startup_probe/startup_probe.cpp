// Measures a program's start-up from outside: the time from fork until a given text appears on
// its standard output, and the peak resident memory of the process up to that point (it is
// killed as soon as the text appears, and wait4 reports its peak). Runs the program several
// times and prints the median of each figure:
//
//   startup_probe RUNS TEXT -- PROGRAM [ARG...]
//   -> "startup_ms=12.3 peak_rss_kb=45678 runs=10"
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kTimeoutMs = 30000;

struct Sample {
  double startup_ms = 0;
  long peak_rss_kb = 0;
};

bool RunOnce(const std::string& text, char** command, Sample& sample) {
  int out[2];
  if (::pipe(out) != 0) return false;
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    ::execvp(command[0], command);
    std::_Exit(127);
  }
  ::close(out[1]);
  std::string seen;
  bool found = false;
  for (;;) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    if (waited >= kTimeoutMs) break;
    pollfd watch{out[0], POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(kTimeoutMs - waited)) <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find(text) != std::string::npos) {
      found = true;
      break;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  ::close(out[0]);
  if (!found) {
    std::fprintf(stderr, "startup_probe: \"%s\" never came from %s; it said:\n%s\n", text.c_str(),
                 command[0], seen.c_str());
    return false;
  }
  sample.startup_ms = std::chrono::duration<double, std::milli>(end - start).count();
  sample.peak_rss_kb = usage.ru_maxrss;
  return true;
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0) {
    std::fprintf(stderr, "usage: startup_probe RUNS TEXT -- PROGRAM [ARG...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  const std::string text = argv[2];
  std::vector<double> times;
  std::vector<long> peaks;
  for (int i = 0; i < runs; ++i) {
    Sample sample;
    if (!RunOnce(text, argv + 4, sample)) return 1;
    times.push_back(sample.startup_ms);
    peaks.push_back(sample.peak_rss_kb);
  }
  std::printf("startup_ms=%.1f peak_rss_kb=%ld runs=%d\n", Median(times), Median(peaks), runs);
  return 0;
}
