// Group moves: from the third refinement round on, whole groups of nodes move at once, so a region
// on the wrong side of a cut can cross it even when each node alone would lose (see common.cuh).
#pragma once

#include "common.cuh"
#include "kav/kernels/solver/rounds.h"
#include "kav/kernels/solver/scratch.cuh"
#include "launch.cuh"

namespace hyper_improved {

// A node's group: its label when the label is still in the node's part, else the node itself.
__device__ inline uint32_t Launch::group_of(uint32_t u, int pu) const {
  const uint32_t l = static_cast<uint32_t>(*rows.dense(u, kDenseLabel + (iteration & 1u)));
  return l != u && l < num_nodes && partition[l] == pu ? l : u;
}

// Groups form once refinement runs, and move from its third round on.
__device__ inline GroupPlan Launch::group_plan(const StartPlan& p) const {
  GroupPlan gp;
  gp.first_refine = p.coarse_start ? p.handover_round + 1 : 0;
  gp.grouping = table_fits && k >= 2 && k <= kStartMaxParts && iteration >= gp.first_refine;
  gp.group_round = gp.is_group_round(iteration);
  return gp;
}

// v's share of the exact gains of its whole group, summed in the group's table at the group's node:
// each hyperedge counted once per group, by its member of least index.
__device__ inline void Launch::add_group_gains(uint32_t v, int a) const {
  const uint32_t g = group_of(v, a);
  u64* const table = rows.group_table(g);
  atomicAdd(&table[k + kGroupSize], 1ull);
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const uint32_t e = node_hyperedges[i];
    const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
    if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
    bool first = true;
    uint32_t outside = 0;
    for (uint32_t j = lo; j < hi && first; ++j) {
      const uint32_t u = hyperedge_nodes[j];
      if (u == v || partition[u] != a) continue;
      if (group_of(u, a) != g)
        ++outside;
      else if (u < v)
        first = false;
    }
    if (!first) continue;
    atomicAdd(&table[k + kGroupCounted], 1ull);
    if (outside == 0) atomicAdd(&table[k + kGroupBenefit], 1ull);
    const u64 stamp = (3ull << 62) | (static_cast<u64>(iteration) << 32) | e;
    for (uint32_t j = lo; j < hi; ++j) {
      const int p = partition[hyperedge_nodes[j]];
      if (p == a || p < 0 || static_cast<uint32_t>(p) >= k || mine[p] == stamp) continue;
      mine[p] = stamp;
      atomicAdd(&table[p], 1ull);
    }
  }
}

// v's label for the next round.
__device__ inline void Launch::label_next(const GroupPlan& gp, uint32_t v, int a) const {
  const uint32_t next = iteration + 1;
  // Centres stay for kLabelEpoch rounds; within an epoch a node may also join the centre its
  // neighbour joined, so groups grow a hop a round.
  const uint32_t epoch = (next - gp.first_refine) / kLabelEpoch;
  const bool grow = (next - gp.first_refine) % kLabelEpoch != 0 && gp.group_round;
  // Larger parts take larger groups: fewer centres.
  uint32_t base = 0;
  while (base < 12 && (max_part_size >> (base + 1)) != 0) ++base;
  base = base > kLabelBaseLog + 2 ? base - kLabelBaseLog : 2u;
  const uint32_t shift = base + epoch % 2u;
  const uint32_t salt = epoch * 0x85ebca6bu + 0x27d4eb2fu;
  auto centre = [&](uint32_t u) { return (mix32(u * 0x9e3779b1u + salt) & ((1u << shift) - 1u)) == 0; };
  uint32_t label = v;
  if (!centre(v)) {
    // The centre most strongly tied to v: sum of 1 / (|e| - 1) over shared hyperedges; the first
    // kLabelCandidates centres met are the candidates.
    uint32_t cand[kLabelCandidates];
    double rating[kLabelCandidates];
    // A neighbour in v's part counts for itself if it is a centre, else (while groups grow) for
    // the centre it joined.
    constexpr uint32_t kNone = 0xffffffffu;
    auto centre_of = [&](uint32_t u) -> uint32_t {
      if (partition[u] != a) return kNone;
      if (centre(u)) return u;
      if (!grow) return kNone;
      u = static_cast<uint32_t>(*rows.dense(u, kDenseLabel + (iteration & 1u)));
      return u == v || u >= num_nodes || partition[u] != a || !centre(u) ? kNone : u;
    };
    const uint32_t found = rate_labels(v, node_hyperedges, node_offsets, hyperedge_nodes, hyperedge_offsets, kNone,
                                       centre_of, cand, rating);
    double best = 0;
    for (uint32_t c = 0; c < found; ++c)
      if (rating[c] > best || (rating[c] == best && cand[c] < label)) {
        best = rating[c];
        label = cand[c];
      }
  }
  *rows.dense(v, kDenseLabel + (next & 1u)) = label;
}

