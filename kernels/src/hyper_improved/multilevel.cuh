// The start's levels: contraction down to the coarsest graph, its bisection and k-way passes, then
// refinement level by level.
#pragma once

#include "bisection.cuh"
#include "contraction.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kway.cuh"
#include "level_refine.cuh"
#include "start.cuh"

namespace hyper_improved {

// The cluster graph is coarsened level by level (coarse_contract) until it holds at most
// kCoarsestPerPart nodes a part, as many as one level of bisection places well; the coarsest is
// bisected recursively and gets the k-way passes, and every level, the coarsest too, refines its
// parts with the block's parallel k-way refinement, so each level's cut is settled at its own
// scale. One level of bisection over the 30 000 or more clusters of a million nodes places them far
// worse. The graph of the nodes themselves (`node_graph`) is coarsened further, to
// kNodeCoarsestPerPart nodes a part (or while a level shrinks by an eighth, for up to kCoarseLevels
// levels), and its finest level is the refinement rounds' to refine.
constexpr uint32_t kCoarseLevels = 12;
constexpr uint32_t kCoarsestPerPart = 32, kNodeCoarsestPerPart = 8;
__device__ __noinline__ void coarse_partition(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                              uint32_t max_part_size, u64 limit, bool node_graph) {
  CoarseGraph level[kCoarseLevels + 1];
  u64 map[kCoarseLevels];
  level[0] = g;
  uint32_t top = 0;
  u64 at = g.heap + g.heap_cap;
  // Groups of up to 1/8 of a part still leave the bisection room to balance, and coarsen a million
  // nodes to about kCoarsestPerPart clusters a part; at 1/16 the groups fill up near twice that.
  const long long cap = static_cast<long long>(max_part_size) / 8 > 1 ? static_cast<long long>(max_part_size) / 8 : 1;
  const u64 coarsest = static_cast<u64>(node_graph ? kNodeCoarsestPerPart : kCoarsestPerPart) * k;
  while (top < kCoarseLevels && level[top].n > coarsest) {
    map[top] = at;
    const CoarseGraph c = coarse_contract(b, sh, level[top], map[top], at + level[top].n, limit, cap);
    if (c.n == 0) break;
    level[++top] = c;
    at = c.wt + c.f[c.off + c.n];
  }
  coarse_bisect(b, sh, level[top], k, max_part_size);
  coarse_kway(b, sh, level[top], k, max_part_size);
  const long long slack = node_graph ? kNodeGraphSlack : kRefineSlack;
  coarse_refine(b, sh, level[top], k, max_part_size, slack);
  Flat f = g.f;
  while (top > 0) {
    --top;
    u64 lo, hi;
    b.range(level[top].n, lo, hi);
    for (u64 u = lo; u < hi; ++u) f[level[top].part + u] = f[level[top + 1].part + f[map[top] + u]];
    __syncthreads();
    if (top > 0 || !node_graph) coarse_refine(b, sh, level[top], k, max_part_size, top == 0 ? kRefineFineSlack : slack);
  }
}

}  // namespace hyper_improved
