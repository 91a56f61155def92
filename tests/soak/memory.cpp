/*
 * Picks two memory figures out of the kernel's status text for this process and words them for the
 * soak's progress lines.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/soak/soak.h"

namespace kv318::soak {

Memory ReadMemory() {
  Memory memory;
  std::ifstream status("/proc/self/status");
  std::string line;
  // Lines such as "VmRSS:	   81234 kB".
  const auto value_of = [&line](const char* key, long& into) {
    const std::string prefix = key;
    // strtol skips the blanks after the key and stops before "kB"; a key that is never found
    // leaves its field at 0.
    if (line.rfind(prefix, 0) == 0) into = std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  };
  while (std::getline(status, line)) {
    value_of("VmRSS:", memory.rss_kb);
    value_of("VmHWM:", memory.hwm_kb);
  }
  return memory;
}

std::string Describe(const Memory& memory) {
  return "VmRSS " + std::to_string(memory.rss_kb) + " kB, VmHWM " + std::to_string(memory.hwm_kb) +
         " kB";
}

}  // namespace kv318::soak