// The last block: each group's best move; seven in eight groups, by hash, may move. A full target is
// no bar: parts have little slack, and the host pairs moves that cross between full parts (a round
// that loses is undone). The tables are cleared for the next group round either way.
__device__ inline void Launch::choose_group_moves(int chosen) const {
  const bool use = chosen == kActKeep || chosen == kActFilter || chosen == kActFallback;
  uint32_t found = 0;
  for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
    u64* const table = rows.group_table(v);
    const u64 size = load_volatile(&table[k + kGroupSize]);
    if (size == 0) continue;
    const int a = partition[v];
    const bool eligible = (mix32(v * 0x2545f491u + iteration * 0x9e3779b9u) & 7u) != 0;
    if (use && eligible && a >= 0 && static_cast<uint32_t>(a) < k) {
      const long long counted = static_cast<long long>(load_volatile(&table[k + kGroupCounted]));
      const long long benefit = static_cast<long long>(load_volatile(&table[k + kGroupBenefit]));
      long long best_gain = 0;
      int best_part = -1;
      for (uint32_t b = 0; b < k; ++b) {
        if (static_cast<int>(b) == a) continue;
        const long long gain = benefit - (counted - static_cast<long long>(load_volatile(&table[b])));
        if (gain > best_gain) {
          best_gain = gain;
          best_part = static_cast<int>(b);
        }
      }
      if (best_part >= 0) {
        if (best_gain > 0x7fffffffll) best_gain = 0x7fffffffll;
        table[k + kGroupMove] = (static_cast<u64>(iteration + 1) << 48) | (static_cast<u64>(best_gain) << 16) |
                                static_cast<uint32_t>(best_part);
        ++found;
      }
    }
    for (uint32_t b = 0; b < k; ++b) table[b] = 0;
    table[k + kGroupCounted] = 0;
    table[k + kGroupBenefit] = 0;
    table[k + kGroupSize] = 0;
  }
  if (found) atomicAdd(&sh.group_moves, found);
}

// The last block: every node of a moving group takes its group's move, with one priority for the
// group; nodes of groups that stay keep their own moves, below every group's.
__device__ inline void Launch::hand_over_group_moves() const {
  if (sh.group_moves > 0) {
    uint32_t count = 0;
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      const int a = partition[v];
      const uint32_t g = group_of(v, a);
      const u64 m = load_volatile(rows.group_table(g) + k + kGroupMove);
      const bool moves = (m >> 48) == iteration + 1;
      if (!moves && load_volatile(&move_flags[v]) > 0) {
        const int gain = load_volatile(&move_priorities[v]);
        move_priorities[v] = (gain < (1 << 18) ? (gain > -(1 << 18) ? gain : -(1 << 18)) : (1 << 18) - 1) * 4096;
        ++count;
        continue;
      }
      move_flags[v] = moves ? 1 : 0;
      if (moves) {
        move_parts[v] = static_cast<int>(m & 0xffffu);
        // A group's nodes share one priority, so the host keeps them together in its order.
        const uint32_t gain = static_cast<uint32_t>((m >> 16) & 0x7fffffffu);
        move_priorities[v] =
            static_cast<int>(((gain < (1u << 18) ? gain : (1u << 18) - 1u) << 12) | (mix32(g ^ 0x51ed270bu) >> 20));
        ++count;
      }
    }
    if (count) atomicAdd(&sh.group_count, count);
  }
}

__device__ inline void Launch::move_groups(const GroupPlan& gp, int chosen) const {
  if (threadIdx.x == 0) sh.group_moves = sh.group_count = 0;
  __syncthreads();
  if (gp.group_round) {
    choose_group_moves(chosen);
    __syncthreads();
    if (sh.group_moves > 0) hand_over_group_moves();
    __syncthreads();
  }
}

// A refinement round, every node: its proposal, its share of its group's gains and its label for
// the next round.
__device__ inline void Launch::node_round(const GroupPlan& gp) const {
  const uint32_t v = tid;
  const int a = partition[v];
  mine[kSlot0 - stage] = static_cast<uint32_t>(a);
  int flag = 0, target = a, priority = 0;
  u64 fallback = 0;
  if (table_fits && a >= 0 && static_cast<uint32_t>(a) < k) propose(v, a, flag, target, priority, fallback);
  if (gp.group_round && a >= 0 && static_cast<uint32_t>(a) < k) add_group_gains(v, a);
  if (iteration < kLastIteration && gp.is_group_round(iteration + 1) && a >= 0) label_next(gp, v, a);
  mine[kFallback] = fallback;
  move_nodes[v] = static_cast<int>(v);
  move_parts[v] = target;
  move_priorities[v] = priority;
  move_flags[v] = flag;
  if (flag) atomicAdd(&sh.block_proposals, 1u);
}

}  // namespace hyper_improved
