// The hypergraph generator's first stages: node weights, hyperedge sizes and their offsets, the
// hyperedges' members and both adjacency directions.
//
// The instance family. Nodes sit on a ring in their initial numbering. Each hyperedge has an anchor on
// the ring (anchors evenly spread, in random hyperedge order) and draws each member from a window
// around it, at one of four locality scales (from about 20 to a few hundred thousand consecutive
// nodes), most members from the smallest. Among a few uniform candidates in the window it picks one
// with probability proportional to node weight, so heavy nodes (weights follow a truncated power law)
// join many hyperedges and light ones few. Sizes follow a truncated power law too. Cutting the ring
// into arcs therefore cuts few hyperedges, far fewer than a random assignment; the node shuffle later
// hides the ring behind random numbers.
#include "kav/kernels/hypergraph_random.cuh"
#include "kav/kernels/portable.cuh"
#include "kav/kernels/small_sort.cuh"

namespace {

using kav_hypergraph::Draws;

__device__ inline uint32_t global_index() { return blockIdx.x * blockDim.x + threadIdx.x; }

// hyperedge_params, as the host fills them (20 floats):
//   0-3  base widths b_k of the four locality scales k = 0..3: scale k is a window of b_k^(k+1)
//        consecutive ring nodes around the anchor (host: b_0 = 20, b_1 in [20, 24), b_2 in [19, 33),
//        b_3 in [20, 26), so windows of 20, 400-576, 6859-35937 and 160000-456976 nodes). Every window
//        is at least twice the hyperedge's size (a big hyperedge spans a region) and at most the ring.
//   4    candidates per member: floor, clamped to 1..16 (host: [1, 16)). One candidate is taken with
//        probability proportional to its weight: 1 means no preference, more means a stronger one.
//   5-7  probabilities that a member comes from scale 1, 2 and 3 (host: below 0.3, 0.1 and 0.01);
//        scale 0 takes the rest.
//   8-19 not read (the host passes 0).
struct Scales {
  uint32_t width[4];
  float below[3];  // cumulative: a unit draw below below[0] picks scale 3, below below[1] scale 2, ...
  uint32_t candidates;
};

__device__ inline uint32_t window_of(float base, int scale) {
  float w = powf(base, static_cast<float>(scale + 1));
  if (!(w >= 1.0f)) return 1u;
  if (w >= 4294967295.0f) return 0xffffffffu;
  return static_cast<uint32_t>(w);
}

__device__ inline float probability(float p) { return p > 0.0f ? (p < 1.0f ? p : 1.0f) : 0.0f; }

__device__ inline Scales read_scales(const float* params) {
  Scales s;
  for (int k = 0; k < 4; ++k) s.width[k] = window_of(params[k], k);
  const float p1 = probability(params[5]), p2 = probability(params[6]), p3 = probability(params[7]);
  s.below[0] = p3;
  s.below[1] = p3 + p2;
  s.below[2] = p3 + p2 + p1;
  const float c = params[4];
  s.candidates = c >= 16.0f ? 16u : c >= 1.0f ? static_cast<uint32_t>(c) : 1u;
  return s;
}

// One weighted pick from a window around `anchor`.
__device__ inline uint32_t draw_member(Draws& r, const Scales& s, uint32_t anchor, uint32_t n, uint32_t size,
                                       const uint32_t* weights) {
  const float u = r.unit();
  const int scale = u < s.below[0] ? 3 : u < s.below[1] ? 2 : u < s.below[2] ? 1 : 0;
  uint64_t w = s.width[scale];
  if (w < 2ull * size) w = 2ull * size;
  if (w > n) w = n;
  const uint64_t start = (static_cast<uint64_t>(anchor) + n - w / 2) % n;
  uint32_t pick[16];
  uint64_t total = 0;
  for (uint32_t c = 0; c < s.candidates; ++c) {
    pick[c] = static_cast<uint32_t>((start + r.below(static_cast<uint32_t>(w))) % n);
    total += weights[pick[c]];
  }
  if (total == 0) return pick[0];
  // A point in [0, total): total < 2^37, so the 32-bit word scaled in 64 bits loses nothing that matters.
  uint64_t point = (static_cast<uint64_t>(r.word()) * total) >> 32;
  for (uint32_t c = 0; c + 1 < s.candidates; ++c) {
    if (point < weights[pick[c]]) return pick[c];
    point -= weights[pick[c]];
  }
  return pick[s.candidates - 1];
}

}  // namespace

