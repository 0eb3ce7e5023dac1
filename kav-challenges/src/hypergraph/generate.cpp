// Instance generation. The host only draws the parameter table, fetches the kernels, makes and releases
// the buffers, launches sixteen kernels in a fixed order and reads back three words; every bulk step
// runs in the module's kernels.
//
// Release order is carried by declaration order: each buffer, kernel handle and host array is a local
// declared where it is made, so every return and every unwinding fault releases what exists in reverse
// order of creation, the module and stream references last.
#include <algorithm>
#include <bit>
#include <span>
#include <string>
#include <vector>

#include "host_math.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "launching.hpp"

namespace kav_challenges::hypergraph {

namespace {

using namespace detail;

// Above this the 32-bit grid width (C + 1023) >> 10 wraps, and at 2^32 - 1 so does C + 1.
constexpr std::uint32_t kMaxTrackCount = 4294966272u;
constexpr std::uint32_t kMinHyperedgeSize = 2;
constexpr std::uint32_t kMaxHyperedgeSizeCap = 1954;
constexpr std::uint32_t kLevels = 5;
constexpr std::uint32_t kBipartitionSharedBytes = 400;

// The float scalars of the first two kernels. The exponents are 1 - 2.2864 and 1 - 2.5608 evaluated in
// single precision, one unit in the last place away from the floats nearest -1.2864 and -1.5608.
constexpr float kMinNodeWeight = 1.0f;
constexpr float kMaxNodeWeight = 4966.0f;
constexpr float kNodeWeightExponent = 1.0f - 2.2864f;
constexpr float kHyperedgeSizeExponent = 1.0f - 2.5608f;
static_assert(std::bit_cast<std::uint32_t>(kMinNodeWeight) == 0x3f800000u);
static_assert(std::bit_cast<std::uint32_t>(kMaxNodeWeight) == 0x459b3000u);
static_assert(std::bit_cast<std::uint32_t>(kNodeWeightExponent) == 0xbfa4a8c2u);
static_assert(std::bit_cast<std::uint32_t>(kHyperedgeSizeExponent) == 0xbfc7c84cu);

constexpr LaunchDims kSingleThread{{1, 1, 1}, {1, 1, 1}, 0};
constexpr LaunchDims kSingleBlock{{1, 1, 1}, {1024, 1, 1}, 0};

}  // namespace

kav::Result<Challenge> generate_instance(const std::array<std::uint8_t, 32>& seed, const Track& track,
                                         Shared<CudaModule> module_ref, Shared<CudaStream> stream_ref) {
  // Given up last: the stream, then the module.
  const Shared<CudaModule> module = std::move(module_ref);
  const Shared<CudaStream> stream = std::move(stream_ref);
  const CudaStream& s = *stream;

  const std::uint32_t C = track.num_hyperedges;
  if (C > kMaxTrackCount)
    return kav::fail("Track count " + std::to_string(C) + " exceeds the supported maximum of " +
                     std::to_string(kMaxTrackCount));
  const std::uint32_t num_parts = kNumParts;
  const std::uint32_t grid = (C + 1023u) >> 10;
  const LaunchDims per_item{{grid, 1, 1}, {1024, 1, 1}, 0};

  // Receives the six buffers at assembly. Should a release after the assembly fault, the unwinding
  // releases these too: no instance is handed out then.
  Challenge challenge;
  {
    std::vector<float> params(kNumHyperedgeParams);
    draw_hyperedge_params(seed, std::span<float, kNumHyperedgeParams>(params.data(), kNumHyperedgeParams));

    auto k_hyperedge_sizes = module->load_function("generate_hyperedge_sizes");
    if (!k_hyperedge_sizes) return failed(k_hyperedge_sizes.error());
    auto k_finalize_sizes = module->load_function("finalize_hyperedge_sizes");
    if (!k_finalize_sizes) return failed(k_finalize_sizes.error());
    auto k_node_weights = module->load_function("generate_node_weights");
    if (!k_node_weights) return failed(k_node_weights.error());
    auto k_hyperedges = module->load_function("generate_hyperedges");
    if (!k_hyperedges) return failed(k_hyperedges.error());
    auto k_finalize_hyperedges = module->load_function("finalize_hyperedges");
    if (!k_finalize_hyperedges) return failed(k_finalize_hyperedges.error());
    auto k_initialize = module->load_function("initialize_partitioning");
    if (!k_initialize) return failed(k_initialize.error());
    auto k_bipartition = module->load_function("greedy_bipartition");
    if (!k_bipartition) return failed(k_bipartition.error());
    auto k_finalize_bipartition = module->load_function("finalize_bipartition");
    if (!k_finalize_bipartition) return failed(k_finalize_bipartition.error());
    auto k_shuffle = module->load_function("shuffle_nodes");
    if (!k_shuffle) return failed(k_shuffle.error());
    auto k_finalize_shuffle = module->load_function("finalize_shuffle");
    if (!k_finalize_shuffle) return failed(k_finalize_shuffle.error());
    auto k_metric = module->load_function("calc_connectivity_metric");
    if (!k_metric) return failed(k_metric.error());

    // Node weights and hyperedge sizes.
    auto seed_copy = s.memcpy_stod(seed);
    if (!seed_copy) return failed(seed_copy.error());
    auto hyperedge_sizes = s.alloc_zeros<std::int32_t>(C);
    if (!hyperedge_sizes) return failed(hyperedge_sizes.error());
    auto hyperedge_offsets = s.alloc_zeros<std::int32_t>(static_cast<std::uint32_t>(C + 1u));
    if (!hyperedge_offsets) return failed(hyperedge_offsets.error());
    auto node_weights = s.alloc_zeros<std::int32_t>(C);
    if (!node_weights) return failed(node_weights.error());
    auto total_counter = s.alloc_zeros<std::uint32_t>(1);
    if (!total_counter) return failed(total_counter.error());

    if (auto r = launch_and_wait(s, *k_node_weights, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_read(*seed_copy)
                                       .push_scalar(C)
                                       .push_scalar(kMinNodeWeight)
                                       .push_scalar(kMaxNodeWeight)
                                       .push_scalar(kNodeWeightExponent)
                                       .push_write(*node_weights);
                                 });
        !r)
      return failed(r.error());

    const std::uint32_t max_hyperedge_size = std::min(C, kMaxHyperedgeSizeCap);
    if (auto r = launch_and_wait(s, *k_hyperedge_sizes, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_read(*seed_copy)
                                       .push_scalar(C)
                                       .push_scalar(kMinHyperedgeSize)
                                       .push_scalar(max_hyperedge_size)
                                       .push_scalar(kHyperedgeSizeExponent)
                                       .push_write(*hyperedge_sizes);
                                 });
        !r)
      return failed(r.error());

