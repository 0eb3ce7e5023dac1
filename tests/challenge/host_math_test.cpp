// The host arithmetic of generation: the part-size limit in single precision.
#include <gtest/gtest.h>

#include <cstdint>

#include "hypergraph/host_math.hpp"

namespace {

using kav_challenges::hypergraph::detail::max_part_size;

TEST(MaxPartSize, MatchesTheSinglePrecisionTable) {
  const struct {
    std::uint32_t num_nodes;
    std::uint32_t expected;
  } cases[] = {
      {0, 0},
      {1, 1},
      {63, 2},
      {64, 2},
      {1000, 17},
      {6400, 103},
      {100000, 1610},
      // 129367 / 64 = 2021.359375 exactly; times 1.03f (1.0299999713897705) that is 2082.0000983 (the
      // exact decimal product is 2082.000156), and the nearest float, with a spacing of 2^-12 there, is
      // 2082.0 itself: the single-precision result is 2082, one less than the exact ceiling 2083.
      {129367, 2082},
      // 135767 * 103 / 6400 = 2185.000156 likewise rounds onto 2185.0 first.
      {135767, 2185},
      // 2^32 - 1 converts to 2^32; 1.03f is 8640266 / 2^23, so 2^26 * 1.03f is exactly 69122128.
      {4294967295u, 69122128},
  };
  for (const auto& c : cases) EXPECT_EQ(max_part_size(c.num_nodes, 64), c.expected) << c.num_nodes;
  // A limit beyond 32 bits saturates: 2^32 * 1.03f.
  EXPECT_EQ(max_part_size(4294967295u, 1), 4294967295u);
}

}  // namespace
