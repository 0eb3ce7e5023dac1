// Instance generation. The host only draws the parameter table, fetches the kernels, makes and releases
// the buffers, launches sixteen kernels in a fixed order and reads back three words; every bulk step
// runs in the module's kernels.
//
// generate_instance runs the stages below in order: draws, kernel fetches, sizes and weights,
// hyperedges, adjacency, baseline, shuffle, adjacency again, metric. A stage takes the buffers it
// reads as const references and those it only writes into as references, and gives the buffers it
// makes in a record whose members are in creation order.
//
// Release order is carried by declaration order: a stage's record is held in a local of
// generate_instance declared after the records of the stages before it, and inside a stage each buffer
// is a local or member made where it is declared. So every return and every unwinding fault releases
// what exists in reverse order of creation, the module and stream references last.
#include <algorithm>
#include <bit>
#include <span>
#include <string>
#include <utility>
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

// What every stage launches on: the stream, the track's count C (the hyperedges, and the nodes until
// the shuffle) and the grid of one thread per hyperedge.
struct Frame {
  const CudaStream& stream;
  std::uint32_t C;
  LaunchDims per_item;
};

// The eleven kernels, fetched in member order before any device memory is made.
struct Kernels {
  CudaFunction hyperedge_sizes;
  CudaFunction finalize_sizes;
  CudaFunction node_weights;
  CudaFunction hyperedges;
  CudaFunction finalize_hyperedges;
  CudaFunction initialize;
  CudaFunction bipartition;
  CudaFunction finalize_bipartition;
  CudaFunction shuffle;
  CudaFunction finalize_shuffle;
  CudaFunction metric;
};

// The seed's device copy, which the later draws read too, and the instance's sizes and node weights.
struct SizesAndWeights {
  CudaSlice<std::uint8_t> seed;
  CudaSlice<std::int32_t> hyperedge_sizes;
  CudaSlice<std::int32_t> hyperedge_offsets;
  CudaSlice<std::int32_t> node_weights;
  CudaSlice<std::uint32_t> total_counter;
  std::uint32_t total_connections;  // T, the counter's value
};

// The node side of the adjacency: made zero-filled, then filled by fill_adjacency.
struct Adjacency {
  CudaSlice<std::int32_t> node_hyperedges;
  CudaSlice<std::int32_t> node_offsets;
};

// The hyperedges as first drawn, and the first node adjacency's buffers.
struct Hyperedges {
  CudaSlice<float> params;
  CudaSlice<std::int32_t> hyperedge_nodes;
  CudaSlice<std::int32_t> node_degrees;
  Adjacency adjacency;
};

// The generator's own 64-part partition, and which nodes count towards its balance (those in a
// hyperedge).
struct Baseline {
  CudaSlice<std::uint32_t> partition;
  CudaSlice<std::uint32_t> partition_aux;
};

// The nodes renumbered, some dropped: the final hyperedges and degrees, and the baseline in the new
// numbering.
struct Shuffled {
  CudaSlice<std::uint32_t> scratch_a;
  CudaSlice<std::uint32_t> partition;
  CudaSlice<std::int32_t> hyperedge_nodes;
  CudaSlice<std::uint32_t> scratch_b;
  CudaSlice<std::int32_t> node_degrees;
  CudaSlice<std::uint32_t> removed_counter;
  std::uint32_t num_nodes;  // C less the counter's value
};

// The baseline's connectivity metric, and the accumulator it was read from.
struct Metric {
  CudaSlice<std::uint32_t> accumulator;
  std::uint32_t value;
};

// The parameter table, kept until the end, after the kernel handles.
std::vector<float> draw_params(const std::array<std::uint8_t, 32>& seed) {
  std::vector<float> params(kNumHyperedgeParams);
  draw_hyperedge_params(seed, std::span<float, kNumHyperedgeParams>(params.data(), kNumHyperedgeParams));
  return params;
}

kav::Result<Kernels> fetch_kernels(const CudaModule& module) {
  static constexpr std::pair<const char*, CudaFunction Kernels::*> kFetches[] = {
      {"generate_hyperedge_sizes", &Kernels::hyperedge_sizes},
      {"finalize_hyperedge_sizes", &Kernels::finalize_sizes},
      {"generate_node_weights", &Kernels::node_weights},
      {"generate_hyperedges", &Kernels::hyperedges},
      {"finalize_hyperedges", &Kernels::finalize_hyperedges},
      {"initialize_partitioning", &Kernels::initialize},
      {"greedy_bipartition", &Kernels::bipartition},
      {"finalize_bipartition", &Kernels::finalize_bipartition},
      {"shuffle_nodes", &Kernels::shuffle},
      {"finalize_shuffle", &Kernels::finalize_shuffle},
      {"calc_connectivity_metric", &Kernels::metric}};
  Kernels kernels;
  for (const auto& [name, member] : kFetches) {
    KAV_TRY(kernel, module.load_function(name));
    kernels.*member = std::move(kernel);
  }
  return kernels;
}