    if (auto r = launch_and_wait(
            s, *k_finalize_sizes, kSingleThread,
            [&](LaunchArgs& a) {
              a.push_scalar(C).push_read(*hyperedge_sizes).push_write(*hyperedge_offsets).push_write(*total_counter);
            });
        !r)
      return failed(r.error());
    const auto total = read_word(s, *total_counter);
    if (!total) return failed(total.error());
    const std::uint32_t T = *total;

    // Hyperedges and the first node adjacency.
    auto params_copy = s.memcpy_stod(params);
    if (!params_copy) return failed(params_copy.error());
    auto hyperedge_nodes_0 = s.alloc_zeros<std::int32_t>(T);
    if (!hyperedge_nodes_0) return failed(hyperedge_nodes_0.error());
    auto node_degrees_0 = s.alloc_zeros<std::int32_t>(C);
    if (!node_degrees_0) return failed(node_degrees_0.error());
    auto node_hyperedges_0 = s.alloc_zeros<std::int32_t>(T);
    if (!node_hyperedges_0) return failed(node_hyperedges_0.error());
    auto node_offsets_0 = s.alloc_zeros<std::int32_t>(std::uint64_t{C} + 1);
    if (!node_offsets_0) return failed(node_offsets_0.error());

    if (auto r = launch_and_wait(s, *k_hyperedges, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_read(*seed_copy)
                                       .push_scalar(C)
                                       .push_scalar(C)
                                       .push_scalar(T)
                                       .push_read(*hyperedge_sizes)
                                       .push_read(*hyperedge_offsets)
                                       .push_read(*node_weights)
                                       .push_read(*params_copy)
                                       .push_write(*hyperedge_nodes_0)
                                       .push_write(*node_degrees_0);
                                 });
        !r)
      return failed(r.error());

    if (auto r = launch_and_wait(s, *k_finalize_hyperedges, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_scalar(C)
                                       .push_scalar(C)
                                       .push_read(*hyperedge_sizes)
                                       .push_read(*hyperedge_offsets)
                                       .push_read(*hyperedge_nodes_0)
                                       .push_read(*node_degrees_0)
                                       .push_write(*node_hyperedges_0)
                                       .push_write(*node_offsets_0);
                                 });
        !r)
      return failed(r.error());

    // The baseline partition: an initial pass, five bipartition levels, a final pass.
    auto baseline_partition = s.alloc_zeros<std::uint32_t>(C);
    if (!baseline_partition) return failed(baseline_partition.error());
    auto partition_aux = s.alloc_zeros<std::uint32_t>(C);
    if (!partition_aux) return failed(partition_aux.error());

    if (auto r = launch_and_wait(
            s, *k_initialize, per_item,
            [&](LaunchArgs& a) {
              a.push_scalar(C).push_read(*node_degrees_0).push_write(*baseline_partition).push_write(*partition_aux);
            });
        !r)
      return failed(r.error());

    for (std::uint32_t level = 1; level <= kLevels; ++level) {
      // One bit per hyperedge for each of the level's blocks; fresh and zero at every level.
      const std::uint32_t words = ((C + 63u) >> 6) << level;
      auto hyperedge_bits_0 = s.alloc_zeros<std::uint64_t>(words);
      if (!hyperedge_bits_0) return failed(hyperedge_bits_0.error());
      auto hyperedge_bits_1 = s.alloc_zeros<std::uint64_t>(words);
      if (!hyperedge_bits_1) return failed(hyperedge_bits_1.error());
      // The partition as the previous level left it, since the launch rewrites baseline_partition.
      CudaSlice<std::uint32_t> partition_snapshot = baseline_partition->clone();

      const LaunchDims dims{{1u << level, 1, 1}, {1024, 1, 1}, kBipartitionSharedBytes};
      if (auto r = launch_and_wait(s, *k_bipartition, dims,
                                   [&](LaunchArgs& a) {
                                     a.push_scalar(level)
                                         .push_scalar(C)
                                         .push_scalar(C)
                                         .push_read(*node_hyperedges_0)
                                         .push_read(*node_offsets_0)
                                         .push_read(*partition_aux)
                                         .push_read(*node_degrees_0)
                                         .push_read(partition_snapshot)
                                         .push_write(*baseline_partition)
                                         .push_write(*hyperedge_bits_0)
                                         .push_write(*hyperedge_bits_1);
                                   });
          !r)
        return failed(r.error());
    }

    if (auto r = launch_and_wait(
            s, *k_finalize_bipartition, kSingleBlock,
            [&](LaunchArgs& a) { a.push_scalar(C).push_scalar(num_parts).push_write(*baseline_partition); });
        !r)
      return failed(r.error());

    // The node shuffle, which renumbers the nodes and may drop some.
    auto shuffle_scratch_a = s.alloc_zeros<std::uint32_t>(C);
    if (!shuffle_scratch_a) return failed(shuffle_scratch_a.error());
    auto shuffled_partition = s.alloc_zeros<std::uint32_t>(C);
    if (!shuffled_partition) return failed(shuffled_partition.error());
    auto hyperedge_nodes = s.alloc_zeros<std::int32_t>(T);
    if (!hyperedge_nodes) return failed(hyperedge_nodes.error());
    auto shuffle_scratch_b = s.alloc_zeros<std::uint32_t>(C);
    if (!shuffle_scratch_b) return failed(shuffle_scratch_b.error());
    auto node_degrees = s.alloc_zeros<std::int32_t>(C);
    if (!node_degrees) return failed(node_degrees.error());
    auto removed_counter = s.alloc_zeros<std::uint32_t>(1);
    if (!removed_counter) return failed(removed_counter.error());

    if (auto r = launch_and_wait(s, *k_shuffle, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_read(*seed_copy)
                                       .push_scalar(C)
                                       .push_read(*baseline_partition)
                                       .push_read(*hyperedge_sizes)
                                       .push_read(*hyperedge_offsets)
                                       .push_read(*hyperedge_nodes_0)
                                       .push_read(*node_degrees_0)
                                       .push_read(*node_hyperedges_0)
                                       .push_read(*node_offsets_0)
                                       .push_read(*node_weights)
                                       .push_read(*partition_aux)
                                       .push_write(*shuffle_scratch_a)
                                       .push_write(*shuffled_partition)
                                       .push_write(*hyperedge_nodes)
                                       .push_write(*shuffle_scratch_b)
                                       .push_write(*node_degrees)
                                       .push_write(*removed_counter);
                                 });
        !r)
      return failed(r.error());
    const auto removed = read_word(s, *removed_counter);
    if (!removed) return failed(removed.error());
    // The module keeps the removed count within C; it is not range-checked here.
    const std::uint32_t num_nodes = C - *removed;

    if (auto r = launch_and_wait(s, *k_finalize_shuffle, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_read(*seed_copy)
                                       .push_scalar(C)
                                       .push_read(*hyperedge_sizes)
                                       .push_read(*hyperedge_offsets)
                                       .push_write(*hyperedge_nodes);
                                 });
        !r)
      return failed(r.error());

    // The node adjacency again, for the final numbering.
    auto node_hyperedges = s.alloc_zeros<std::int32_t>(T);
    if (!node_hyperedges) return failed(node_hyperedges.error());
    auto node_offsets = s.alloc_zeros<std::int32_t>(std::uint64_t{num_nodes} + 1);
    if (!node_offsets) return failed(node_offsets.error());

    if (auto r = launch_and_wait(s, *k_finalize_hyperedges, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_scalar(num_nodes)
                                       .push_scalar(C)
                                       .push_read(*hyperedge_sizes)
                                       .push_read(*hyperedge_offsets)
                                       .push_read(*hyperedge_nodes)
                                       .push_read(*node_degrees)
                                       .push_write(*node_hyperedges)
                                       .push_write(*node_offsets);
                                 });
        !r)
      return failed(r.error());

    // The baseline metric of the generator's own partition, in the final numbering.
    auto metric = s.alloc_zeros<std::uint32_t>(1);
    if (!metric) return failed(metric.error());
    if (auto r = launch_and_wait(s, *k_metric, per_item,
                                 [&](LaunchArgs& a) {
                                   a.push_scalar(C)
                                       .push_read(*hyperedge_offsets)
                                       .push_read(*hyperedge_nodes)
                                       .push_read(*shuffled_partition)
                                       .push_write(*metric);
                                 });
        !r)
      return failed(r.error());
    const auto baseline_metric = read_word(s, *metric);
    if (!baseline_metric) return failed(baseline_metric.error());

    challenge.hyperedge_sizes = std::move(*hyperedge_sizes);
    challenge.hyperedge_offsets = std::move(*hyperedge_offsets);
    challenge.hyperedge_nodes = std::move(*hyperedge_nodes);
    challenge.node_degrees = std::move(*node_degrees);
    challenge.node_offsets = std::move(*node_offsets);
    challenge.node_hyperedges = std::move(*node_hyperedges);
    challenge.seed = seed;
    challenge.num_hyperedges = C;
    challenge.num_nodes = num_nodes;
    challenge.num_parts = num_parts;
    challenge.max_part_size = max_part_size(num_nodes, num_parts);
    challenge.total_connections = T;
    challenge.baseline_connectivity_metric = *baseline_metric;
  }  // Releases every buffer, handle and host array that did not pass into the instance.
  return kav::Result<Challenge>(std::move(challenge));
}

}  // namespace kav_challenges::hypergraph
