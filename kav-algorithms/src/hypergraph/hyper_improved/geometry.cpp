/*
 * Turns device limits and problem sizes into launch dimensions, buffer lengths and a clustering
 * granularity. The functions keep no state; move_scratch_len builds on num_blocks, and
 * cluster_size_for passes the environment text through parse_cluster_size. A nonzero block size is
 * a precondition of num_blocks and so of move_scratch_len, since both divide by it.
 */
#include <array>
#include <string>
#include <utility>

#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"
#include "kav/env.hpp"

namespace kav_algorithms::hypergraph::hyper_improved {

namespace {

constexpr std::uint32_t kMaxBlockSize = 256;
constexpr std::uint64_t kScratchPerThread = 3000;
constexpr std::uint64_t kDefaultClusterSize = 8;

// Cluster sizes for 5000 to 49999 hyperedges, one entry per thousand.
constexpr std::array<std::uint64_t, 45> kClusterSizeTable = {
    2, 2, 2, 2, 2,                 //  5 000 ..  9 999
    2, 4, 6, 2, 2, 6, 2, 2, 2, 4,  // 10 000 .. 19 999
    2, 4, 4, 4, 2, 6, 2, 2, 2, 2,  // 20 000 .. 29 999
    2, 2, 2, 8, 8, 8, 4, 8, 4, 6,  // 30 000 .. 39 999
    2, 2, 2, 6, 2, 2, 2, 2, 2, 2,  // 40 000 .. 49 999
};

}  // namespace

std::uint32_t block_size_for(std::int32_t max_threads_per_block) noexcept {
  const auto m = static_cast<std::uint32_t>(max_threads_per_block);
  // A limit of 1024 gives 256, 128 stays 128, and 0 passes through as 0.
  return m < kMaxBlockSize ? m : kMaxBlockSize;
}

std::uint32_t num_blocks(std::uint32_t n, std::uint32_t block_size) noexcept {
  return (n + block_size - 1) / block_size;
}

std::optional<std::uint64_t> parse_cluster_size(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap: at 1844674407370955161 a further digit 5 is
    // accepted and gives 2^64 - 1, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t cluster_size_for(std::uint32_t num_hyperedges) {
  if (num_hyperedges < 5000) return 2;
  // The two guards keep the index in range: 5000 maps to entry 0 and 49999 to entry 44.
  if (num_hyperedges < 50000) return kClusterSizeTable[num_hyperedges / 1000 - 5];
  auto looked_up = kav::env_var("CLUSTER_SIZE");
  const std::string text = looked_up ? std::move(*looked_up) : std::string("8");
  return parse_cluster_size(text).value_or(kDefaultClusterSize);
}

std::uint64_t move_scratch_len(std::uint32_t num_nodes, std::uint32_t block_size) noexcept {
  return std::uint64_t{num_blocks(num_nodes, block_size)} * block_size * kScratchPerThread;
}

std::uint64_t move_scratch_b_len(std::uint32_t num_parts, std::uint64_t scratch_len) noexcept {
  return num_parts > 64 ? scratch_len : 1;
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
