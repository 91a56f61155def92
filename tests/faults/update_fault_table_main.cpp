// update_fault_table: runs every scenario of the update fault table and prints it. Exit status 1
// when a row breaks a rule (see update_fault_table_test.cpp, which checks the same rows).
#include <cstdio>

#include "tests/faults/update_faults.h"

int main() {
  using namespace kv318::faults;
  int broken = 0;
  std::printf("| %-32s | %-4s | %s |\n", "scenario", "rule", "outcome");
  for (const Scenario& scenario : AllScenarios()) {
    const Expectation expected = Expect(scenario);
    const Outcome outcome = RunScenario(scenario);
    const bool holds = outcome.reached && outcome.first_error == expected.first_error &&
                       outcome.ok_lines_flash_differs == 0 &&
                       outcome.first_run_ok != expected.chain_fails &&
                       outcome.questions == (expected.chain_fails ? 1 : 0) && outcome.recovered;
    if (!holds) ++broken;
    std::printf("| %-32s | %-4s | %s |\n", scenario.Name().c_str(), holds ? "ok" : "FAIL",
                outcome.Row().c_str());
    std::fflush(stdout);
  }
  std::printf("%d of %zu scenarios break a rule\n", broken, AllScenarios().size());
  return broken == 0 ? 0 : 1;
}
