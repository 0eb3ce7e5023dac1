// The host-side steps of solve_challenge that can be exercised on their own: launch geometry, the
// cluster size, the scratch length, the candidate collection and the two priority sorts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kav_algorithms::hypergraph::hyper_improved {

// Threads per block of the grid-wide kernels: maxThreadsPerBlock taken as unsigned, at most 256. A 0
// here is the caller's fault to raise (see solve_challenge).
std::uint32_t block_size_for(std::int32_t max_threads_per_block) noexcept;

// Blocks needed for n items, in unsigned 32-bit arithmetic.
std::uint32_t num_blocks(std::uint32_t n, std::uint32_t block_size) noexcept;

// The clustering granularity: 2 below 5000 hyperedges, a fixed table per thousand up to 49999, and from
// 50000 the environment variable "CLUSTER_SIZE" (8 when unset, not UTF-8 or not a number).
std::uint64_t cluster_size_for(std::uint32_t num_hyperedges);

// "CLUSTER_SIZE" text as an unsigned 64-bit decimal with an optional leading plus sign; nothing else
// (no spaces, no minus sign, no second sign) and no value above 2^64 - 1 is accepted.
std::optional<std::uint64_t> parse_cluster_size(std::string_view text) noexcept;

// Elements of move_scratch_a: num_blocks(num_nodes) * block_size * 3000. Formed in 64 bits: the kernel
// relies on the buffer being that long, so the count must not wrap.
std::uint64_t move_scratch_len(std::uint32_t num_nodes, std::uint32_t block_size) noexcept;
// Elements of move_scratch_b: the scratch length only for more than 64 parts, else 1.
std::uint64_t move_scratch_b_len(std::uint32_t num_parts, std::uint64_t scratch_len) noexcept;

// The slots whose flag is 1 or more (signed), in ascending order: the candidates of a refinement round.
std::vector<std::uint64_t> flagged_slots(std::span<const std::int32_t> flags);

// One proposal of the refinement kernel.
struct RefinementMove {
  std::int32_t node;
  std::int32_t part;
  std::int32_t priority;
  friend bool operator==(const RefinementMove&, const RefinementMove&) = default;
};
static_assert(sizeof(RefinementMove) == 12 && alignof(RefinementMove) == 4);

// Orders node indices by descending priorities[index], stable. An index at or beyond the key array's
// length is a fault.
void sort_node_order(std::vector<std::uint64_t>& node_order, std::span<const std::int32_t> priorities);

// Orders moves by descending priority, stable.
void sort_moves(std::vector<RefinementMove>& moves);

}  // namespace kav_algorithms::hypergraph::hyper_improved
