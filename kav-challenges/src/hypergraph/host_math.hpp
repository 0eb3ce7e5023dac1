// The two pieces of host arithmetic of instance generation, out of line so that tests can check them
// bit for bit: the parameter table drawn from the seed, and the part-size limit.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace kav_challenges::hypergraph::detail {

inline constexpr std::uint32_t kNumParts = 64;
inline constexpr std::size_t kNumHyperedgeParams = 20;

// Fills the parameter table from the first seven 32-bit words of the ChaCha12 keystream keyed by
// `seed` (block 0, stream 0).
void draw_hyperedge_params(const std::array<std::uint8_t, 32>& seed, std::span<float, kNumHyperedgeParams> params);

// ceil(float(num_nodes) / float(num_parts) * 1.03f) in single precision, saturated to 32 bits.
std::uint32_t max_part_size(std::uint32_t num_nodes, std::uint32_t num_parts);

}  // namespace kav_challenges::hypergraph::detail
