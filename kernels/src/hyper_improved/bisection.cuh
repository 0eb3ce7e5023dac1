// The start's recursive bisection of the coarsest graph: greedy growing, then Fiduccia-Mattheyses passes.
#pragma once

#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/node_heap.cuh"
#include "start.cuh"

namespace hyper_improved {

// A split leaves its clusters in one part when it has one part or too few clusters to split
// further (its other parts stay empty for balance_final).
__device__ __forceinline__ bool bisect_leaf(const BisectTask& t) { return t.kn == 1 || t.hi - t.lo <= 1; }
// The arrays of a split's try tr.
__device__ inline CoarseGraph try_arrays(const CoarseGraph& split, uint32_t tr) {
  CoarseGraph g = split;
  g.side += tr * g.stride;
  g.gain += tr * g.stride;
  g.lock += tr * g.stride;
  g.seq += tr * g.stride;
  g.ext += tr * g.stride;
  return g;
}
// Room on each side of a split: its parts' share of max_part_size.
__device__ inline void split_caps(const BisectTask& t, uint32_t max_part_size, long long cap[2]) {
  cap[0] = static_cast<long long>(max_part_size) * (t.kn / 2);
  cap[1] = static_cast<long long>(max_part_size) * (t.kn - t.kn / 2);
}
// What the cut loses when u changes side: its ties across minus its ties within, among the clusters
// stamped `mark` (its split); `across` gets the ties across.
__device__ inline long long move_gain(const CoarseGraph& g, u64 u, u64 mark, long long& across) {
  Flat f = g.f;
  long long gain = 0;
  across = 0;
  for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
    const u64 v = f[g.col + e];
    if (f[g.stamp + v] != mark) continue;
    const long long w = static_cast<long long>(f[g.wt + e]);
    if (f[g.side + v] != f[g.side + u]) {
      gain += w;
      across += w;
    } else {
      gain -= w;
    }
  }
  return gain;
}
// The start of a try, by one thread: sets the sides of the split's clusters (stamped `mark` by the
// block before), by greedy growing of side 0 from a seed (by connection to the grown set).
// trial[at...] gets the sides' weights. The tries of a split, and the splits of one depth, write
// disjoint words and read other splits' clusters only through their stamps, so they all run side by
// side.
__device__ inline void bisect_start(const CoarseGraph& split, const BisectTask& t, uint32_t tr, u64 heap_base, u64 at) {
  const CoarseGraph g = try_arrays(split, tr);
  Flat f = g.f;
  f[at + kTrialActive] = 0;
  if (bisect_leaf(t)) {
    if (tr == 0)
      for (u64 i = t.lo; i < t.hi; ++i) f[g.part + f[g.perm + i]] = t.k0;
    return;
  }
  const uint32_t h = t.kn / 2;
  const u64 mark = t.mark;
  long long total = 0;
  for (u64 i = t.lo; i < t.hi; ++i) {
    total += static_cast<long long>(f[g.cw + f[g.perm + i]]);
  }
  const long long target = total * h / t.kn;
  long long w0 = 0;
  for (u64 i = t.lo; i < t.hi; ++i) {
    const u64 u = f[g.perm + i];
    f[g.side + u] = 1;
    f[g.gain + u] = 0;
    f[g.lock + u] = 0;
  }
  const u64 len = t.hi - t.lo;
  u64 scan = t.lo;
  // The locks are free until the passes: they place the nodes' keys.
  NodeHeap heap{f, heap_base, 0, g.lock};
  heap.set(heap_key(0, static_cast<uint32_t>(f[g.perm + t.lo + mix64(mark * 0x9e3779b97f4a7c15ull + tr) % len])));
  while (w0 < target) {
    if (heap.size == 0) {
      // The rest is not connected to the grown set: start again from the next node that fits.
      while (scan < t.hi &&
             (f[g.side + f[g.perm + scan]] == 0 || w0 + static_cast<long long>(f[g.cw + f[g.perm + scan]]) > target))
        ++scan;
      if (scan == t.hi) break;
      heap.set(heap_key(0, static_cast<uint32_t>(f[g.perm + scan])));
    }
    const uint32_t u = key_node(heap.pop());
    if (w0 + static_cast<long long>(f[g.cw + u]) > target) continue;
    f[g.side + u] = 0;
    w0 += static_cast<long long>(f[g.cw + u]);
    for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
      const u64 v = f[g.col + e];
      if (f[g.stamp + v] != mark || f[g.side + v] == 0) continue;
      f[g.gain + v] += f[g.wt + e];
      heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
    }
  }
  f[at + kTrialWeight0] = static_cast<u64>(w0);
  f[at + kTrialWeight1] = static_cast<u64>(total - w0);
  f[at + kTrialActive] = 1;
}
// One Fiduccia-Mattheyses pass of a try, by one thread, from the gains and cleared locks the block
// left: moves the best-gain unlocked node whose side has room, keeps the best prefix and returns its
// gain. The ties across are read before the pass: its heap places the keys in ext[].
__device__ inline long long bisect_pass(const CoarseGraph& g, const BisectTask& t, u64 heap_base,
                                        const long long cap[2], u64 window, long long weight[2]) {
  Flat f = g.f;
  const u64 mark = t.mark;
  NodeHeap heap{f, heap_base, 0, g.ext};
  for (u64 i = t.lo; i < t.hi; ++i) {
    const u64 u = f[g.perm + i];
    heap.place(heap.size++, heap_key(static_cast<long long>(f[g.gain + u]), static_cast<uint32_t>(u)));
  }
  heap.heapify();
  long long run = 0, best = 0;
  u64 moves = 0, best_moves = 0;
  while (heap.size > 0 && moves - best_moves <= window) {
    const uint32_t u = key_node(heap.pop());
    const u64 s = f[g.side + u];
    const long long wu = static_cast<long long>(f[g.cw + u]);
    if (weight[1 - s] + wu > cap[1 - s]) continue;
    f[g.lock + u] = 1;
    f[g.side + u] = 1 - s;
    weight[s] -= wu;
    weight[1 - s] += wu;
    run += static_cast<long long>(f[g.gain + u]);
    f[g.seq + t.lo + moves++] = u;
    if (run > best) {
      best = run;
      best_moves = moves;
    }
    for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
      const u64 v = f[g.col + e];
      if (f[g.stamp + v] != mark || f[g.lock + v]) continue;
      const long long w = static_cast<long long>(f[g.wt + e]);
      f[g.gain + v] = static_cast<u64>(static_cast<long long>(f[g.gain + v]) + (f[g.side + v] == s ? 2 * w : -2 * w));
      heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
    }
  }
  while (moves > best_moves) {
    const u64 u = f[g.seq + t.lo + --moves];
    const u64 s = f[g.side + u];
    const long long wu = static_cast<long long>(f[g.cw + u]);
    f[g.side + u] = 1 - s;
    weight[s] -= wu;
    weight[1 - s] += wu;
  }
  return best;
}
// The end of a try, by one thread: an overfull side gives up its best-gain nodes that fit on the
// other side; `cut` follows.
__device__ inline void bisect_balance(const CoarseGraph& g, const BisectTask& t, u64 heap_base, const long long cap[2],
                                      long long weight[2], long long& cut) {
  Flat f = g.f;
  const u64 mark = t.mark;
  // The locks are free after the passes: they place the nodes' keys.
  NodeHeap heap{f, heap_base, 0, g.lock};
  for (uint32_t s = 0; s < 2; ++s) {
    if (weight[s] <= cap[s]) continue;
    heap.size = 0;
    for (u64 i = t.lo; i < t.hi; ++i) {
      const u64 u = f[g.perm + i];
      if (f[g.side + u] != s) continue;
      long long across;
      const long long gsum = move_gain(g, u, mark, across);
      f[g.gain + u] = static_cast<u64>(gsum);
      heap.place(heap.size++, heap_key(gsum, static_cast<uint32_t>(u)));
    }
    heap.heapify();
    while (weight[s] > cap[s] && heap.size > 0) {
      const uint32_t u = key_node(heap.pop());
      const long long wu = static_cast<long long>(f[g.cw + u]);
      if (weight[1 - s] + wu > cap[1 - s]) continue;
      f[g.side + u] = 1 - s;
      weight[s] -= wu;
      weight[1 - s] += wu;
      cut -= static_cast<long long>(f[g.gain + u]);
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 v = f[g.col + e];
        if (f[g.stamp + v] != mark || f[g.side + v] != s) continue;
        f[g.gain + v] =
            static_cast<u64>(static_cast<long long>(f[g.gain + v]) + 2 * static_cast<long long>(f[g.wt + e]));
        heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
      }
    }
  }
}
// The end of a split: the try of least overload, then least cut (the first of equals), orders perm
// side 0 first, each side in its order; the children (kn == 0 for none) go to children[0] and [1].
// trial(tr) is the flat word of try tr's trial words.
template <class Trial>
__device__ inline void bisect_finish(const CoarseGraph& g, const BisectTask& t, uint32_t max_part_size, Trial trial,
                                     BisectTask* children) {
  children[0].kn = children[1].kn = 0;
  if (bisect_leaf(t)) return;
  Flat f = g.f;
  long long cap[2];
  split_caps(t, max_part_size, cap);
  auto over = [&](uint32_t tr) {
    long long o = 0;
    for (uint32_t s = 0; s < 2; ++s) {
      const long long w = static_cast<long long>(f[trial(tr) + kTrialWeight0 + s]);
      if (w > cap[s]) o += w - cap[s];
    }
    return o;
  };
  uint32_t best = 0;
  for (uint32_t tr = 1; tr < kCoarseTries; ++tr)
    if (over(tr) < over(best) || (over(tr) == over(best) && f[trial(tr) + kTrialCut] < f[trial(best) + kTrialCut]))
      best = tr;
  const u64 side = g.side + best * g.stride;
  u64 mid = t.lo;
  for (u64 i = t.lo; i < t.hi; ++i)
    if (f[side + f[g.perm + i]] == 0) f[g.tmp + mid++] = f[g.perm + i];
  u64 j = mid;
  for (u64 i = t.lo; i < t.hi; ++i)
    if (f[side + f[g.perm + i]] != 0) f[g.tmp + j++] = f[g.perm + i];
  for (u64 i = t.lo; i < t.hi; ++i) f[g.perm + i] = f[g.tmp + i];
  // Depth-first, the left split came next, then the right one after the left's h - 1 splits.
  const uint32_t h = t.kn / 2;
  children[0] = {t.lo, mid, t.mark + 1, t.k0, h};
  children[1] = {mid, t.hi, t.mark + h, t.k0 + h, t.kn - h};
}
// The bisection depth by depth. The block's threads take the tries of the splits of one depth; the
// Fiduccia-Mattheyses passes of all of them go in step, the whole block computing the gains that
// start each pass, so a thread only orders them and makes the moves.
__device__ inline void coarse_bisect(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                     uint32_t max_part_size) {
  Flat f = g.f;
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (u64 i = lo; i < hi; ++i) f[g.perm + i] = i;
  const u64 window = g.n / kCoarseWindowShare > kCoarseWindow ? g.n / kCoarseWindowShare : kCoarseWindow;
  auto trial_of = [&](uint32_t t) {
    return [&g, t](uint32_t tr) { return g.trial + (static_cast<u64>(t) * kCoarseTries + tr) * kTrialWords; };
  };
  if (b.j == 0) {
    sh->cur[0] = {0, g.n, 1, 0, k};
    sh->count = 1;
  }
  __syncthreads();
  for (;;) {
    const uint32_t count = sh->count;
    if (count == 0) break;
    // Each try of each split, one thread each. A split's heap holds at most one key a cluster, so
    // its clusters' positions in perm keep the splits' heaps apart.
    auto each_try = [&](auto&& run) {
      for (uint32_t i = b.j; b.j < b.workers && i < count * kCoarseTries; i += b.workers) {
        const uint32_t t = i / kCoarseTries, tr = i % kCoarseTries;
        const BisectTask task = sh->cur[t];
        run(task, tr, g.heap + tr * g.stride + task.lo, trial_of(t)(tr));
      }
    };
    // The split that divides position i, count if none: the splits of a depth are in order of lo,
    // so it is the first whose hi is above i.
    auto split_at = [&](u64 i) {
      uint32_t a = 0, z = count;
      while (a < z) {
        const uint32_t m = (a + z) / 2;
        if (sh->cur[m].hi <= i) {
          a = m + 1;
        } else {
          z = m;
        }
      }
      return a == count || sh->cur[a].lo > i || bisect_leaf(sh->cur[a]) ? count : a;
    };
    for (u64 i = lo; i < hi; ++i) {
      const uint32_t a = split_at(i);
      if (a != count) f[g.stamp + f[g.perm + i]] = sh->cur[a].mark;
    }
    __syncthreads();
    each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) { bisect_start(g, task, tr, heap, at); });
    __syncthreads();
    for (uint32_t pass = 0; pass < kCoarsePasses; ++pass) {
      // The gains of every try still going, by the whole block.
      for (u64 i = lo; i < hi; ++i) {
        const uint32_t a = split_at(i);
        if (a == count) continue;
        const u64 u = f[g.perm + i], mark = sh->cur[a].mark;
        for (uint32_t tr = 0; tr < kCoarseTries; ++tr) {
          if (!f[trial_of(a)(tr) + kTrialActive]) continue;
          const CoarseGraph gt = try_arrays(g, tr);
          long long across;
          f[gt.gain + u] = static_cast<u64>(move_gain(gt, u, mark, across));
          f[gt.lock + u] = 0;
          // The first pass's ties across give the try's cut, which its moves then keep.
          if (pass == 0) f[gt.ext + u] = static_cast<u64>(across);
        }
      }
      __syncthreads();
      bool going = false;
      each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) {
        if (!f[at + kTrialActive]) return;
        const CoarseGraph gt = try_arrays(g, tr);
        if (pass == 0) {
          u64 across = 0;
          for (u64 i = task.lo; i < task.hi; ++i) across += f[gt.ext + f[g.perm + i]];
          f[at + kTrialCut] = across / 2;
        }
        long long cap[2],
            weight[2] = {static_cast<long long>(f[at + kTrialWeight0]), static_cast<long long>(f[at + kTrialWeight1])};
        split_caps(task, max_part_size, cap);
        const long long best = bisect_pass(gt, task, heap, cap, window, weight);
        f[at + kTrialWeight0] = static_cast<u64>(weight[0]);
        f[at + kTrialWeight1] = static_cast<u64>(weight[1]);
        f[at + kTrialCut] -= static_cast<u64>(best);
        f[at + kTrialActive] = best > 0;
        going = going || best > 0;
      });
      if (!__syncthreads_or(going)) break;
    }
    each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) {
      if (bisect_leaf(task)) return;
      long long cap[2],
          weight[2] = {static_cast<long long>(f[at + kTrialWeight0]), static_cast<long long>(f[at + kTrialWeight1])};
      long long cut = static_cast<long long>(f[at + kTrialCut]);
      split_caps(task, max_part_size, cap);
      bisect_balance(try_arrays(g, tr), task, heap, cap, weight, cut);
      f[at + kTrialWeight0] = static_cast<u64>(weight[0]);
      f[at + kTrialWeight1] = static_cast<u64>(weight[1]);
      f[at + kTrialCut] = static_cast<u64>(cut);
    });
    __syncthreads();
    for (uint32_t t = b.j; b.j < b.workers && t < count; t += b.workers)
      bisect_finish(g, sh->cur[t], max_part_size, trial_of(t), &sh->next[2 * t]);
    __syncthreads();
    if (b.j == 0) {
      uint32_t c = 0;
      for (uint32_t t = 0; t < 2 * count; ++t)
        if (sh->next[t].kn != 0) sh->cur[c++] = sh->next[t];
      sh->count = c;
    }
    __syncthreads();
  }
}

}  // namespace hyper_improved
