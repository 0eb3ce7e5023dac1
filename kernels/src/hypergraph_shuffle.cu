// The generator's node shuffle: nodes that no hyperedge contains are dropped and the others get new,
// random numbers 0..kept-1, so that node numbers say nothing about the ring the hyperedges were drawn
// on; then the members of each hyperedge are sorted by their new numbers.
#include "kav/kernels/hypergraph_random.cuh"
#include "kav/kernels/lookback.cuh"
#include "kav/kernels/portable.cuh"
#include "kav/kernels/small_sort.cuh"

namespace {

// Index of `v` in members[0, count): binary search first (generation writes members in ascending
// order), a plain scan if the list is not sorted; count when absent.
__device__ inline uint32_t find_member(const uint32_t* members, uint32_t count, uint32_t v) {
  const uint32_t lo = kav_sort::lower_bound(members, count, v);
  if (lo < count && members[lo] == v) return lo;
  for (uint32_t j = 0; j < count; ++j)
    if (members[j] == v) return j;
  return count;
}

}  // namespace

// One thread per position of the random order. Each thread takes a ticket t (num_removed_nodes is the
// ticket counter until the last ticket's holder stores the count of removed nodes in it), finds the
// node u at position t and, when u has hyperedges, gives it the number of kept nodes before position t,
// counted by the look-back of lookback.cuh over shuffle_scratch_a. Then it writes u's entries of the
// new buffers and rewrites u's slots in its hyperedges, which it finds through u's own hyperedge list.
// Every output is a function of the seed and the instance alone.
//
// shuffle_scratch_a: look-back status per position. shuffle_scratch_b: the new number of each old
// node, 0xffffffff for a removed one. shuffled_partition and node_degrees (the new ones) hold the
// baseline part and the degree of each new node, zero beyond the kept count. node_weights and
// partition_aux are not needed here.
extern "C" __global__ void shuffle_nodes(const uint8_t* seed, uint32_t num_nodes, const uint32_t* baseline_partition,
                                         const uint32_t* hyperedge_sizes, const uint32_t* hyperedge_offsets,
                                         const uint32_t* hyperedge_nodes, const uint32_t* node_degrees,
                                         const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                                         const uint32_t* node_weights, const uint32_t* partition_aux,
                                         uint32_t* shuffle_scratch_a, uint32_t* shuffled_partition,
                                         uint32_t* shuffled_hyperedge_nodes, uint32_t* shuffle_scratch_b,
                                         uint32_t* shuffled_node_degrees, uint32_t* num_removed_nodes) {
  if (blockIdx.x * blockDim.x + threadIdx.x >= num_nodes) return;
  const uint32_t t = atomicAdd(&num_removed_nodes[0], 1u);
  const kav_hypergraph::Permutation perm(seed, kav_hypergraph::kStreamNodeShuffle, num_nodes);
  const uint32_t u = perm.at(t);
  const uint32_t kept = node_degrees[u] > 0 ? 1u : 0u;
  const uint32_t id = kav_lookback::exclusive_count(shuffle_scratch_a, t, kept,
                                                    [&](uint32_t p) { return node_degrees[perm.at(p)] > 0 ? 1u : 0u; });
  if (t == num_nodes - 1) atomicExch(&num_removed_nodes[0], num_nodes - (id + kept));  // every ticket is out
  if (!kept) {
    shuffle_scratch_b[u] = 0xffffffffu;
    return;
  }
  shuffle_scratch_b[u] = id;
  shuffled_partition[id] = baseline_partition[u];
  shuffled_node_degrees[id] = node_degrees[u];
  for (uint32_t k = node_offsets[u], end = node_offsets[u + 1]; k < end; ++k) {
    const uint32_t e = node_hyperedges[k];
    const uint32_t first = hyperedge_offsets[e];
    const uint32_t j = find_member(hyperedge_nodes + first, hyperedge_sizes[e], u);
    if (j < hyperedge_sizes[e]) shuffled_hyperedge_nodes[first + j] = id;
  }
}
KAV_KERNEL(shuffle_nodes);

// One thread per hyperedge: its members in ascending order of their new numbers. The renumbering has
// already made member order random; a sorted list is the canonical form, which lets a solver test
// membership by binary search. The seed is not needed.
extern "C" __global__ void finalize_shuffle(const uint8_t* seed, uint32_t num_hyperedges,
                                            const uint32_t* hyperedge_sizes, const uint32_t* hyperedge_offsets,
                                            uint32_t* hyperedge_nodes) {
  const uint32_t e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= num_hyperedges) return;
  kav_sort::sort_ascending(hyperedge_nodes + hyperedge_offsets[e], hyperedge_sizes[e]);
}
KAV_KERNEL(finalize_shuffle);
