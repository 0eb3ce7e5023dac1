// The start's rounds (see start.cuh): label rounds grow the clusters, the graph round adds up the
// cluster graph in a hash table of flat words and its last block partitions it, the handover round
// gives the host the start as restoring moves.
#pragma once

#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"
#include "launch.cuh"
#include "multilevel.cuh"
#include "start.cuh"

namespace hyper_improved {

// Slots of the hash table of cluster pairs for `words` flat words: a power of two, at most 1/16 of them.
__device__ inline u64 table_slots(u64 words) {
  u64 n = 1;
  while (n * 16 <= words) n *= 2;
  return n;
}

// The start's plan, from the instance alone (and round 0's count of pin pairs).
__device__ inline StartPlan Launch::start_plan() const {
  StartPlan p = {};
  p.coarse_start = table_fits && k >= 2 && k <= kStartMaxParts && num_nodes >= kStartMinNodes;
  p.flat = rows.flat((static_cast<u64>(num_nodes) << kDenseNodeShift >> kDenseShift) + 1);
  // Small instances take the graph of the nodes where it surely fits the table at half load, with
  // the table sized for one thread a node, the fewest any launch has: the choice must not depend on
  // the block size. Round 0 counts the pairs its hyperedges make, and runs alike either way: its
  // labels name only centres, themselves, so they leave every node its own cluster, and they start
  // the clusters' growth if the count rules the nodes' graph out.
  p.small = static_cast<u64>(num_nodes) <= static_cast<u64>(kNodeGraphPerPart) * k;
  const u64 fewest_slots = table_slots(num_nodes > p.flat.first ? (num_nodes - p.flat.first) << kDenseShift : 0);
  p.node_graph = p.small && (iteration == 0 || state[kCoarsePairs] <= fewest_slots / 2);
  p.shift = 0;
  while (p.shift < kCoarseMaxShift &&
         (static_cast<u64>(num_nodes) >> p.shift) > static_cast<u64>(kCoarseCentresPerPart) * k)
    ++p.shift;
  if ((static_cast<u64>(num_nodes) >> p.shift) > static_cast<u64>(kCoarseCentresPerPart) * k)
    p.shift = kCoarseFineShift;
  // The start's last label round, the graph round and the handover.
  p.label_rounds =
      p.node_graph ? 0 : kCoarseGrowRounds + (p.shift >= kCoarsePropagateShift ? kCoarsePropagateRounds : 0);
  p.graph_round = p.label_rounds + 1;
  p.handover_round = p.graph_round + 1;
  return p;
}

// Labels are centre + 1, 0 for none yet, in two dense words by round parity; the last grown ones say
// the cluster.
__device__ inline u64* Launch::label_word(uint32_t u, uint32_t round) const {
  return rows.dense(u, kDenseCluster + (round & 1u));
}

__device__ inline uint32_t Launch::cluster_of(const StartPlan& p, uint32_t u) const {
  const u64 l = *label_word(u, p.label_rounds);
  return l != 0 && l <= num_nodes ? static_cast<uint32_t>(l - 1) : u;
}

// Until the start is handed over (`stepping`), node 0 steps to the next part each round, so the
// host keeps the loop going.
__device__ inline void Launch::start_record(uint32_t v, int a, bool stepping, int flag, int target,
                                            uint32_t& moves) const {
  if (v == 0 && stepping) {
    flag = 1;
    target = static_cast<int>((static_cast<uint32_t>(a) + 1u) % k) | kForced;
    atomicAdd(&moves, 1u);
  }
  move_nodes[v] = static_cast<int>(v);
  move_parts[v] = target;
  move_priorities[v] = 0;
  move_flags[v] = flag;
}

// Round 0, small instances: the ordered pairs of pins in the hyperedges the graph takes, at least
// its entries.
__device__ inline void Launch::count_pairs() const {
  u64 pairs = 0;
  for (uint32_t e = tid; e < num_hyperedges; e += threads) {
    const u64 size = hyperedge_offsets[e + 1] - hyperedge_offsets[e];
    if (size >= 2 && size <= kCoarseEdgeLimit) pairs += size * (size - 1);
  }
  if (pairs) atomicAdd(&state[kCoarsePairs], pairs);
}

// A label round: v takes the label its neighbours carry most strongly (a centre keeps its own).
__device__ inline void Launch::label_round(const StartPlan& p, uint32_t v) const {
  const bool centre = (mix32(v * 0x2c1b3c6du + 0x297a2d39u) & ((1u << p.shift) - 1u)) == 0;
  const bool propagate = iteration > kCoarseGrowRounds;
  const u64 current = iteration > 0 ? *label_word(v, iteration - 1) : 0;
  u64 label = centre ? v + 1ull : propagate ? current : 0;
  auto counted = [&](u64 l, uint32_t round) -> u64& { return rows.row(l - 1)[kWordClusterCount + round % 3]; };
  const u64 cap = max_part_size / 16 > (2u << p.shift) ? max_part_size / 16 : (2u << p.shift);
  const bool eligible = (mix32(v * 0x5bd1e995u + iteration * 0x1b873593u) & 1u) != 0;
  if (!centre && iteration > 0 && (!propagate || eligible)) {
    u64 cand[kLabelCandidates];
    double rating[kLabelCandidates];
    const uint32_t found = rate_labels(
        v, node_hyperedges, node_offsets, hyperedge_nodes, hyperedge_offsets, u64{0},
        [&](uint32_t u) { return *label_word(u, iteration - 1); }, cand, rating);
    double best = 0;
    if (propagate)
      for (uint32_t c = 0; c < found; ++c)
        if (cand[c] == current) best = rating[c];
    for (uint32_t c = 0; c < found; ++c) {
      if (propagate && (cand[c] == current || counted(cand[c], iteration - 1) >= cap)) continue;
      // Propagation moves only for a strictly stronger tie.
      if (rating[c] > best || (rating[c] == best && cand[c] < label && (!propagate || label != current))) {
        best = rating[c];
        label = cand[c];
      }
    }
  }
  *label_word(v, iteration) = label;
  if (iteration >= kCoarseGrowRounds) {
    mine[kWordClusterCount + (iteration + 1) % 3] = 0;
    if (label != 0) atomicAdd(&counted(label, iteration), 1ull);
  }
}

// The graph round: v adds its ties to the neighbouring clusters to its cluster's row of the table.
__device__ inline void Launch::add_cluster_ties(const StartPlan& p, uint32_t v, u64 slots) const {
  const uint32_t cv = cluster_of(p, v);
  atomicAdd(&rows.row(cv)[kWordClusterSize], 1ull);
  uint32_t cand[kCoarseLocal];
  u64 weight[kCoarseLocal];
  uint32_t found = 0;
  auto flush = [&]() {
    for (uint32_t c = 0; c < found; ++c) {
      const u64 key = (static_cast<u64>(cv) << 32 | cand[c]) + 1;
      u64 s = mix64(key) & (slots - 1);
      for (u64 probes = 0;; ++probes, s = (s + 1) & (slots - 1)) {
        if (probes == slots) {
          atomicOr(&state[kCoarseFull], 1ull);
          break;
        }
        u64* const slot = &p.flat[2 * s];
        u64 seen = load_volatile(slot);
        bool claimed = false;
        if (seen == 0) {
          seen = atomicCAS(slot, 0ull, key);
          claimed = seen == 0;
        }
        if (claimed || seen == key) {
          atomicAdd(&p.flat[2 * s + 1], weight[c]);
          // The used slots are listed, so the graph is gathered without a scan of the table.
          if (claimed) p.flat[2 * slots + atomicAdd(&state[kCoarseEntries], 1ull)] = s;
          break;
        }
      }
    }
    found = 0;
  };
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const uint32_t e = node_hyperedges[i];
    const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
    if (hi - lo < 2 || hi - lo > kCoarseEdgeLimit) continue;
    const u64 w = kCoarseWeightScale / (hi - lo - 1);
    for (uint32_t j = lo; j < hi; ++j) {
      const uint32_t u = hyperedge_nodes[j];
      if (u == v) continue;
      const uint32_t cu = cluster_of(p, u);
      if (cu == cv) continue;
      uint32_t c = 0;
      while (c < found && cand[c] != cu) ++c;
      if (c == found) {
        if (found == kCoarseLocal) {
          flush();
          c = 0;
        }
        cand[found] = cu;
        weight[found++] = 0;
      }
      weight[c] += w;
    }
  }
  flush();
}