kav::Result<SizesAndWeights> make_sizes_and_weights(const Frame& f, const Kernels& k,
                                                    const std::array<std::uint8_t, 32>& seed) {
  const CudaStream& s = f.stream;
  const std::uint32_t C = f.C;
  KAV_TRY(seed_copy, s.memcpy_stod(seed));
  KAV_TRY(hyperedge_sizes, s.alloc_zeros<std::int32_t>(C));
  KAV_TRY(hyperedge_offsets, s.alloc_zeros<std::int32_t>(static_cast<std::uint32_t>(C + 1u)));
  KAV_TRY(node_weights, s.alloc_zeros<std::int32_t>(C));
  KAV_TRY(total_counter, s.alloc_zeros<std::uint32_t>(1));

  KAV_TRY_VOID(launch_and_wait(s, k.node_weights, f.per_item, [&](LaunchArgs& a) {
    a.push_read(seed_copy)
        .push_scalar(C)
        .push_scalar(kMinNodeWeight)
        .push_scalar(kMaxNodeWeight)
        .push_scalar(kNodeWeightExponent)
        .push_write(node_weights);
  }));

  const std::uint32_t max_hyperedge_size = std::min(C, kMaxHyperedgeSizeCap);
  KAV_TRY_VOID(launch_and_wait(s, k.hyperedge_sizes, f.per_item, [&](LaunchArgs& a) {
    a.push_read(seed_copy)
        .push_scalar(C)
        .push_scalar(kMinHyperedgeSize)
        .push_scalar(max_hyperedge_size)
        .push_scalar(kHyperedgeSizeExponent)
        .push_write(hyperedge_sizes);
  }));

  KAV_TRY_VOID(launch_and_wait(s, k.finalize_sizes, kSingleThread, [&](LaunchArgs& a) {
    a.push_scalar(C).push_read(hyperedge_sizes).push_write(hyperedge_offsets).push_write(total_counter);
  }));
  KAV_TRY(total, read_word(s, total_counter));
  return SizesAndWeights{std::move(seed_copy),    std::move(hyperedge_sizes), std::move(hyperedge_offsets),
                         std::move(node_weights), std::move(total_counter),   total};
}

// Zero-filled adjacency buffers for num_nodes nodes and T connections.
kav::Result<Adjacency> make_adjacency(const CudaStream& s, std::uint32_t T, std::uint32_t num_nodes) {
  KAV_TRY(node_hyperedges, s.alloc_zeros<std::int32_t>(T));
  KAV_TRY(node_offsets, s.alloc_zeros<std::int32_t>(std::uint64_t{num_nodes} + 1));
  return Adjacency{std::move(node_hyperedges), std::move(node_offsets)};
}

// Draws every hyperedge's nodes. The first adjacency's buffers are made here, before the launch, and
// filled by the next stage.
kav::Result<Hyperedges> make_hyperedges(const Frame& f, const Kernels& k, const std::vector<float>& params,
                                        const SizesAndWeights& sw) {
  const CudaStream& s = f.stream;
  const std::uint32_t C = f.C, T = sw.total_connections;
  KAV_TRY(params_copy, s.memcpy_stod(params));
  KAV_TRY(hyperedge_nodes, s.alloc_zeros<std::int32_t>(T));
  KAV_TRY(node_degrees, s.alloc_zeros<std::int32_t>(C));
  KAV_TRY(adjacency, make_adjacency(s, T, C));

  KAV_TRY_VOID(launch_and_wait(s, k.hyperedges, f.per_item, [&](LaunchArgs& a) {
    a.push_read(sw.seed)
        .push_scalar(C)
        .push_scalar(C)
        .push_scalar(T)
        .push_read(sw.hyperedge_sizes)
        .push_read(sw.hyperedge_offsets)
        .push_read(sw.node_weights)
        .push_read(params_copy)
        .push_write(hyperedge_nodes)
        .push_write(node_degrees);
  }));
  return Hyperedges{std::move(params_copy), std::move(hyperedge_nodes), std::move(node_degrees), std::move(adjacency)};
}

// Each node's hyperedges, from the hyperedges' nodes and the nodes' degrees, for num_nodes nodes.
kav::Result<void> fill_adjacency(const Frame& f, const Kernels& k, std::uint32_t num_nodes, const SizesAndWeights& sw,
                                 const CudaSlice<std::int32_t>& hyperedge_nodes,
                                 const CudaSlice<std::int32_t>& node_degrees, Adjacency& adjacency) {
  KAV_TRY_VOID(launch_and_wait(f.stream, k.finalize_hyperedges, f.per_item, [&](LaunchArgs& a) {
    a.push_scalar(num_nodes)
        .push_scalar(f.C)
        .push_read(sw.hyperedge_sizes)
        .push_read(sw.hyperedge_offsets)
        .push_read(hyperedge_nodes)
        .push_read(node_degrees)
        .push_write(adjacency.node_hyperedges)
        .push_write(adjacency.node_offsets);
  }));
  return {};
}

