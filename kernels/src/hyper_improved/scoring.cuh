// The score of the current partition, a share a thread.
#pragma once

#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// This thread's share of the connectivity metric of `partition`: hyperedges tid, tid + threads, ...,
// with the thread's scratch as a stamp table per part. Stamps name the launch too: a thread without a
// node never clears its table.
__device__ inline u64 score_share(uint32_t tid, uint32_t threads, uint32_t iteration, uint32_t k,
                                  uint32_t num_hyperedges, const uint32_t* hyperedge_offsets,
                                  const uint32_t* hyperedge_nodes, const int* partition, u64* mine) {
  u64 local = 0;
  for (uint32_t e = tid; e < num_hyperedges; e += threads) {
    const u64 stamp = (1ull << 63) | (static_cast<u64>(iteration) << 32) | e;
    uint32_t parts = 0;
    for (uint32_t j = hyperedge_offsets[e]; j < hyperedge_offsets[e + 1]; ++j) {
      const int p = partition[hyperedge_nodes[j]];
      if (p < 0 || static_cast<uint32_t>(p) >= k || mine[p] == stamp) continue;
      mine[p] = stamp;
      ++parts;
    }
    if (parts > 1) local += parts - 1;
  }
  return local;
}

}  // namespace hyper_improved
