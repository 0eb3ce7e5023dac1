// Dynamic initialisers of metered code run before main without touching the counters: starting a
// program that links metered code runs no metered code.
#include <gtest/gtest.h>

#include "metered_code.hpp"
#include "shared_inline.hpp"
#include "start_counters.hpp"
#include "support.hpp"

namespace {

TEST(Initialisers, LeaveTheCountersAtTheirBuiltInValues) {
  // The initialiser ran: its table holds what its metered helper computes.
  uint64_t expected = 0;
  for (uint64_t i = 0; i < 100; ++i) expected += (shared_inline_work(i % 8) + 1) % 1000;
  EXPECT_EQ(metered::initialised_table_sum(), expected);

  const kav_test::StartCounters& start = kav_test::counters_at_start;
  EXPECT_EQ(start.fuel, 10000);
  EXPECT_EQ(start.signature, KAV_INITIAL_RUNTIME_SIGNATURE);
  EXPECT_EQ(start.current, 0);
  EXPECT_EQ(start.total, 0);
  EXPECT_EQ(start.peak, 0);
  EXPECT_EQ(start.pending_fuel, 0);
  EXPECT_EQ(start.pending_signature, 0u);
}

}  // namespace
