// soak: many full updates of KV318_BOOT and many bar changes of KV318 in a row against the
// in-process virtual KV318 with seeded random faults; the memory of the process is printed as it
// goes. Exit status 1 when a rule broke (see soak_updates.cpp, soak_bars.cpp).
//
//   soak [--updates N] [--changes N] [--report-every N] [--seed N] [--trace]
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/soak/soak.h"
#include "tests/support/qt_app.h"

int main(int argc, char** argv) {
  kv318::soak::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto number = [&](int& into) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < 0 || value > 100000000) return false;
      into = static_cast<int>(value);
      return true;
    };
    int seed = 0;
    bool ok = true;
    if (arg == "--updates") {
      ok = number(options.updates);
    } else if (arg == "--changes") {
      ok = number(options.changes);
    } else if (arg == "--report-every") {
      ok = number(options.report_every) && options.report_every > 0;
    } else if (arg == "--seed") {
      ok = number(seed);
      options.seed = static_cast<unsigned>(seed);
    } else if (arg == "--trace") {
      options.trace = true;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: soak [--updates N] [--changes N] [--report-every N] [--seed N] "
                   "[--trace]\n");
      return 2;
    }
  }
  kv318::testing::EnsureApplication<QApplication>("soak");
  std::printf("soak: %d updates, %d bar changes, seed %u, device trace %s\n", options.updates,
              options.changes, options.seed, options.trace ? "kept" : "off");
  std::printf("start: %s\n", kv318::soak::Describe(kv318::soak::ReadMemory()).c_str());
  std::fflush(stdout);
  int broken = kv318::soak::SoakUpdates(options);
  broken += kv318::soak::SoakBarChanges(options);
  std::printf("end: %s; %d broken rules\n",
              kv318::soak::Describe(kv318::soak::ReadMemory()).c_str(), broken);
  return broken == 0 ? 0 : 1;
}