// One bipartition level, on 2^level blocks: each part the level before made is split in two.
kav::Result<void> bipartition_level(const Frame& f, const Kernels& k, std::uint32_t level, const Hyperedges& first,
                                    Baseline& baseline) {
  const CudaStream& s = f.stream;
  // One bit per hyperedge for each of the level's blocks; fresh and zero at every level.
  const std::uint32_t words = ((f.C + 63u) >> 6) << level;
  KAV_TRY(hyperedge_bits_0, s.alloc_zeros<std::uint64_t>(words));
  KAV_TRY(hyperedge_bits_1, s.alloc_zeros<std::uint64_t>(words));
  // The partition as the previous level left it, since the launch rewrites the partition.
  CudaSlice<std::uint32_t> partition_snapshot = baseline.partition.clone();

  const LaunchDims dims{{1u << level, 1, 1}, {1024, 1, 1}, kBipartitionSharedBytes};
  KAV_TRY_VOID(launch_and_wait(s, k.bipartition, dims, [&](LaunchArgs& a) {
    a.push_scalar(level)
        .push_scalar(f.C)
        .push_scalar(f.C)
        .push_read(first.adjacency.node_hyperedges)
        .push_read(first.adjacency.node_offsets)
        .push_read(baseline.partition_aux)
        .push_read(first.node_degrees)
        .push_read(partition_snapshot)
        .push_write(baseline.partition)
        .push_write(hyperedge_bits_0)
        .push_write(hyperedge_bits_1);
  }));
  return {};
}  // Releases the level's snapshot and bit buffers, newest first.

// The generator's own partition: an initial pass, five bipartition levels, a final pass.
kav::Result<Baseline> make_baseline(const Frame& f, const Kernels& k, const Hyperedges& first) {
  const CudaStream& s = f.stream;
  KAV_TRY(partition, s.alloc_zeros<std::uint32_t>(f.C));
  KAV_TRY(partition_aux, s.alloc_zeros<std::uint32_t>(f.C));
  Baseline baseline{std::move(partition), std::move(partition_aux)};

  KAV_TRY_VOID(launch_and_wait(s, k.initialize, f.per_item, [&](LaunchArgs& a) {
    a.push_scalar(f.C).push_read(first.node_degrees).push_write(baseline.partition).push_write(baseline.partition_aux);
  }));
  for (std::uint32_t level = 1; level <= kLevels; ++level)
    KAV_TRY_VOID(bipartition_level(f, k, level, first, baseline));

  const std::uint32_t num_parts = kNumParts;
  KAV_TRY_VOID(launch_and_wait(s, k.finalize_bipartition, kSingleBlock, [&](LaunchArgs& a) {
    a.push_scalar(f.C).push_scalar(num_parts).push_write(baseline.partition);
  }));
  return baseline;
}

// Renumbers the nodes, which may drop some, and carries the hyperedges and the baseline over.
kav::Result<Shuffled> shuffle(const Frame& f, const Kernels& k, const SizesAndWeights& sw, const Hyperedges& first,
                              const Baseline& baseline) {
  const CudaStream& s = f.stream;
  const std::uint32_t C = f.C;
  KAV_TRY(scratch_a, s.alloc_zeros<std::uint32_t>(C));
  KAV_TRY(partition, s.alloc_zeros<std::uint32_t>(C));
  KAV_TRY(hyperedge_nodes, s.alloc_zeros<std::int32_t>(sw.total_connections));
  KAV_TRY(scratch_b, s.alloc_zeros<std::uint32_t>(C));
  KAV_TRY(node_degrees, s.alloc_zeros<std::int32_t>(C));
  KAV_TRY(removed_counter, s.alloc_zeros<std::uint32_t>(1));

  KAV_TRY_VOID(launch_and_wait(s, k.shuffle, f.per_item, [&](LaunchArgs& a) {
    a.push_read(sw.seed)
        .push_scalar(C)
        .push_read(baseline.partition)
        .push_read(sw.hyperedge_sizes)
        .push_read(sw.hyperedge_offsets)
        .push_read(first.hyperedge_nodes)
        .push_read(first.node_degrees)
        .push_read(first.adjacency.node_hyperedges)
        .push_read(first.adjacency.node_offsets)
        .push_read(sw.node_weights)
        .push_read(baseline.partition_aux)
        .push_write(scratch_a)
        .push_write(partition)
        .push_write(hyperedge_nodes)
        .push_write(scratch_b)
        .push_write(node_degrees)
        .push_write(removed_counter);
  }));
  KAV_TRY(removed, read_word(s, removed_counter));
  // The module keeps the removed count within C; it is not range-checked here.
  const std::uint32_t num_nodes = C - removed;

  KAV_TRY_VOID(launch_and_wait(s, k.finalize_shuffle, f.per_item, [&](LaunchArgs& a) {
    a.push_read(sw.seed)
        .push_scalar(C)
        .push_read(sw.hyperedge_sizes)
        .push_read(sw.hyperedge_offsets)
        .push_write(hyperedge_nodes);
  }));
  return Shuffled{std::move(scratch_a),
                  std::move(partition),
                  std::move(hyperedge_nodes),
                  std::move(scratch_b),
                  std::move(node_degrees),
                  std::move(removed_counter),
                  num_nodes};
}

