#pragma once

#include <cstdint>
#include <string>

namespace kv318::soak {

// Memory of this process from /proc/self/status, in kB.
struct Memory {
  long rss_kb = 0;  // VmRSS
  long hwm_kb = 0;  // VmHWM, the peak resident size
};
Memory ReadMemory();
std::string Describe(const Memory& memory);

struct Options {
  int updates = 20;
  int changes = 10000;
  int report_every = 1000;
  unsigned seed = 1;
  bool trace = false;  // keep the virtual device's transfer trace (it grows with every transfer)
};

// Each runs its part against the in-process virtual KV318 with seeded random faults, prints a
// line per update / per `report_every` changes, and returns the number of broken rules.
int SoakUpdates(const Options& options);
int SoakBarChanges(const Options& options);

}  // namespace kv318::soak
