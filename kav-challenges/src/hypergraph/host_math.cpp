// Compiled with -ffp-contract=off: each product and each sum below is rounded on its own, as the
// kernels and every other implementation of the challenge expect.
#include "host_math.hpp"

#include <cmath>
#include <limits>

#include "kav/kernels/chacha12.h"

namespace kav_challenges::hypergraph::detail {

namespace {

// A uniform single-precision number in [0, 1): the 24 high bits of the word, scaled exactly.
float to_uniform(std::uint32_t word) { return static_cast<float>(word >> 8) * 0x1p-24f; }

}  // namespace

void draw_hyperedge_params(const std::array<std::uint8_t, 32>& seed, std::span<float, kNumHyperedgeParams> params) {
  std::uint32_t key[8];
  kav_chacha::key_from_bytes(seed.data(), key);
  std::uint32_t block[16];
  kav_chacha::chacha12_block(key, 0, 0, block);
  float u[7];
  for (int i = 0; i < 7; ++i) u[i] = to_uniform(block[i]);

  params[0] = 20.0f;
  params[1] = 20.0f + 4.0f * u[0];
  params[2] = 19.0f + 14.0f * u[1];
  params[3] = 20.0f + 6.0f * u[2];
  params[4] = 1.0f + 15.0f * u[3];
  params[5] = 0.3f * u[4];
  params[6] = 0.1f * u[5];
  params[7] = 0.01f * u[6];
  for (std::size_t i = 8; i < kNumHyperedgeParams; ++i) params[i] = 0.0f;
}

std::uint32_t max_part_size(std::uint32_t num_nodes, std::uint32_t num_parts) {
  const float per_part = static_cast<float>(num_nodes) / static_cast<float>(num_parts);
  const float with_slack = per_part * 1.03f;
  const float limit = std::ceil(with_slack);
  // Saturating, as a float-to-integer conversion beyond the range would be undefined.
  if (!(limit < 4294967296.0f)) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(limit);
}

}  // namespace kav_challenges::hypergraph::detail