// Node weights: integers min_node_weight..max_node_weight from the truncated power law whose inverse
// distribution function has exponent node_weight_exponent.
extern "C" __global__ void generate_node_weights(const uint8_t* seed, uint32_t num_nodes, float min_node_weight,
                                                 float max_node_weight, float node_weight_exponent,
                                                 uint32_t* node_weights) {
  const uint32_t v = global_index();
  if (v >= num_nodes) return;
  Draws r(seed, kav_hypergraph::kStreamNodeWeights, v);
  node_weights[v] = kav_hypergraph::power_law_integer(r.unit(), min_node_weight, max_node_weight, node_weight_exponent);
}
KAV_KERNEL(generate_node_weights);

// Hyperedge sizes: min_hyperedge_size..max_hyperedge_size from the truncated power law, like the weights
// (a maximum below the minimum, as for a single node, gives the maximum).
extern "C" __global__ void generate_hyperedge_sizes(const uint8_t* seed, uint32_t num_hyperedges,
                                                    uint32_t min_hyperedge_size, uint32_t max_hyperedge_size,
                                                    float hyperedge_size_exponent, uint32_t* hyperedge_sizes) {
  const uint32_t e = global_index();
  if (e >= num_hyperedges) return;
  Draws r(seed, kav_hypergraph::kStreamHyperedgeSizes, e);
  hyperedge_sizes[e] =
      kav_hypergraph::power_law_integer(r.unit(), static_cast<float>(min_hyperedge_size),
                                        static_cast<float>(max_hyperedge_size), hyperedge_size_exponent);
}
KAV_KERNEL(generate_hyperedge_sizes);

// One thread: exclusive offsets of the sizes, and their total (32-bit, wrapping like the host's counts).
extern "C" __global__ void finalize_hyperedge_sizes(uint32_t num_hyperedges, const uint32_t* hyperedge_sizes,
                                                    uint32_t* hyperedge_offsets, uint32_t* total_connections) {
  if (global_index() != 0) return;
  uint32_t sum = 0;
  for (uint32_t e = 0; e < num_hyperedges; ++e) {
    hyperedge_offsets[e] = sum;
    sum += hyperedge_sizes[e];
  }
  hyperedge_offsets[num_hyperedges] = sum;
  total_connections[0] = sum;
}
KAV_KERNEL(finalize_hyperedge_sizes);

