// The candidate collection of a refinement round: every slot whose flag is 1 or more, in ascending
// order, whatever the length and wherever the flags sit.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"

namespace hi = kav_algorithms::hypergraph::hyper_improved;

namespace {

TEST(FlaggedSlots, AreTheSlotsWithAFlagOfOneOrMoreInAscendingOrder) {
  EXPECT_EQ(hi::flagged_slots(std::vector<std::int32_t>{0, 1, -1, 2, INT_MIN, INT_MAX, 0}),
            (std::vector<std::uint64_t>{1, 3, 5}));
  EXPECT_TRUE(hi::flagged_slots({}).empty());

  // Against a plain scan, for lengths around the runs the collection works in and sparse to dense flags
  // (the first and last slots of a run included).
  std::mt19937 rng(5);
  const std::int32_t set[] = {1, 2, 5, INT_MAX}, unset[] = {0, 0, -1, INT_MIN};
  for (const std::size_t n : {1u, 31u, 32u, 33u, 63u, 64u, 65u, 1000u})
    for (const unsigned percent_set : {0u, 3u, 50u, 100u}) {
      SCOPED_TRACE("n=" + std::to_string(n) + " set=" + std::to_string(percent_set) + "%");
      std::vector<std::int32_t> flags(n);
      for (std::int32_t& f : flags) f = rng() % 100 < percent_set ? set[rng() % 4] : unset[rng() % 4];
      std::vector<std::uint64_t> expected;
      for (std::size_t i = 0; i < n; ++i)
        if (flags[i] >= 1) expected.push_back(i);
      EXPECT_EQ(hi::flagged_slots(flags), expected);
    }
}

}  // namespace
