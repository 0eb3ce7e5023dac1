// The last block's second look at the round's proposals.
#pragma once

#include "common.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "launch.cuh"

namespace hyper_improved {

// Each proposal's gain with the proposals ahead of it in the host's order (higher priority, then
// lower index) already made. A move whose gain came from a neighbour that moves first is dropped;
// balancing moves out of an overfull part stay.
__device__ inline void Launch::second_look() const {
  for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
    u64& dropped = rows.row(v)[kWordDropped];
    dropped = 0;
    if (load_volatile(&move_flags[v]) <= 0) continue;
    const int pv = load_volatile(&move_priorities[v]);
    const int a = partition[v], b = load_volatile(&move_parts[v]);
    if ((b & kForced) || (pv < 0 && part_sizes[a] > static_cast<int>(max_part_size))) continue;
    int gain = 0;
    for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
      const uint32_t e = node_hyperedges[i];
      const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
      if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
      bool in_a = false, in_b = false;
      for (uint32_t j = lo; j < hi && !(in_a && in_b); ++j) {
        const uint32_t u = hyperedge_nodes[j];
        if (u == v) continue;
        int p = partition[u];
        if (load_volatile(&move_flags[u]) > 0) {
          const int pu = load_volatile(&move_priorities[u]);
          if (pu > pv || (pu == pv && u < v)) p = load_volatile(&move_parts[u]) & ~kForced;
        }
        in_a |= p == a;
        in_b |= p == b;
      }
      gain += static_cast<int>(!in_a) - static_cast<int>(!in_b);
    }
    if (gain < 0) dropped = 1;
  }
  __syncthreads();
  uint32_t kept = 0;
  for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
    if (load_volatile(&move_flags[v]) <= 0) continue;
    if (rows.row(v)[kWordDropped])
      move_flags[v] = 0;
    else
      ++kept;
  }
  if (threadIdx.x == 0) sh.final_count = 0;
  __syncthreads();
  if (kept) atomicAdd(&sh.final_count, kept);
  __syncthreads();
}

}  // namespace hyper_improved