// The handover: v's restoring move to its cluster's part.
__device__ inline void Launch::handover_move(const StartPlan& p, uint32_t v, int a, int& flag, int& target) const {
  const u64 part = rows.row(cluster_of(p, v))[kWordClusterPart];
  if (part != 0 && static_cast<int>(part - 1) != a) {
    flag = 1;
    target = static_cast<int>(part - 1) | kForced;
    atomicAdd(&sh.block_moves, 1u);
  }
}

// The cluster graph's arrays in flat words from `off` on: the rows (off, col, wt), the clusters'
// weights and parts, the bisection's per-cluster arrays, then each try's arrays, the tries' words
// and their heaps.
__device__ inline CoarseGraph place_graph(const Flat& flat, u64 n, u64 entries, u64 off) {
  CoarseGraph g = {};
  g.f = flat;
  g.n = n;
  g.off = off;
  g.col = g.off + n + 1;
  g.wt = g.col + entries;
  g.cw = g.wt + entries;
  g.part = g.cw + n;
  g.perm = g.part + n;
  g.tmp = g.perm + n;
  g.stamp = g.tmp + n;
  g.pre = g.stamp + n;
  g.stride = n;
  g.side = g.pre + n + 1;
  g.gain = g.side + kCoarseTries * n;
  g.lock = g.gain + kCoarseTries * n;
  g.seq = g.lock + kCoarseTries * n;
  g.ext = g.seq + kCoarseTries * n;
  g.trial = g.ext + kCoarseTries * n;
  g.heap = g.trial + kStartMaxParts * kCoarseTries * kTrialWords;
  g.heap_cap = kCoarseTries * n;
  return g;
}

