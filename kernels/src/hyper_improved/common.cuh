// The solver's rules and small helpers that every phase uses.
#pragma once

#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/rounds.h"
#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// Gains consider hyperedges up to this size: larger ones touch nearly every part, so one move almost
// never changes them, and skipping them keeps a launch linear in the pins. The score counts them all.
constexpr uint32_t kGainEdgeLimit = 256;
// A part value with this bit is a restoring move: applied whatever the room, since together the
// restoring moves give back a partition that was feasible.
constexpr int kForced = 1 << 30;
// The last round the host runs.
using kav_solver_rounds::kLastIteration;
// Rounds without a better score before refinement stops.
constexpr uint32_t kMaxStall = 16;
// After an undone round only the top 1/2^level of moves by gain are admitted.
constexpr uint32_t kMaxLevel = 4;
// Score of a node above max_part_size: more than most balancing moves cost, far less than a start.
constexpr u64 kOverloadPenalty = 64;
// A node may propose a small loss, below 1/kLossShare of its hyperedges that keep another member in
// its part: together with its neighbours' moves it often gains, and the last block's second look
// drops the moves that still lose. A round may then score above the best so far; it is undone only
// past 1/2^kWanderShift above it (or in the last round), so refinement can cross a small hill.
constexpr int kLossShare = 4;
constexpr uint32_t kWanderShift = 5;

// Instances with fewer nodes than kStartMinNodes keep the clustered start alone.
constexpr uint32_t kStartMinNodes = 1024;

// Group moves: from the third refinement round on, whole groups of nodes move at once, so a region
// on the wrong side of a cut can cross it even when each node alone would lose. Each round labels the
// nodes for the next one: a share of the nodes (smaller for larger parts) are centres, kept for
// kLabelEpoch rounds; every other node names the centre of its part it is tied to most strongly,
// directly or through a neighbour's label, so groups grow a hop a round. The labels live in the dense
// words (two, by round parity); the group tables above the dense window.
constexpr uint32_t kLabelEdgeLimit = 256;
constexpr uint32_t kLabelCandidates = 16;
constexpr uint32_t kLabelEpoch = 8;
constexpr uint32_t kLabelBaseLog = 6;

__device__ __forceinline__ uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// v's ties to the labels its neighbours carry: the sum of 1 / (|e| - 1) over shared hyperedges of up
// to kLabelEdgeLimit pins, for the first kLabelCandidates labels met (`label_of` gives a neighbour's
// label, or `none` to pass it by). Returns how many candidates were found.
template <class L, class LabelOf>
__device__ inline uint32_t rate_labels(uint32_t v, const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                                       const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets, L none,
                                       LabelOf label_of, L (&cand)[kLabelCandidates],
                                       double (&rating)[kLabelCandidates]) {
  uint32_t found = 0;
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const uint32_t e = node_hyperedges[i];
    const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
    if (hi - lo < 2 || hi - lo > kLabelEdgeLimit) continue;
    const double w = 1.0 / static_cast<double>(hi - lo - 1);
    for (uint32_t j = lo; j < hi; ++j) {
      const uint32_t u = hyperedge_nodes[j];
      if (u == v) continue;
      const L l = label_of(u);
      if (l == none) continue;
      uint32_t c = 0;
      while (c < found && cand[c] != l) ++c;
      if (c == found) {
        if (found == kLabelCandidates) continue;
        cand[found] = l;
        rating[found++] = 0;
      }
      rating[c] += w;
    }
  }
  return found;
}

// Hyperedges above this size form no clusters: they would merge far-apart nodes. Larger instances
// have larger parts and take larger clusters, so the limit grows with the hyperedge count; cluster
// sizes below 8 count as 8.
__device__ __forceinline__ uint32_t cluster_edge_limit(uint32_t num_hyperedges, uint32_t cluster_size) {
  const uint32_t c = cluster_size < 8 ? 8u : (cluster_size > 32 ? 32u : cluster_size);
  const uint32_t by_size = num_hyperedges / 200;
  const uint32_t limit = by_size > 8u * c ? by_size : 8u * c;
  return limit < 2048u ? limit : 2048u;
}

// Orders nodes as cluster centres: by hash, then by index, so the order is total.
__device__ __forceinline__ bool centre_before(uint32_t a, uint32_t b) {
  uint32_t ha = mix32(a ^ 0x9e3779b9u), hb = mix32(b ^ 0x9e3779b9u);
  return ha != hb ? ha < hb : a < b;
}

template <class T>
__device__ __forceinline__ T load_volatile(const T* p) {
  return *const_cast<const volatile T*>(p);
}
__device__ __forceinline__ u64 mix64(u64 x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace hyper_improved
