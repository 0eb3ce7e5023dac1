// Clean-up that runs while a fault unwinds is metered but commits nothing; the next commit after the
// fault is caught charges it.
#include <gtest/gtest.h>

#include "metered_code.hpp"
#include "support.hpp"

namespace {

struct Snapshot {
  int64_t budget;
  uint64_t signature;
  int64_t pending_fuel;
  uint64_t pending_signature;
  uint32_t fault_depth;
};
Snapshot snapshots[2];

void record(int stage) {
  snapshots[stage] = {__fuel_remaining, __runtime_signature, __thread_local_fuel_used, __thread_local_runtime_signature,
                      __thread_local_fault_depth};
}

TEST(FaultCleanup, FuelSpentUnwindingIsChargedWhenTheGuardReturns) {
  constexpr uint64_t kSteps = 5000;
  metering_test::expect_nothing_pending_setup();
  __fuel_remaining = 1'000'000;
  metered::probe = record;
  const bool caught = metered::guard(metered::fault_with_cleanup, kSteps);
  metered::probe = nullptr;
  const int64_t budget_after = __fuel_remaining;

  ASSERT_TRUE(caught);
  EXPECT_GT(snapshots[0].fault_depth, 0u);
  // The destructor's metered call returned (and tried to commit) between the two probes.
  EXPECT_EQ(snapshots[1].budget, snapshots[0].budget);
  EXPECT_EQ(snapshots[1].signature, snapshots[0].signature);
  EXPECT_GE(snapshots[1].pending_fuel - snapshots[0].pending_fuel, static_cast<int64_t>(kSteps));
  EXPECT_NE(snapshots[1].pending_signature, snapshots[0].pending_signature);
  // The guard's return committed all of it.
  EXPECT_EQ(__thread_local_fault_depth, 0u);
  EXPECT_EQ(__thread_local_fuel_used, 0);
  EXPECT_EQ(__thread_local_runtime_signature, 0u);
  EXPECT_LE(budget_after, snapshots[1].budget - snapshots[1].pending_fuel);
}

}  // namespace