// The connectivity metric of the shuffled baseline over the final hyperedges.
kav::Result<Metric> measure_baseline(const Frame& f, const Kernels& k, const SizesAndWeights& sw,
                                     const Shuffled& shuffled) {
  KAV_TRY(accumulator, f.stream.alloc_zeros<std::uint32_t>(1));
  KAV_TRY_VOID(launch_and_wait(f.stream, k.metric, f.per_item, [&](LaunchArgs& a) {
    a.push_scalar(f.C)
        .push_read(sw.hyperedge_offsets)
        .push_read(shuffled.hyperedge_nodes)
        .push_read(shuffled.partition)
        .push_write(accumulator);
  }));
  KAV_TRY(value, read_word(f.stream, accumulator));
  return Metric{std::move(accumulator), value};
}

}  // namespace

kav::Result<Challenge> generate_instance(const std::array<std::uint8_t, 32>& seed, const Track& track,
                                         Shared<CudaModule> module_ref, Shared<CudaStream> stream_ref) {
  // Given up last: the stream, then the module.
  const Shared<CudaModule> module = std::move(module_ref);
  const Shared<CudaStream> stream = std::move(stream_ref);

  const std::uint32_t C = track.num_hyperedges;
  if (C > kMaxTrackCount)
    return kav::fail("Track count " + std::to_string(C) + " exceeds the supported maximum of " +
                     std::to_string(kMaxTrackCount));
  const std::uint32_t grid = (C + 1023u) >> 10;
  const Frame f{*stream, C, LaunchDims{{grid, 1, 1}, {1024, 1, 1}, 0}};

  // Receives the six buffers at assembly. Should a release after the assembly fault, the unwinding
  // releases these too: no instance is handed out then.
  Challenge challenge;
  {
    const std::vector<float> params = draw_params(seed);
    KAV_TRY(kernels, fetch_kernels(*module));
    KAV_TRY(sw, make_sizes_and_weights(f, kernels, seed));
    KAV_TRY(first, make_hyperedges(f, kernels, params, sw));
    KAV_TRY_VOID(fill_adjacency(f, kernels, C, sw, first.hyperedge_nodes, first.node_degrees, first.adjacency));
    KAV_TRY(baseline, make_baseline(f, kernels, first));
    KAV_TRY(shuffled, shuffle(f, kernels, sw, first, baseline));
    // The node adjacency again, for the final numbering.
    KAV_TRY(adjacency, make_adjacency(*stream, sw.total_connections, shuffled.num_nodes));
    KAV_TRY_VOID(
        fill_adjacency(f, kernels, shuffled.num_nodes, sw, shuffled.hyperedge_nodes, shuffled.node_degrees, adjacency));
    KAV_TRY(metric, measure_baseline(f, kernels, sw, shuffled));

    challenge.hyperedge_sizes = std::move(sw.hyperedge_sizes);
    challenge.hyperedge_offsets = std::move(sw.hyperedge_offsets);
    challenge.hyperedge_nodes = std::move(shuffled.hyperedge_nodes);
    challenge.node_degrees = std::move(shuffled.node_degrees);
    challenge.node_offsets = std::move(adjacency.node_offsets);
    challenge.node_hyperedges = std::move(adjacency.node_hyperedges);
    challenge.seed = seed;
    challenge.num_hyperedges = C;
    challenge.num_nodes = shuffled.num_nodes;
    challenge.num_parts = kNumParts;
    challenge.max_part_size = max_part_size(shuffled.num_nodes, kNumParts);
    challenge.total_connections = sw.total_connections;
    challenge.baseline_connectivity_metric = metric.value;
  }  // Releases every buffer, handle and host array that did not pass into the instance.
  return kav::Result<Challenge>(std::move(challenge));
}

}  // namespace kav_challenges::hypergraph
