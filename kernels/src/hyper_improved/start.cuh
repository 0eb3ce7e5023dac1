// The multilevel start: its plan, its constants, the cluster graph and the words its block shares.
#pragma once

#include "common.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// Refinement only reaches a good partition from a start that is right at large scale: local moves
// cannot unfold one that is not. So the first rounds build a start the way multilevel partitioners
// do. Where parts hold more than kNodeGraphPerPart nodes (or the nodes' graph might not fit),
// rounds 0 .. kCoarseGrowRounds cluster the nodes: one node in 2^s is a centre, and every other
// node takes the label its neighbours carry most strongly (sum of 1 / (|e| - 1)), so clusters grow
// a hop a round; rounds of label propagation may follow. Smaller instances skip the
// clusters: every node is its own (round 0 alone). The next round adds up the cluster graph (clique
// expansion of the hyperedges up to kCoarseEdgeLimit pins, in fixed point) in a hash table, and its
// last block coarsens that graph level by level (see coarse_partition), bisects the coarsest
// recursively (greedy growing from a few seeds, then Fiduccia-Mattheyses passes, each side capped
// at its parts' share of max_part_size) and runs k-way passes over the result, then refines it and
// every finer level, from the coarser level's parts, with the block's parallel k-way refinement
// (see coarse_refine). The round after hands the host the partition.
constexpr uint32_t kCoarseGrowRounds = 6;
// While parts hold up to kNodeGraphPerPart nodes, the contraction's levels over the graph of the
// nodes themselves group them better than label growth from random centres does: 5 % less cut at
// 10 000 hyperedges, 2 to 4 % at 20 000 to 50 000. At 100 000 the clusters start as well, at a
// tenth of the last block's work.
constexpr uint32_t kNodeGraphPerPart = 1024;
// Clusters: one centre in 2^s, s the least that leaves kCoarseCentresPerPart centres a part, at most
// kCoarseMaxShift, so clusters of up to 32 nodes; where even those leave more (parts of more than
// 1024 nodes), kCoarseFineShift, 16-node clusters whose graph the last block coarsens further.
constexpr uint32_t kCoarseCentresPerPart = 32;
constexpr uint32_t kCoarseMaxShift = 5;
constexpr uint32_t kCoarseFineShift = 4;
// Then, for clusters of at least 2^kCoarsePropagateShift nodes, kCoarsePropagateRounds rounds of
// size-capped label propagation: half the nodes (by hash) move to the neighbouring cluster they are
// tied to more strongly than to their own while it holds fewer than max(max_part_size / 16,
// 2^(s + 1)) nodes (its size as the last round counted it), so cluster borders follow weak ties
// rather than hop distance. Smaller clusters have little border to move, and refinement gets the
// rounds.
constexpr uint32_t kCoarsePropagateShift = 3;
constexpr uint32_t kCoarsePropagateRounds = 8;
constexpr uint32_t kCoarseEdgeLimit = 64;
constexpr uint32_t kCoarseTries = 4;
constexpr uint32_t kCoarsePasses = 4;
// An FM pass gives up after this many moves past its best prefix, or 1/kCoarseWindowShare of the
// graph's nodes if more: a hill on a large level takes more moves to cross.
constexpr uint32_t kCoarseWindow = 100;
constexpr uint32_t kCoarseWindowShare = 64;
// Distinct neighbouring clusters a node sums locally before it adds them to the table.
constexpr uint32_t kCoarseLocal = 32;
// Fixed point of the cluster graph's weights: 1 / (|e| - 1) is this over |e| - 1.
constexpr u64 kCoarseWeightScale = 1u << 16;

// Recursive bisection of the cluster graph (CSR in off/col/wt, weights cw) into parts
// [0, k); writes part[c]. Arrays are flat-word offsets.
struct CoarseGraph {
  Flat f;
  u64 n, off, col, wt, cw, part, perm, tmp, stamp, pre;
  // Each try of a split has its own side, gain, lock, seq, ext and heap, `stride` words apart (the
  // finest level's n; heap_cap words of heaps in all), and four words of trial[] (see TrialWord).
  u64 side, gain, lock, seq, ext, stride, heap, heap_cap, trial;
};
// A split: clusters perm[lo, hi) into parts [k0, k0 + kn). `mark` stamps its clusters; it is the
// split's number in depth-first order, so the seeds do not depend on how the splits are scheduled.
struct BisectTask {
  u64 lo, hi, mark;
  uint32_t k0, kn;
};
// What the last block's threads share while they partition the cluster graph: the moves of a k-way
// pass and the splits of one depth of the bisection with their children.
struct StartShared {
  u64 moved;
  // The parallel refinement's part weights, the weights entering each part, and per-round sums
  // (double-buffered so a round's sum is cleared while the last one is still read).
  u64 size[kStartMaxParts], inflow[kStartMaxParts], cut[2], moves[2];
  BisectTask cur[kStartMaxParts], next[2 * kStartMaxParts];
  uint32_t count;
};
// A try's words in trial[]: its sides' weights, its cut and whether its passes go on.
enum TrialWord : uint32_t { kTrialWeight0, kTrialWeight1, kTrialCut, kTrialActive, kTrialWords };
// A cluster's ties to the parts its neighbours are in. Only those parts are read and cleared, so a
// look costs the cluster's entries rather than parts.
struct PartTies {
  long long conn[kStartMaxParts];
  uint32_t touched[kStartMaxParts];
  __device__ explicit PartTies(uint32_t k) {
    for (uint32_t p = 0; p < k; ++p) conn[p] = 0;
  }
  // Adds up c's ties; returns how many parts they touch (touched[0, count)). The caller clears
  // conn[] of those parts before the next look.
  __device__ uint32_t look(const CoarseGraph& g, u64 c) {
    Flat f = g.f;
    uint32_t count = 0;
    for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e) {
      const uint32_t p = static_cast<uint32_t>(f[g.part + f[g.col + e]]);
      if (conn[p] == 0) touched[count++] = p;
      conn[p] += static_cast<long long>(f[g.wt + e]);
    }
    return count;
  }
};

}  // namespace hyper_improved
