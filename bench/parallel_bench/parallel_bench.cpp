// How well kv318ctl updates many units at once.
//
// 1, 2, 4, 8 and 16 in-process boards, all running their application, are updated together
// through kv318ctl's own code path: `kv318ctl update IMAGE --all` parsed and run by RunCommand,
// with the boards as the controller, real clocks on the main thread and on every worker, and a
// quiet reporter. The image is 57,344 bytes (the whole application area). Each count runs at 0 ms
// and at 1 ms of latency per feature-report transfer, each in a process of its own, so that its
// peak memory is its own. The table gives the wall time from the command's start to its exit
// status, its ratio to one unit's at the same latency, the CPU time (user + system) over that
// wall time as a share of one core, and the process's peak RSS.
//
//   parallel_bench [LATENCY_MS...]          (default: 0 1; exits 1 when an update fails)
//   parallel_bench --one BOARDS LATENCY_MS  (one run, one line: what the table is made of)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_support.h"
#include "cli/options.h"
#include "cli/reporter.h"
#include "cli/runner.h"
#include "link/event_loop_clock.h"
#include "sim/controller_group.h"

namespace {

constexpr int kCounts[] = {1, 2, 4, 8, 16};

struct Figures {
  double wall_ms = 0;
  double cpu_share = 0;  // of one core
  double peak_rss_mib = 0;
  bool ok = false;
};

// One run in this process: `boards` boards updated at once, `latency_ms` per transfer. Prints
// "wall_ms cpu_share peak_rss_kib ok".
int RunOne(int argc, char** argv, int boards, int latency_ms) {
  QCoreApplication application(argc, argv);
  std::mt19937 random(318);
  std::vector<std::uint8_t> image(kv318::sim::kFlashSize);
  for (auto& byte : image) byte = static_cast<std::uint8_t>(random());
  const std::string path = "/tmp/parallel_bench_" + std::to_string(::getpid()) + ".bin";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));

  kv318::sim::ControllerGroup group(kv318::sim::CountedBoards(boards, 0x00A10000));
  for (int i = 0; i < group.size(); ++i) {
    group.board(i).faults().latency = std::chrono::milliseconds(latency_ms);
    // The boards' record of their transfers is the model's bookkeeping, not the program's: with
    // 16 boards it would be some 900,000 entries.
    group.board(i).SetTraceEnabled(false);
  }

  const kv318::cli::ParseOutcome parsed =
      kv318::cli::ParseCommandLine({"kv318ctl", "update", path, "--all"});
  if (!parsed.options) {
    std::fprintf(stderr, "%s", parsed.output.c_str());
    return 1;
  }
  std::string errors;
  kv318::EventLoopClock main_clock;
  kv318::cli::Reporter reporter(
      kv318::cli::Reporter::Form::kPlain, /*quiet=*/true, [](std::string_view) {},
      [&](std::string_view text) { errors += text; }, [&] { return main_clock.Elapsed(); });
  kv318::cli::RunContext context;
  context.controller = &group;
  context.main_clock = &main_clock;
  context.worker_clock = [] { return std::make_unique<kv318::EventLoopClock>(); };
  context.expected_vendor = group.board(0).settings().vendor;
  context.reporter = &reporter;

  const double cpu_start = kv318::bench::CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  const int status = kv318::cli::RunCommand(*parsed.options, context);
  const auto end = std::chrono::steady_clock::now();
  const double cpu_end = kv318::bench::CpuSeconds();
  std::remove(path.c_str());

  bool ok = status == 0;
  for (int i = 0; i < group.size(); ++i) {
    ok = ok && std::equal(image.begin(), image.end(), group.board(i).flash().begin()) &&
         group.board(i).firmware() == kv318::sim::Firmware::kApplication;
  }
  if (!ok) std::fprintf(stderr, "exit status %d: %s", status, errors.c_str());
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double wall_ms = std::chrono::duration<double, std::milli>(end - start).count();
  std::printf("%.1f %.5f %ld %d\n", wall_ms, (cpu_end - cpu_start) * 1e3 / wall_ms, usage.ru_maxrss,
              ok ? 1 : 0);
  return ok ? 0 : 1;
}

// Runs this program again for one count and latency, and reads its line.
Figures RunChild(const char* self, int boards, int latency_ms) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    const std::string count = std::to_string(boards);
    const std::string latency = std::to_string(latency_ms);
    ::execl(self, self, "--one", count.c_str(), latency.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Figures figures;
  long rss_kib = 0;
  int ok = 0;
  if (std::sscanf(line.c_str(), "%lf %lf %ld %d", &figures.wall_ms, &figures.cpu_share, &rss_kib,
                  &ok) == 4) {
    figures.peak_rss_mib = double(rss_kib) / 1024.0;
    figures.ok = ok == 1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--one") {
    return RunOne(argc, argv, std::atoi(argv[2]), std::atoi(argv[3]));
  }
  std::vector<int> latencies;
  for (int i = 1; i < argc; ++i) latencies.push_back(std::atoi(argv[i]));
  if (latencies.empty()) latencies = {0, 1};

  std::printf("%6s %8s %10s %8s %8s %8s %14s\n", "boards", "latency", "wall ms", "ratio", "target",
              "CPU %", "peak RSS MiB");
  bool all_ok = true;
  for (const int latency_ms : latencies) {
    double one_ms = 0;
    for (const int boards : kCounts) {
      const Figures f = RunChild("/proc/self/exe", boards, latency_ms);
      if (boards == 1) one_ms = f.wall_ms;
      const double ratio = one_ms > 0 ? f.wall_ms / one_ms : 0;
      const double target = boards == 16 ? 1.3 : boards == 8 ? 1.15 : 0;
      const std::string verdict = target == 0 ? "" : ratio <= target ? "met" : "MISSED";
      std::printf("%6d %5d ms %10.0f %8.3f %8s %8.2f %14.1f%s\n", boards, latency_ms, f.wall_ms,
                  ratio, verdict.c_str(), 100.0 * f.cpu_share, f.peak_rss_mib,
                  f.ok ? "" : "  UPDATE FAILED");
      std::fflush(stdout);
      all_ok = all_ok && f.ok;
    }
  }
  return all_ok ? 0 : 1;
}
