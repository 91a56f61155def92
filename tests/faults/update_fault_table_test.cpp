// The update chain of KV318_BOOT under one fault at a time, at each phase of the chain.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "tests/faults/update_faults.h"

namespace kv318::faults {

// Scenarios by name in the test's output.
void PrintTo(const Scenario& scenario, std::ostream* os) { *os << scenario.Name(); }

namespace {

class UpdateFaultTable : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpdateFaultTable, NeverClaimsSuccessAndRecovers) {
  const Scenario& scenario = GetParam();
  const Expectation expected = Expect(scenario);
  const Outcome outcome = RunScenario(scenario);
  std::printf("| %-32s | %s |\n", scenario.Name().c_str(), outcome.Row().c_str());

  ASSERT_TRUE(outcome.reached) << "the fault never met its command";
  // The fault struck exactly where it was aimed: the first failure line is that command's.
  EXPECT_EQ(outcome.first_error, expected.first_error);
  EXPECT_EQ(outcome.ok_lines_flash_differs, 0);
  if (expected.chain_fails) {
    EXPECT_FALSE(outcome.first_run_ok);
    // One question, answered Yes once the board was back: the second run succeeds.
    EXPECT_EQ(outcome.questions, 1);
    EXPECT_EQ(outcome.ok_lines, 1);
  } else {
    EXPECT_TRUE(outcome.first_run_ok);
    EXPECT_EQ(outcome.questions, 0);
  }
  EXPECT_TRUE(outcome.recovered);
  // Bounded: two runs of the chain wait about 12.5 s of device time (erase 2.23 s, blank check
  // 1 s, 224 writes of 8 ms, 224 checks of 1 ms, the start 1 s, each); far more would mean the
  // program went round in circles.
  EXPECT_LT(outcome.device_ms, 30000u);
}

INSTANTIATE_TEST_SUITE_P(AllPhases, UpdateFaultTable, ::testing::ValuesIn(AllScenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& param_info) {
                           return param_info.param.Name();
                         });

}  // namespace
}  // namespace kv318::faults
