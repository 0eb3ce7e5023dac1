// The start's parallel k-way refinement of one level.
#pragma once

#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/node_heap.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"
#include "start.cuh"

namespace hyper_improved {

// The refinement's per-cluster arrays: the first try's arrays, free between bisections, and the
// buckets of take_ranked in the tries' words.
struct RefineWords {
  u64 dest, gain, lock, moving, best, starts, cursor;
};
__device__ inline RefineWords refine_words(const CoarseGraph& g) {
  return RefineWords{g.side, g.gain, g.lock, g.seq, g.ext, g.trial, g.trial + kStartMaxParts + 1};
}

// The round's moves that key(c) ties to a part, best-ranked first: the part keeps each for which
// fits(part, weight kept so far, w) holds and drops the others.
template <class Key, class Fits>
__device__ inline void take_ranked(const Block& b, const CoarseGraph& g, const RefineWords& rw, uint32_t k, Key key,
                                   Fits fits) {
  Flat f = g.f;
  const u64 gain = rw.gain, moving = rw.moving, starts = rw.starts, cursor = rw.cursor;
  block_bucket(b, f, g.n, k, starts, cursor, key, [&](u64 c, u64 at) {
    f[g.tmp + at] = ~heap_key(static_cast<long long>(f[gain + c]), static_cast<uint32_t>(c));
    f[g.perm + at] = c;
  });
  for (uint32_t p = b.j; b.j < b.workers && p < k; p += b.workers) {
    sort_row(f, g.tmp, g.perm, f[starts + p], f[starts + p + 1]);
    long long run = 0;
    for (u64 i = f[starts + p]; i < f[starts + p + 1]; ++i) {
      const u64 c = f[g.perm + i];
      const long long w = static_cast<long long>(f[g.cw + c]);
      if (fits(p, run, w)) {
        run += w;
      } else {
        f[moving + c] = 0;
      }
    }
  }
  __syncthreads();
}

// Each cluster in [lo, hi) names the part with room it is tied to most strongly (dest, k for none)
// and whether it is a candidate; returns the clusters' share of twice the cut.
__device__ inline u64 name_targets(const CoarseGraph& g, const RefineWords& rw, StartShared* sh, PartTies& ties, u64 lo,
                                   u64 hi, uint32_t k, long long cap, bool balancing, long long slack) {
  Flat f = g.f;
  const u64 dest = rw.dest, gain = rw.gain, lock = rw.lock;
  long long* conn = ties.conn;
  const uint32_t* touched = ties.touched;
  auto tie = [&](u64 c) { return ties.look(g, c); };
  auto weight = [&](uint32_t p) { return static_cast<long long>(sh->size[p]); };
  u64 cut = 0;
  for (u64 c = lo; c < hi; ++c) {
    const uint32_t count = tie(c);
    const uint32_t a = static_cast<uint32_t>(f[g.part + c]);
    const long long w = static_cast<long long>(f[g.cw + c]);
    uint32_t to = a;
    long long total = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t p = touched[i];
      total += conn[p];
      if (p == a || weight(p) + w > cap || (balancing && weight(p) >= cap)) continue;
      if (to == a || conn[p] > conn[to] || (conn[p] == conn[to] && p < to)) to = p;
    }
    cut += static_cast<u64>(total - conn[a]);
    const long long gc = to == a ? 0 : conn[to] - conn[a];
    bool candidate = to != a;
    if (balancing) {
      candidate = candidate && weight(a) > cap;
    } else {
      candidate = candidate && !f[lock + c] && (gc > 0 || -gc * slack < conn[a]);
    }
    for (uint32_t i = 0; i < count; ++i) conn[touched[i]] = 0;
    f[dest + c] = candidate ? to : k;
    f[gain + c] = static_cast<u64>(gc);
  }
  return cut;
}

// A candidate in [lo, hi) moves if it does not lose once the candidates ranked above it (more gain,
// then lower index) have moved; in a balancing round every candidate moves. A better round's
// partition is kept in best[] first.
__device__ inline void mark_movers(const CoarseGraph& g, const RefineWords& rw, u64 lo, u64 hi, uint32_t k, bool better,
                                   bool balancing) {
  Flat f = g.f;
  const u64 dest = rw.dest, gain = rw.gain, moving = rw.moving, best = rw.best;
  for (u64 c = lo; c < hi; ++c) {
    if (better) f[best + c] = f[g.part + c];
    f[moving + c] = 0;
    const u64 d = f[dest + c];
    if (d == k) continue;
    if (balancing) {
      f[moving + c] = 1;
      continue;
    }
    const u64 a = f[g.part + c];
    const u64 key = heap_key(static_cast<long long>(f[gain + c]), static_cast<uint32_t>(c));
    long long to_d = 0, to_a = 0;
    for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e) {
      const u64 v = f[g.col + e];
      u64 pv = f[g.part + v];
      if (f[dest + v] != k && heap_key(static_cast<long long>(f[gain + v]), static_cast<uint32_t>(v)) > key)
        pv = f[dest + v];
      const long long w = static_cast<long long>(f[g.wt + e]);
      if (pv == d) to_d += w;
      if (pv == a) to_a += w;
    }
    f[moving + c] = to_d >= to_a;
  }
}