// One thread per hyperedge: its members, distinct and in ascending order, and their degree counts
// (integer atomics: the sums do not depend on the order). A pick that is already a member is drawn
// again a few times, then replaced by the next free node along the ring, which keeps it local.
// Anchors are spread evenly: thread i handles the hyperedge at position i of a random order and anchors
// it at i num_nodes / num_hyperedges, so hyperedge numbers carry no locality while neighbouring threads
// work on neighbouring nodes (and share cached weights and degrees).
extern "C" __global__ void generate_hyperedges(const uint8_t* seed, uint32_t num_nodes, uint32_t num_hyperedges,
                                               uint32_t total_connections, const uint32_t* hyperedge_sizes,
                                               const uint32_t* hyperedge_offsets, const uint32_t* node_weights,
                                               const float* hyperedge_params, uint32_t* hyperedge_nodes,
                                               uint32_t* node_degrees) {
  const uint32_t i = global_index();
  if (i >= num_hyperedges || num_nodes == 0) return;
  const uint32_t e = kav_hypergraph::Permutation(seed, kav_hypergraph::kStreamAnchors, num_hyperedges).at(i);
  const uint32_t first = hyperedge_offsets[e];
  if (first >= total_connections) return;
  uint32_t size = hyperedge_sizes[e];
  if (size > total_connections - first) size = total_connections - first;
  uint32_t* members = hyperedge_nodes + first;
  const uint32_t n = num_nodes;
  if (size > n) {  // cannot be distinct; only a size above the node count gets here
    for (uint32_t j = 0; j < size; ++j) {
      members[j] = j % n;
      atomicAdd(&node_degrees[j % n], 1u);
    }
    return;
  }
  const Scales scales = read_scales(hyperedge_params);
  Draws r(seed, kav_hypergraph::kStreamHyperedges, static_cast<uint64_t>(e) << 32);
  const uint32_t anchor = static_cast<uint32_t>(static_cast<uint64_t>(i) * n / num_hyperedges);
  for (uint32_t j = 0; j < size; ++j) {
    uint32_t v = 0, at = 0;
    bool fresh = false;
    for (int attempt = 0; attempt < 8 && !fresh; ++attempt) {
      v = draw_member(r, scales, anchor, n, size, node_weights);
      at = kav_sort::lower_bound(members, j, v);
      fresh = at == j || members[at] != v;
    }
    while (!fresh) {  // the next node along the ring that is not a member; j < n ensures one exists
      if (++v == n) v = 0;
      at = kav_sort::lower_bound(members, j, v);
      fresh = at == j || members[at] != v;
    }
    for (uint32_t k = j; k > at; --k) members[k] = members[k - 1];
    members[at] = v;
  }
  for (uint32_t j = 0; j < size; ++j) atomicAdd(&node_degrees[members[j]], 1u);
}
KAV_KERNEL(generate_hyperedges);

namespace {

constexpr uint32_t kMaxListRanges = 8;
constexpr uint32_t kMaxListThreads = 1024;

// Exclusive prefix sum of one value per thread of the block, in thread order; `total` gets the sum of
// all. Integer sums, so the result does not depend on which thread adds first.
__device__ uint32_t block_exclusive_sum(uint32_t* slots, uint32_t* chunk_totals, uint32_t v, uint32_t& total) {
  const uint32_t t = threadIdx.x, n = blockDim.x, chunks = (n + 31) / 32;
  slots[t] = v;
  __syncthreads();
  if (t < chunks) {
    uint32_t s = 0;
    for (uint32_t i = t * 32; i < t * 32 + 32 && i < n; ++i) {
      const uint32_t x = slots[i];
      slots[i] = s;
      s += x;
    }
    chunk_totals[t] = s;
  }
  __syncthreads();
  if (t == 0) {
    uint32_t s = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint32_t x = chunk_totals[c];
      chunk_totals[c] = s;
      s += x;
    }
    chunk_totals[32] = s;
  }
  __syncthreads();
  const uint32_t r = slots[t] + chunk_totals[t / 32];
  total = chunk_totals[32];
  __syncthreads();
  return r;
}

}  // namespace

