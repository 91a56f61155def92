#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace kv318::updater::testing {

// A path in the temporary folder that no other test, nor another run in parallel, uses.
inline std::string TempPath(const std::string& name) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string unique = std::to_string(::getpid());
  if (test != nullptr) {
    unique += std::string("_") + test->test_suite_name() + "_" + test->name();
  }
  for (char& c : unique) {
    if (c == '/') c = '_';  // parameterised names
  }
  return ::testing::TempDir() + unique + "_" + name;
}

}  // namespace kv318::updater::testing