// Parallel k-way refinement of a level's parts by the whole block, as GPU graph refiners do it. In
// a round every cluster names the part with room it is tied to most strongly. It is a candidate if
// that gains, or loses less than 1/slack of its tie to its own part. A candidate moves if it does
// not lose once the candidates ranked above it (more gain, then lower index) have moved, and a part
// takes its arrivals best-ranked first while they fit. Clusters that moved sit out the next round,
// so pairs do not swap back and forth. A round in which a part is over its cap moves the cheapest
// clusters out of it instead, until such a round can move none. The best partition seen (least
// overload, then least cut) is kept. A round reads only what the last barrier published, so no
// thread order shows in it.
// Rounds at most, and rounds in a row without a better partition before it stops. Slack on the
// finest level and on the coarser ones: losing moves get through when neighbours move with them,
// and a cluster of the finest level is small enough to lose little. On the levels of the nodes' own
// graph a move may lose up to its whole tie to its own part: that cut about 1 % less from 10 000 to
// 30 000 hyperedges, where on clusters it cut more.
constexpr uint32_t kRefineRounds = 48, kRefineStall = 6;
constexpr long long kRefineSlack = 2, kRefineFineSlack = 4, kNodeGraphSlack = 1;
__device__ inline void coarse_refine(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                     uint32_t max_part_size, long long slack) {
  Flat f = g.f;
  const RefineWords rw = refine_words(g);
  const u64 dest = rw.dest, lock = rw.lock, moving = rw.moving, best = rw.best;
  const long long cap = static_cast<long long>(max_part_size);
  PartTies ties(k);
  auto weight = [&](uint32_t p) { return static_cast<long long>(sh->size[p]); };
  u64 lo, hi;
  b.range(g.n, lo, hi);
  if (b.j == 0) {
    for (uint32_t p = 0; p < k; ++p) sh->size[p] = sh->inflow[p] = 0;
    sh->cut[0] = sh->cut[1] = sh->moves[0] = sh->moves[1] = 0;
  }
  for (u64 c = lo; c < hi; ++c) f[lock + c] = 0;
  __syncthreads();
  for (u64 c = lo; c < hi; ++c) atomicAdd(&sh->size[f[g.part + c]], f[g.cw + c]);
  __syncthreads();
  long long best_over = -1, best_cut = 0;
  uint32_t stall = 0, idle = 0;
  // Set once a balancing round could move nothing: the overload then stays, and the rounds go back
  // to cutting less.
  bool stuck = false, was_balancing = false;
  bool kept = false;
  for (uint32_t round = 0;; ++round) {
    long long over = 0;
    for (uint32_t p = 0; p < k; ++p)
      if (weight(p) > cap) over += weight(p) - cap;
    // Every thread reads the last round's moves, as all its sums, after the barrier that ended it.
    const u64 last_moves = round > 0 ? sh->moves[(round - 1) & 1] : 1;
    if (was_balancing && last_moves == 0) stuck = true;
    // Two rounds in a row without a move: the second had no clusters sitting out, so a third would
    // repeat it.
    idle = last_moves == 0 ? idle + 1 : 0;
    const bool balancing = over > 0 && !stuck;
    was_balancing = balancing;
    // Each cluster's strongest tie with room, and the cut.
    const u64 cut = name_targets(g, rw, sh, ties, lo, hi, k, cap, balancing, slack);
    atomicAdd(&sh->cut[round & 1], cut);
    __syncthreads();
    const long long now = static_cast<long long>(sh->cut[round & 1] / 2);
    const bool better = best_over < 0 || over < best_over || (over == best_over && now < best_cut);
    if (better) {
      best_over = over;
      best_cut = now;
      stall = 0;
    } else {
      ++stall;
    }
    kept = better;
    if (round == kRefineRounds || stall > kRefineStall || idle >= 2) break;
    if (b.j == 0) sh->cut[(round + 1) & 1] = sh->moves[round & 1] = 0;
    // Candidates that do not lose after the ones ranked above them move.
    mark_movers(g, rw, lo, hi, k, better, balancing);
    __syncthreads();
    // An overfull part gives up its cheapest clusters, just enough of them.
    if (balancing)
      take_ranked(
          b, g, rw, k, [&](u64 c) { return f[moving + c] ? f[g.part + c] : kNoKey; },
          [&](uint32_t p, long long run, long long) { return weight(p) - run > cap; });
    for (u64 c = lo; c < hi; ++c)
      if (f[moving + c]) atomicAdd(&sh->inflow[f[dest + c]], f[g.cw + c]);
    __syncthreads();
    bool full = false;
    for (uint32_t p = 0; p < k; ++p) full = full || weight(p) + static_cast<long long>(sh->inflow[p]) > cap;
    // Every thread has read the weights before the moves change them.
    full = __syncthreads_or(full);
    // A part that would overflow takes its best-ranked arrivals while they fit.
    if (full)
      take_ranked(
          b, g, rw, k,
          [&](u64 c) {
            const u64 d = f[dest + c];
            return f[moving + c] && weight(d) + static_cast<long long>(sh->inflow[d]) > cap ? d : kNoKey;
          },
          [&](uint32_t p, long long run, long long w) { return weight(p) + run + w <= cap; });
    u64 moves = 0;
    for (u64 c = lo; c < hi; ++c) {
      f[lock + c] = f[moving + c];
      if (!f[moving + c]) continue;
      const u64 a = f[g.part + c], d = f[dest + c];
      atomicAdd(&sh->size[a], ~f[g.cw + c] + 1);
      atomicAdd(&sh->size[d], f[g.cw + c]);
      f[g.part + c] = d;
      ++moves;
    }
    atomicAdd(&sh->moves[round & 1], moves);
    __syncthreads();
    if (b.j == 0)
      for (uint32_t p = 0; p < k; ++p) sh->inflow[p] = 0;
  }
  if (!kept)
    for (u64 c = lo; c < hi; ++c) f[g.part + c] = f[best + c];
  __syncthreads();
}

}  // namespace hyper_improved
