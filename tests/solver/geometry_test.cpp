// Launch geometry, the cluster size and the scratch length that solve_challenge derives before any
// buffer exists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"

namespace hi = kav_algorithms::hypergraph::hyper_improved;

namespace {

TEST(BlockSize, IsMaxThreadsPerBlockAsUnsignedCappedAt256) {
  const struct {
    std::int32_t max_threads;
    std::uint32_t expected;
  } cases[] = {{1024, 256}, {257, 256}, {256, 256}, {255, 255}, {1, 1}, {0, 0}, {-1, 256}, {INT32_MIN, 256}};
  for (const auto& c : cases) EXPECT_EQ(hi::block_size_for(c.max_threads), c.expected) << c.max_threads;
}

TEST(NumBlocks, RoundsUpInUnsigned32BitArithmetic) {
  const struct {
    std::uint32_t n, block, expected;
  } cases[] = {{1000, 256, 4},
               {1024, 256, 4},
               {1025, 256, 5},
               {1, 256, 1},
               {0, 256, 0},
               {7, 1, 7},
               {10, 255, 1},
               // n + block - 1 wraps: the quotient is formed from the wrapped sum.
               {UINT32_MAX, 256, 0}};
  for (const auto& c : cases) EXPECT_EQ(hi::num_blocks(c.n, c.block), c.expected) << c.n << " / " << c.block;
}

class ClusterSize : public testing::Test {
 protected:
  void SetUp() override { unsetenv("CLUSTER_SIZE"); }
  void TearDown() override { unsetenv("CLUSTER_SIZE"); }
};

TEST_F(ClusterSize, FollowsTheTableByThousandsBelow50000Hyperedges) {
  // By thousands of hyperedges (row plus column), from 0: below 5000 the size is 2 without the table,
  // so an index that is off by a row or a column shows. The edges of each thousand give the same value.
  const std::uint64_t by_thousand[50] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2,   //  0 ..  9
                                         2, 4, 6, 2, 2, 6, 2, 2, 2, 4,   // 10 .. 19
                                         2, 4, 4, 4, 2, 6, 2, 2, 2, 2,   // 20 .. 29
                                         2, 2, 2, 8, 8, 8, 4, 8, 4, 6,   // 30 .. 39
                                         2, 2, 2, 6, 2, 2, 2, 2, 2, 2};  // 40 .. 49
  // Ignored below 50000.
  setenv("CLUSTER_SIZE", "99", 1);
  for (std::uint32_t t = 0; t < 50; ++t) {
    EXPECT_EQ(hi::cluster_size_for(t * 1000), by_thousand[t]) << t * 1000;
    EXPECT_EQ(hi::cluster_size_for(t * 1000 + 999), by_thousand[t]) << t * 1000 + 999;
  }
}

TEST_F(ClusterSize, From50000HyperedgesReadsTheEnvironment) {
  EXPECT_EQ(hi::cluster_size_for(50000), 8u);  // unset
  const struct {
    const char* text;
    std::uint64_t expected;
  } cases[] = {
      {"16", 16},
      {"+16", 16},
      {"007", 7},
      {"0", 0},
      {"-16", 8},
      {" 16", 8},
      {"16 ", 8},
      {"16\n", 8},
      {"", 8},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 8},
      {"4294967298", 4294967298u},
      {"\xff", 8},  // not UTF-8
  };
  for (const auto& c : cases) {
    setenv("CLUSTER_SIZE", c.text, 1);
    EXPECT_EQ(hi::cluster_size_for(50000), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(hi::cluster_size_for(UINT32_MAX), c.expected) << '"' << c.text << '"';
  }
}

TEST(ClusterSizeText, AcceptsOnlyAnOptionalPlusAndDecimalDigits) {
  const struct {
    const char* text;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++1", std::nullopt},
      {"+-1", std::nullopt},
      {"-0", std::nullopt},
      {"1_000", std::nullopt},
      {"1.5", std::nullopt},
      {"\t1", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"+0", 0},
      {"00000000000000000000000000042", 42},
      {"99999999999999999999", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(hi::parse_cluster_size(c.text), c.expected) << '"' << c.text << '"';
}

TEST(ScratchLength, IsBlocksTimesBlockSizeTimes3000) {
  EXPECT_EQ(hi::move_scratch_len(1000, 256), 3'072'000u);
  EXPECT_EQ(hi::move_scratch_len(1, 256), 768'000u);
  EXPECT_EQ(hi::move_scratch_len(1, 1), 3000u);
  EXPECT_EQ(hi::move_scratch_len(1025, 255), 5u * 255 * 3000);
  // Past 32 bits the count does not wrap: the kernel relies on the buffer having this length.
  EXPECT_EQ(hi::move_scratch_len(1'431'553, 256), std::uint64_t{5593} * 256 * 3000);
  EXPECT_GT(hi::move_scratch_len(1'431'553, 256), std::uint64_t{UINT32_MAX});
}

TEST(ScratchLength, SecondBufferIsFullOnlyAbove64Parts) {
  EXPECT_EQ(hi::move_scratch_b_len(64, 768'000), 1u);
  EXPECT_EQ(hi::move_scratch_b_len(65, 768'000), 768'000u);
  EXPECT_EQ(hi::move_scratch_b_len(0, 768'000), 1u);
}

}  // namespace
