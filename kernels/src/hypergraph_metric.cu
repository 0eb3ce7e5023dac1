// Scoring and checking a partition of a hypergraph: the connectivity metric, the range check of the
// part numbers and the node count of every part.
#include "kav/kernels/portable.cuh"

// One thread per hyperedge adds (number of distinct parts among its members) - 1 to the zero-filled
// accumulator; integer adds, so the total does not depend on their order. Parts below 64 are counted
// with a bit mask; any larger part number, which only an unchecked partition has, by comparing with
// the earlier members.
extern "C" __global__ void calc_connectivity_metric(uint32_t num_hyperedges, const uint32_t* hyperedge_offsets,
                                                    const uint32_t* hyperedge_nodes, const uint32_t* partition,
                                                    uint32_t* connectivity_metric) {
  const uint32_t e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= num_hyperedges) return;
  const uint32_t first = hyperedge_offsets[e], end = hyperedge_offsets[e + 1];
  if (end <= first) return;
  unsigned long long seen = 0;
  uint32_t other = 0;
  for (uint32_t j = first; j < end; ++j) {
    const uint32_t part = partition[hyperedge_nodes[j]];
    if (part < 64) {
      seen |= 1ull << part;
      continue;
    }
    bool repeated = false;
    for (uint32_t k = first; k < j && !repeated; ++k) repeated = partition[hyperedge_nodes[k]] == part;
    other += repeated ? 0u : 1u;
  }
  const uint32_t parts = static_cast<uint32_t>(__popcll(seen)) + other;
  if (parts > 1) atomicAdd(&connectivity_metric[0], parts - 1);
}
KAV_KERNEL(calc_connectivity_metric);

// The node kernels are launched on the hyperedge-based grid, so each thread strides over the nodes: a
// grid smaller than the node count still sees every node.

// Sets the zero-filled flag when some node's part is not below num_parts (every writer stores the same 1).
extern "C" __global__ void validate_partition(uint32_t num_nodes, uint32_t num_parts, const uint32_t* partition,
                                              uint32_t* error_flag) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t v = blockIdx.x * blockDim.x + threadIdx.x; v < num_nodes; v += stride)
    if (partition[v] >= num_parts) atomicOr(&error_flag[0], 1u);
}
KAV_KERNEL(validate_partition);

// nodes_in_part[p] (zero-filled) = number of nodes in part p; out-of-range parts are left to validation.
extern "C" __global__ void count_nodes_in_part(uint32_t num_nodes, uint32_t num_parts, const uint32_t* partition,
                                               uint32_t* nodes_in_part) {
  const uint64_t stride = uint64_t{gridDim.x} * blockDim.x;
  for (uint64_t v = blockIdx.x * blockDim.x + threadIdx.x; v < num_nodes; v += stride) {
    const uint32_t part = partition[v];
    if (part < num_parts) atomicAdd(&nodes_in_part[part], 1u);
  }
}
KAV_KERNEL(count_nodes_in_part);
