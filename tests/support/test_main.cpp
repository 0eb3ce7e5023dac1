// Test executables link metered libraries, whose work draws on the fuel budget like any other metered
// code. A test that is not about the budget must not end with exit 87 because the suite as a whole ran
// long, so every test starts with an unlimited budget, whatever the test before it left (suites run
// shuffled too); tests about metering set the counters themselves.
#include <gtest/gtest.h>

#include <cstdint>

#include "kav/metering.h"
#include "start_counters.hpp"

kav_test::StartCounters kav_test::counters_at_start{};

namespace {

// Before a suite's own set-up and before each of its tests.
class UnlimitedBudget : public testing::EmptyTestEventListener {
  void OnTestSuiteStart(const testing::TestSuite&) override { __fuel_remaining = INT64_MAX; }
  void OnTestStart(const testing::TestInfo&) override { __fuel_remaining = INT64_MAX; }
};

}  // namespace

int main(int argc, char** argv) {
  kav_test::counters_at_start = {__fuel_remaining,
                                 __runtime_signature,
                                 __curr_memory_usage,
                                 __total_memory_usage,
                                 __max_memory_usage,
                                 __thread_local_fuel_used,
                                 __thread_local_runtime_signature};
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new UnlimitedBudget);
  return RUN_ALL_TESTS();
}
