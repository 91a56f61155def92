#include "sim/server/output_lines.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace kv318::sim {
namespace {

constexpr std::size_t kMaxWaitingBytes = 1024 * 1024;

struct Output {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t waiting_bytes = 0;
  std::size_t left_out = 0;
  bool writing = false;  // the writer holds a line it took from the queue
};

void WriteAll(const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // closed or broken: the line is lost, the server goes on
    done += std::size_t(n);
  }
}

void Write(Output& output) {
  std::unique_lock lock(output.mutex);
  for (;;) {
    output.changed.wait(lock, [&] { return !output.lines.empty() || output.left_out != 0; });
    std::string text;
    if (!output.lines.empty()) {
      text = std::move(output.lines.front());
      output.lines.pop_front();
      output.waiting_bytes -= text.size();
    } else {
      text = "kv318-sim: " + std::to_string(output.left_out) +
             " lines left out: standard output was not read\n";
      output.left_out = 0;
    }
    output.writing = true;
    lock.unlock();
    WriteAll(text);
    lock.lock();
    output.writing = false;
    output.changed.notify_all();
  }
}

// Made on first use and never destroyed: the writer may still be blocked in write() while the
// program ends, and must not find its queue gone.
Output& TheOutput() {
  static Output* const output = [] {
    auto* made = new Output;
    std::thread(Write, std::ref(*made)).detach();
    return made;
  }();
  return *output;
}

}  // namespace

void OutputLine(std::string line) {
  Output& output = TheOutput();
  line.push_back('\n');
  {
    const std::lock_guard lock(output.mutex);
    if (output.waiting_bytes + line.size() > kMaxWaitingBytes) {
      ++output.left_out;
      return;
    }
    output.waiting_bytes += line.size();
    output.lines.push_back(std::move(line));
  }
  output.changed.notify_all();
}

void FlushOutputLines(std::chrono::milliseconds at_most) {
  Output& output = TheOutput();
  std::unique_lock lock(output.mutex);
  output.changed.wait_for(lock, at_most, [&] {
    return output.lines.empty() && output.left_out == 0 && !output.writing;
  });
}

}  // namespace kv318::sim
