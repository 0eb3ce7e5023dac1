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

    KAV_TRY(k_hyperedge_sizes, module->load_function("generate_hyperedge_sizes"));
    KAV_TRY(k_finalize_sizes, module->load_function("finalize_hyperedge_sizes"));
    KAV_TRY(k_node_weights, module->load_function("generate_node_weights"));
    KAV_TRY(k_hyperedges, module->load_function("generate_hyperedges"));
    KAV_TRY(k_finalize_hyperedges, module->load_function("finalize_hyperedges"));
    KAV_TRY(k_initialize, module->load_function("initialize_partitioning"));
    KAV_TRY(k_bipartition, module->load_function("greedy_bipartition"));
    KAV_TRY(k_finalize_bipartition, module->load_function("finalize_bipartition"));
    KAV_TRY(k_shuffle, module->load_function("shuffle_nodes"));
    KAV_TRY(k_finalize_shuffle, module->load_function("finalize_shuffle"));
    KAV_TRY(k_metric, module->load_function("calc_connectivity_metric"));

    // Node weights and hyperedge sizes.
    KAV_TRY(seed_copy, s.memcpy_stod(seed));
    KAV_TRY(hyperedge_sizes, s.alloc_zeros<std::int32_t>(C));
    KAV_TRY(hyperedge_offsets, s.alloc_zeros<std::int32_t>(static_cast<std::uint32_t>(C + 1u)));
    KAV_TRY(node_weights, s.alloc_zeros<std::int32_t>(C));
    KAV_TRY(total_counter, s.alloc_zeros<std::uint32_t>(1));

    KAV_TRY_VOID(launch_and_wait(s, k_node_weights, per_item, [&](LaunchArgs& a) {
      a.push_read(seed_copy)
          .push_scalar(C)
          .push_scalar(kMinNodeWeight)
          .push_scalar(kMaxNodeWeight)
          .push_scalar(kNodeWeightExponent)
          .push_write(node_weights);
    }));

    const std::uint32_t max_hyperedge_size = std::min(C, kMaxHyperedgeSizeCap);
    KAV_TRY_VOID(launch_and_wait(s, k_hyperedge_sizes, per_item, [&](LaunchArgs& a) {
      a.push_read(seed_copy)
          .push_scalar(C)
          .push_scalar(kMinHyperedgeSize)
          .push_scalar(max_hyperedge_size)
          .push_scalar(kHyperedgeSizeExponent)
          .push_write(hyperedge_sizes);
    }));

    KAV_TRY_VOID(launch_and_wait(s, k_finalize_sizes, kSingleThread, [&](LaunchArgs& a) {
      a.push_scalar(C).push_read(hyperedge_sizes).push_write(hyperedge_offsets).push_write(total_counter);
    }));
    KAV_TRY(total, read_word(s, total_counter));
    const std::uint32_t T = total;

    // Hyperedges and the first node adjacency.
    KAV_TRY(params_copy, s.memcpy_stod(params));
    KAV_TRY(hyperedge_nodes_0, s.alloc_zeros<std::int32_t>(T));
    KAV_TRY(node_degrees_0, s.alloc_zeros<std::int32_t>(C));
    KAV_TRY(node_hyperedges_0, s.alloc_zeros<std::int32_t>(T));
    KAV_TRY(node_offsets_0, s.alloc_zeros<std::int32_t>(std::uint64_t{C} + 1));

    KAV_TRY_VOID(launch_and_wait(s, k_hyperedges, per_item, [&](LaunchArgs& a) {
      a.push_read(seed_copy)
          .push_scalar(C)
          .push_scalar(C)
          .push_scalar(T)
          .push_read(hyperedge_sizes)
          .push_read(hyperedge_offsets)
          .push_read(node_weights)
          .push_read(params_copy)
          .push_write(hyperedge_nodes_0)
          .push_write(node_degrees_0);
    }));

    KAV_TRY_VOID(launch_and_wait(s, k_finalize_hyperedges, per_item, [&](LaunchArgs& a) {
      a.push_scalar(C)
          .push_scalar(C)
          .push_read(hyperedge_sizes)
          .push_read(hyperedge_offsets)
          .push_read(hyperedge_nodes_0)
          .push_read(node_degrees_0)
          .push_write(node_hyperedges_0)
          .push_write(node_offsets_0);
    }));

    // The baseline partition: an initial pass, five bipartition levels, a final pass.
    KAV_TRY(baseline_partition, s.alloc_zeros<std::uint32_t>(C));
    KAV_TRY(partition_aux, s.alloc_zeros<std::uint32_t>(C));

    KAV_TRY_VOID(launch_and_wait(s, k_initialize, per_item, [&](LaunchArgs& a) {
      a.push_scalar(C).push_read(node_degrees_0).push_write(baseline_partition).push_write(partition_aux);
    }));

    for (std::uint32_t level = 1; level <= kLevels; ++level) {
      // One bit per hyperedge for each of the level's blocks; fresh and zero at every level.
      const std::uint32_t words = ((C + 63u) >> 6) << level;
      KAV_TRY(hyperedge_bits_0, s.alloc_zeros<std::uint64_t>(words));
      KAV_TRY(hyperedge_bits_1, s.alloc_zeros<std::uint64_t>(words));
      // The partition as the previous level left it, since the launch rewrites baseline_partition.
      CudaSlice<std::uint32_t> partition_snapshot = baseline_partition.clone();

      const LaunchDims dims{{1u << level, 1, 1}, {1024, 1, 1}, kBipartitionSharedBytes};
      KAV_TRY_VOID(launch_and_wait(s, k_bipartition, dims, [&](LaunchArgs& a) {
        a.push_scalar(level)
            .push_scalar(C)
            .push_scalar(C)
            .push_read(node_hyperedges_0)
            .push_read(node_offsets_0)
            .push_read(partition_aux)
            .push_read(node_degrees_0)
            .push_read(partition_snapshot)
            .push_write(baseline_partition)
            .push_write(hyperedge_bits_0)
            .push_write(hyperedge_bits_1);
      }));
    }

    KAV_TRY_VOID(launch_and_wait(s, k_finalize_bipartition, kSingleBlock, [&](LaunchArgs& a) {
      a.push_scalar(C).push_scalar(num_parts).push_write(baseline_partition);
    }));

    // The node shuffle, which renumbers the nodes and may drop some.
    KAV_TRY(shuffle_scratch_a, s.alloc_zeros<std::uint32_t>(C));
    KAV_TRY(shuffled_partition, s.alloc_zeros<std::uint32_t>(C));
    KAV_TRY(hyperedge_nodes, s.alloc_zeros<std::int32_t>(T));
    KAV_TRY(shuffle_scratch_b, s.alloc_zeros<std::uint32_t>(C));
    KAV_TRY(node_degrees, s.alloc_zeros<std::int32_t>(C));
    KAV_TRY(removed_counter, s.alloc_zeros<std::uint32_t>(1));

    KAV_TRY_VOID(launch_and_wait(s, k_shuffle, per_item, [&](LaunchArgs& a) {
      a.push_read(seed_copy)
          .push_scalar(C)
          .push_read(baseline_partition)
          .push_read(hyperedge_sizes)
          .push_read(hyperedge_offsets)
          .push_read(hyperedge_nodes_0)
          .push_read(node_degrees_0)
          .push_read(node_hyperedges_0)
          .push_read(node_offsets_0)
          .push_read(node_weights)
          .push_read(partition_aux)
          .push_write(shuffle_scratch_a)
          .push_write(shuffled_partition)
          .push_write(hyperedge_nodes)
          .push_write(shuffle_scratch_b)
          .push_write(node_degrees)
          .push_write(removed_counter);
    }));
    KAV_TRY(removed, read_word(s, removed_counter));
    // The module keeps the removed count within C; it is not range-checked here.
    const std::uint32_t num_nodes = C - removed;

    KAV_TRY_VOID(launch_and_wait(s, k_finalize_shuffle, per_item, [&](LaunchArgs& a) {
      a.push_read(seed_copy)
          .push_scalar(C)
          .push_read(hyperedge_sizes)
          .push_read(hyperedge_offsets)
          .push_write(hyperedge_nodes);
    }));

    // The node adjacency again, for the final numbering.
    KAV_TRY(node_hyperedges, s.alloc_zeros<std::int32_t>(T));
    KAV_TRY(node_offsets, s.alloc_zeros<std::int32_t>(std::uint64_t{num_nodes} + 1));

    KAV_TRY_VOID(launch_and_wait(s, k_finalize_hyperedges, per_item, [&](LaunchArgs& a) {
      a.push_scalar(num_nodes)
          .push_scalar(C)
          .push_read(hyperedge_sizes)
          .push_read(hyperedge_offsets)
          .push_read(hyperedge_nodes)
          .push_read(node_degrees)
          .push_write(node_hyperedges)
          .push_write(node_offsets);
    }));

    // The baseline metric of the generator's own partition, in the final numbering.
    KAV_TRY(metric, s.alloc_zeros<std::uint32_t>(1));
    KAV_TRY_VOID(launch_and_wait(s, k_metric, per_item, [&](LaunchArgs& a) {
      a.push_scalar(C)
          .push_read(hyperedge_offsets)
          .push_read(hyperedge_nodes)
          .push_read(shuffled_partition)
          .push_write(metric);
    }));
    KAV_TRY(baseline_metric, read_word(s, metric));

    challenge.hyperedge_sizes = std::move(hyperedge_sizes);
    challenge.hyperedge_offsets = std::move(hyperedge_offsets);
    challenge.hyperedge_nodes = std::move(hyperedge_nodes);
    challenge.node_degrees = std::move(node_degrees);
    challenge.node_offsets = std::move(node_offsets);
    challenge.node_hyperedges = std::move(node_hyperedges);
    challenge.seed = seed;
    challenge.num_hyperedges = C;
    challenge.num_nodes = num_nodes;
    challenge.num_parts = num_parts;
    challenge.max_part_size = max_part_size(num_nodes, num_parts);
    challenge.total_connections = T;
    challenge.baseline_connectivity_metric = baseline_metric;
  }  // Releases every buffer, handle and host array that did not pass into the instance.
  return kav::Result<Challenge>(std::move(challenge));
}

}  // namespace kav_challenges::hypergraph
