// The refinement rounds' proposals: each node's move by its exact gains.
#pragma once

#include "common.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "launch.cuh"

namespace hyper_improved {

// v's best move by exact gain: to every part its hyperedges touch. Half the nodes, a different half
// each round, propose it (zero-gain moves only toward a smaller part, a small loss only where no
// move is free); nodes of an overfull part propose balancing moves, about twice the surplus. The
// best free move is also kept as the node's fallback, for a round where nobody proposes.
__device__ inline void Launch::propose(uint32_t v, int a, int& flag, int& target, int& priority, u64& fallback) const {
  for (uint32_t p = 0; p < k; ++p) mine[p] = 0;
  // mine[p]: high word the last hyperedge (ordinal + 1) that counted p, low word how many did.
  int benefit = 0, counted = 0;
  uint32_t ordinal = 0;
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const uint32_t e = node_hyperedges[i];
    const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
    if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
    ++ordinal;
    ++counted;
    uint32_t others_in_a = 0;
    for (uint32_t j = lo; j < hi; ++j) {
      const uint32_t u = hyperedge_nodes[j];
      if (u == v) continue;
      const int p = partition[u];
      if (p == a) {
        ++others_in_a;
      } else if (p >= 0 && static_cast<uint32_t>(p) < k) {
        const u64 entry = mine[p];
        if ((entry >> 32) != ordinal) mine[p] = (static_cast<u64>(ordinal) << 32) | ((entry & 0xffffffffu) + 1);
      }
    }
    if (others_in_a == 0) ++benefit;
  }
  // gain(b) = hyperedges that lose part a - hyperedges that gain part b.
  const bool overfull = part_sizes[a] > static_cast<int>(max_part_size);
  // Half the nodes, a different half each round, may move: a node's neighbours mostly stay put
  // while it moves, so simultaneous moves rarely undo each other.
  const bool eligible = (mix32(v * 0x9e3779b1u + iteration * 0x85ebca6bu) & 1u) != 0;
  int best_gain = 0, best_part = -1, best_room = 0, top_gain = -0x7fffffff;
  int balance_gain = 0, balance_part = -1;
  for (uint32_t b = 0; b < k; ++b) {
    if (static_cast<int>(b) == a) continue;
    const int touching = static_cast<int>(mine[b] & 0xffffffffu);
    const int gain = benefit - (counted - touching);
    const int room = part_sizes[b] < static_cast<int>(max_part_size);
    if (overfull && room && (balance_part < 0 || gain > balance_gain)) {
      balance_gain = gain;
      balance_part = static_cast<int>(b);
    }
    if (gain > top_gain) top_gain = gain;
    if (gain < 0 && !(has_second_look() && kLossShare * -gain < counted - benefit)) continue;
    // Zero-gain moves that even out part sizes keep refinement from freezing at full parts.
    if (gain == 0 && !(room && part_sizes[b] + 1 < part_sizes[a])) continue;
    if (best_part < 0 || gain > best_gain || (gain == best_gain && room > best_room)) {
      best_gain = gain;
      best_part = static_cast<int>(b);
      best_room = room;
    }
  }
  // A loss only where no move is free.
  if (best_gain < 0 && top_gain >= 0) best_part = -1;
  if (best_part >= 0 && eligible) {
    flag = 1;
    target = best_part;
    priority = best_gain;
    atomicAdd(&sh.block_histogram[best_gain < 0                                     ? 0
                                  : best_gain < static_cast<int>(kHistogramBuckets) ? best_gain
                                                                                    : kHistogramBuckets - 1],
              1u);
  } else if (balance_part >= 0 &&
             mix32(v * 0x7feb352du + iteration * 0x846ca68bu) % static_cast<uint32_t>(part_sizes[a]) <
                 2u * (static_cast<uint32_t>(part_sizes[a]) - max_part_size)) {
    // About twice the surplus propose: the host applies them in gain order, and more would empty
    // the part's boundary at a loss.
    flag = 1;
    target = balance_part;
    priority = balance_gain;
  }
  if (best_part >= 0 && best_gain >= 0) {
    fallback =
        (1ull << 63) | (static_cast<u64>(static_cast<uint32_t>(best_gain)) << 32) | static_cast<uint32_t>(best_part);
    atomicAdd(&sh.block_fallbacks, 1u);
  }
}

}  // namespace hyper_improved