// Node lists by ranges of nodes: min(grid, 8) blocks spread evenly over the grid each own one range of
// consecutive nodes, and all threads of such a block share its work:
//  1. the range's offsets: the degrees before the range summed by the block, then a block scan over
//     per-thread runs of the range's nodes; node_offsets[v] serves as v's cursor meanwhile;
//  2. each of the block's threads takes a stretch of the hyperedges and appends each to the lists of
//     its members inside the range through the cursors (atomicAdd: only the owning block touches them);
//  3. each thread sorts its nodes' lists, which makes every list ascending whatever the order of the
//     appends, and puts the offsets back.
// No block waits for another, and the lists come out as a function of the inputs alone. (A block's
// threads run on one worker of the simulated device, and neighbouring blocks often on one worker too,
// hence few blocks, far apart.)
extern "C" __global__ void finalize_hyperedges(uint32_t num_nodes, uint32_t num_hyperedges,
                                               const uint32_t* hyperedge_sizes, const uint32_t* hyperedge_offsets,
                                               const uint32_t* hyperedge_nodes, const uint32_t* node_degrees,
                                               uint32_t* node_hyperedges, uint32_t* node_offsets) {
  __shared__ uint32_t slots[kMaxListThreads];
  __shared__ uint32_t chunk_totals[33];
  const uint32_t ranges = gridDim.x < kMaxListRanges ? gridDim.x : kMaxListRanges, stride = gridDim.x / ranges;
  if (blockIdx.x % stride != 0 || blockIdx.x / stride >= ranges || blockDim.x > kMaxListThreads) return;
  const uint32_t range = blockIdx.x / stride, t = threadIdx.x, n = blockDim.x;
  const uint32_t lo = static_cast<uint32_t>(static_cast<uint64_t>(num_nodes) * range / ranges);
  const uint32_t hi = static_cast<uint32_t>(static_cast<uint64_t>(num_nodes) * (range + 1) / ranges);

  uint32_t before = 0;
  const uint32_t before_end = static_cast<uint32_t>(static_cast<uint64_t>(lo) * (t + 1) / n);
  for (uint32_t v = static_cast<uint32_t>(static_cast<uint64_t>(lo) * t / n); v < before_end; ++v)
    before += node_degrees[v];
  uint32_t base;
  block_exclusive_sum(slots, chunk_totals, before, base);

  const uint32_t a = lo + static_cast<uint32_t>(static_cast<uint64_t>(hi - lo) * t / n);
  const uint32_t b = lo + static_cast<uint32_t>(static_cast<uint64_t>(hi - lo) * (t + 1) / n);
  uint32_t mine = 0;
  for (uint32_t v = a; v < b; ++v) mine += node_degrees[v];
  uint32_t range_total;
  const uint32_t start = base + block_exclusive_sum(slots, chunk_totals, mine, range_total);
  uint32_t cursor = start;
  for (uint32_t v = a; v < b; ++v) {
    node_offsets[v] = cursor;
    cursor += node_degrees[v];
  }
  if (range == ranges - 1 && t == 0) node_offsets[num_nodes] = base + range_total;
  __syncthreads();

  const uint32_t slots_total = hyperedge_offsets[num_hyperedges];  // the length of node_hyperedges
  if (lo < hi) {
    // Consecutive hyperedges per thread: each thread streams through its own stretch of the lists.
    const uint32_t e_end = static_cast<uint32_t>(static_cast<uint64_t>(num_hyperedges) * (t + 1) / n);
    for (uint32_t e = static_cast<uint32_t>(static_cast<uint64_t>(num_hyperedges) * t / n); e < e_end; ++e) {
      const uint32_t first = hyperedge_offsets[e], size = hyperedge_sizes[e];
      for (uint32_t j = 0; j < size; ++j) {
        const uint32_t v = hyperedge_nodes[first + j];
        if (v < lo || v >= hi) continue;  // another range's, or not a node of this numbering
        const uint32_t at = atomicAdd(&node_offsets[v], 1u);
        if (at < slots_total) node_hyperedges[at] = e;
      }
    }
  }
  __syncthreads();

  cursor = start;
  for (uint32_t v = a; v < b; ++v) {
    const uint32_t degree = node_degrees[v];
    uint32_t end = node_offsets[v];
    if (end > cursor + degree) end = cursor + degree;
    if (end > slots_total) end = slots_total;
    if (end > cursor) kav_sort::sort_ascending(node_hyperedges + cursor, end - cursor);
    node_offsets[v] = cursor;
    cursor += degree;
  }
}
KAV_KERNEL_WITH_BARRIERS(finalize_hyperedges);