// The last block of the graph round: numbers the clusters, gathers the listed table slots into rows
// sorted by column and partitions the graph. `lead`: thread 0.
__device__ inline void Launch::partition_graph(const StartPlan& p, u64 slots, u64 flat_words, bool lead) const {
  // The block's words for its scans and the start's bookkeeping. Declared here, the start's words
  // stay shared-memory words inside coarse_partition too.
  __shared__ u64 block_partial[kBlockWorkers + 1];
  __shared__ StartShared start_shared;
  const Block b{threadIdx.x, blockDim.x < kBlockWorkers ? blockDim.x : kBlockWorkers, block_partial};
  u64 lo, hi;
  auto id_of = [&](u64 rep) { return rows.row(rep)[kWordClusterId] - 1; };
  // A cluster is represented by its centre (or a node left on its own).
  auto represents = [&](u64 v) { return cluster_of(p, static_cast<uint32_t>(v)) == v; };
  const u64 n = block_scan(
      b, num_nodes, [&](u64 v) -> u64 { return represents(v); },
      [&](u64 v, u64 upto) {
        if (represents(v)) rows.row(v)[kWordClusterId] = upto;
      });
  const u64 list = 2 * slots, entries = load_volatile(&state[kCoarseEntries]);
  const CoarseGraph g = place_graph(p.flat, n, entries, list + slots);
  if (n > kKeyNodeMask || g.heap + g.heap_cap > flat_words) {
    if (lead) state[kCoarseFull] = 1;
  } else {
    b.range(num_nodes, lo, hi);
    for (u64 v = lo; v < hi; ++v)
      if (represents(v)) p.flat[g.cw + id_of(v)] = rows.row(v)[kWordClusterSize];
    // Listed slot i holds the pair (key >> 32, key & 0xffffffff) + 1: its row is the first.
    auto pair_of = [&](u64 i) { return p.flat[2 * p.flat[list + i]] - 1; };
    block_bucket(
        b, p.flat, entries, n, g.off, g.tmp, [&](u64 i) { return id_of(pair_of(i) >> 32); },
        [&](u64 i, u64 at) {
          p.flat[g.col + at] = id_of(pair_of(i) & 0xffffffffu);
          p.flat[g.wt + at] = p.flat[2 * p.flat[list + i] + 1];
        });
    // The rows' order came from the atomics; sorted, it is the same on every run.
    b.range(n, lo, hi);
    for (u64 c = lo; c < hi; ++c) sort_row(p.flat, g.col, g.wt, p.flat[g.off + c], p.flat[g.off + c + 1]);
    __syncthreads();
    coarse_partition(b, &start_shared, g, k, max_part_size, flat_words, p.node_graph);
    b.range(num_nodes, lo, hi);
    for (u64 v = lo; v < hi; ++v)
      if (represents(v)) rows.row(v)[kWordClusterPart] = p.flat[g.part + id_of(v)] + 1;
  }
}

// A start round, every block.
__device__ inline void Launch::start_round(const StartPlan& p) const {
  if (threadIdx.x == 0) sh.block_moves = 0;
  __syncthreads();
  const u64 flat_words = threads > p.flat.first ? (threads - p.flat.first) << kDenseShift : 0;
  const u64 slots = table_slots(flat_words);
  if (iteration == 0 && p.small) count_pairs();
  if (tid < num_nodes) {
    const uint32_t v = tid;
    const int a = partition[v];
    if (iteration == 0) mine[kSlot0 - stage] = static_cast<uint32_t>(a);
    int flag = 0, target = a;
    if (iteration <= p.label_rounds) {
      label_round(p, v);
    } else if (iteration == p.graph_round) {
      add_cluster_ties(p, v, slots);
    } else if (iteration == p.handover_round && state[kCoarseFull] == 0) {
      handover_move(p, v, a, flag, target);
    }
    // The handover places every node anew; without one, the best partition seen is restored when
    // refinement starts.
    start_record(v, a, iteration < p.handover_round || state[kCoarseFull] != 0, flag, target, sh.block_moves);
  }
  const bool lead = start_totals(sh.block_moves);
  if (!sh.last_block) return;
  if (iteration == p.graph_round && load_volatile(&state[kCoarseFull]) == 0)
    partition_graph(p, slots, flat_words, lead);
  if (lead) start_close();
}

}  // namespace hyper_improved
