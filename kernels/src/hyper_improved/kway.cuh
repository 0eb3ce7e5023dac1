// The start's k-way passes over the bisected coarsest graph.
#pragma once

#include "kav/kernels/solver/block_scan.cuh"
#include "start.cuh"

namespace hyper_improved {

// k-way passes over the bisected cluster graph: each cluster in order moves to the part it is tied
// to most strongly when that cuts less and the part has room, so cuts of different bisection levels
// can trade clusters. The block screens every cluster in parallel first: one whose own part is its
// strongest tie stays unless a neighbour moves before it, so the lead thread only revisits the others
// and the neighbours of its moves, and the passes end as the sequential ones would.
constexpr uint32_t kCoarseKwayPasses = 8;
__device__ inline void coarse_kway(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                   uint32_t max_part_size) {
  Flat f = g.f;
  // The first try's locks are free between bisections: they flag the clusters to revisit.
  const u64 revisit = g.lock;
  PartTies ties(k);
  long long* conn = ties.conn;
  const uint32_t* touched = ties.touched;
  auto tie = [&](u64 c) { return ties.look(g, c); };
  long long size[kStartMaxParts];
  if (b.j == 0) {
    for (uint32_t p = 0; p < k; ++p) size[p] = 0;
    for (u64 c = 0; c < g.n; ++c) size[f[g.part + c]] += static_cast<long long>(f[g.cw + c]);
  }
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (uint32_t pass = 0; pass < kCoarseKwayPasses; ++pass) {
    for (u64 c = lo; c < hi; ++c) {
      const uint32_t count = tie(c);
      const long long own = conn[f[g.part + c]];
      bool stronger = false;
      for (uint32_t i = 0; i < count; ++i) {
        stronger = stronger || conn[touched[i]] > own;
        conn[touched[i]] = 0;
      }
      f[revisit + c] = stronger;
    }
    __syncthreads();
    if (b.j == 0) {
      u64 moved = 0;
      for (u64 c = 0; c < g.n; ++c) {
        if (!f[revisit + c]) continue;
        const uint32_t count = tie(c);
        const uint32_t a = static_cast<uint32_t>(f[g.part + c]);
        const long long w = static_cast<long long>(f[g.cw + c]);
        // The most strongly tied part with room (ties to the lower index), if above the own part's tie.
        uint32_t best = a;
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t p = touched[i];
          if (p == a || conn[p] <= conn[a] || size[p] + w > static_cast<long long>(max_part_size)) continue;
          if (best == a || conn[p] > conn[best] || (conn[p] == conn[best] && p < best)) best = p;
        }
        for (uint32_t i = 0; i < count; ++i) conn[touched[i]] = 0;
        if (best != a) {
          size[a] -= w;
          size[best] += w;
          f[g.part + c] = best;
          ++moved;
          for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e)
            if (f[g.col + e] > c) f[revisit + f[g.col + e]] = 1;
        }
      }
      sh->moved = moved;
    }
    __syncthreads();
    const u64 moved = sh->moved;
    if (moved == 0) break;
  }
}

}  // namespace hyper_improved
