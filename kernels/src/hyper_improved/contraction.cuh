// The start's coarsening: one level of the graph contracted by the whole block.
#pragma once

#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"
#include "start.cuh"

namespace hyper_improved {

// The contracted graph of nc groups (map[] gives each fine node's group), placed from flat word
// `at` into c (whose n stays 0 if it does not fit in `limit`): each group's ties to the other groups,
// with the weights of equal ones added up, and the group's weight.
__device__ inline CoarseGraph merge_rows(const Block& b, const CoarseGraph& g, CoarseGraph c, u64 map, u64 nc, u64 at,
                                         u64 limit) {
  Flat f = g.f;
  u64 lo, hi;
  const u64 entries = f[g.off + g.n];
  c.off = at;
  c.cw = c.off + nc + 1;
  c.part = c.cw + nc;
  c.col = c.part + nc;
  c.wt = c.col + entries;
  // Each group's row is gathered, sorted and merged in [rows, rows + 2 * entries) first.
  const u64 rows = c.wt + entries, rows_wt = rows + entries;
  if (rows_wt + entries > limit) return c;
  c.n = nc;
  // Members of group r: seq[tmp[r] .. tmp[r + 1]).
  if (b.j == 0) {
    f[g.pre] = 0;
    f[c.off] = 0;
  }
  block_bucket(
      b, f, g.n, nc, g.tmp, g.perm, [&](u64 u) { return f[map + u]; }, [&](u64 u, u64 slot) { f[g.seq + slot] = u; });
  // Room for a group's row: its members' entries (prefix sums in pre[]).
  block_scan(
      b, nc,
      [&](u64 r) -> u64 {
        u64 d = 0;
        for (u64 i = f[g.tmp + r]; i < f[g.tmp + r + 1]; ++i)
          d += f[g.off + f[g.seq + i] + 1] - f[g.off + f[g.seq + i]];
        return d;
      },
      [&](u64 r, u64 upto) { f[g.pre + r + 1] = upto; });
  // A group's ties to other groups, sorted so that equal ones sit together and merge; the
  // members' order, which the atomics chose, no longer matters. gain[r]: the merged length.
  b.range(nc, lo, hi);
  for (u64 r = lo; r < hi; ++r) {
    const u64 first = f[g.pre + r];
    u64 end = first, weight = 0;
    for (u64 i = f[g.tmp + r]; i < f[g.tmp + r + 1]; ++i) {
      const u64 u = f[g.seq + i];
      weight += f[g.cw + u];
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 cv = f[map + f[g.col + e]];
        if (cv == r) continue;
        f[rows + end] = cv;
        f[rows_wt + end++] = f[g.wt + e];
      }
    }
    sort_row(f, rows, rows_wt, first, end);
    u64 out = first;
    for (u64 i = first; i < end; ++i) {
      if (out > first && f[rows + out - 1] == f[rows + i]) {
        f[rows_wt + out - 1] += f[rows_wt + i];
      } else {
        f[rows + out] = f[rows + i];
        f[rows_wt + out++] = f[rows_wt + i];
      }
    }
    f[g.gain + r] = out - first;
    f[c.cw + r] = weight;
  }
  __syncthreads();
  block_scan(
      b, nc, [&](u64 r) -> u64 { return f[g.gain + r]; }, [&](u64 r, u64 upto) { f[c.off + r + 1] = upto; });
  b.range(nc, lo, hi);
  for (u64 r = lo; r < hi; ++r)
    for (u64 i = 0; i < f[g.gain + r]; ++i) {
      f[c.col + f[c.off + r] + i] = f[rows + f[g.pre + r] + i];
      f[c.wt + f[c.off + r] + i] = f[rows_wt + f[g.pre + r] + i];
    }
  __syncthreads();
  return c;
}

// One level of coarsening of the cluster graph, by the whole block. In each of kMatchRounds rounds,
// every node not yet taken names the neighbour of the highest rating w / (weight of u * weight of
// the neighbour's group) whose group stays within `cap` (ties to the lower index). Two free nodes
// that name each other pair; nodes that name a taken one join its group in node order while they
// fit. The rating keeps heavy groups from swallowing their neighbourhood, and joining taken
// neighbours lets nodes whose neighbours all paired shrink the graph too; between free nodes it is
// symmetric, so the strongest tie around always pairs. A round reads only the state the last one
// left, so the groups do not depend on the threads. The block then merges the groups' rows. Writes
// the fine node's coarse number to map[] and returns the contracted graph, placed from flat word
// `at`; it shares g's work arrays, which are sized for the larger graph. n == 0 if the graph shrank
// by less than an eighth or does not fit in `limit`.
// Two rounds (the first can only pair) shrink a level to about half. More let groups fill up to
// `cap` within one level, which leaves fewer levels to refine: on rings of a few thousand nodes they
// cut 20 to 35 % worse.
constexpr uint32_t kMatchRounds = 2;
__device__ inline CoarseGraph coarse_contract(const Block& b, StartShared* sh, const CoarseGraph& g, u64 map, u64 at,
                                              u64 limit, long long cap) {
  Flat f = g.f;
  CoarseGraph c = g;
  c.n = 0;
  if (map + g.n > limit) return c;
  constexpr u64 kNone = kNoKey;
  // map[u]: u's group (the node that founded it), kNone while free; weight[group]: the group's weight;
  // named[u]: the neighbour u names; joins[u]: the group u enters this round. The round's joiners of
  // group r are asking[starts[r] .. starts[r + 1]), their weights in asking_w[].
  const u64 weight = g.gain, named = g.tmp, starts = g.pre, joins = g.ext;
  const u64 asking = g.seq, asking_w = g.lock;
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (u64 u = lo; u < hi; ++u) {
    f[map + u] = kNone;
    f[weight + u] = f[g.cw + u];
  }
  __syncthreads();
  for (uint32_t round = 0; round < kMatchRounds; ++round) {
    for (u64 u = lo; u < hi; ++u) {
      f[named + u] = kNone;
      f[joins + u] = kNone;
      if (f[map + u] != kNone) continue;
      const double cu = static_cast<double>(f[g.cw + u]);
      u64 mate = kNone;
      double rating = 0;
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 v = f[g.col + e];
        if (v == u) continue;
        const u64 wv = f[map + v] != kNone ? f[weight + f[map + v]] : f[g.cw + v];
        if (static_cast<long long>(f[g.cw + u] + wv) > cap) continue;
        const double r = static_cast<double>(f[g.wt + e]) / (cu * static_cast<double>(wv));
        if (r > rating || (r == rating && mate != kNone && v < mate)) {
          rating = r;
          mate = v;
        }
      }
      f[named + u] = mate;
    }
    __syncthreads();
    auto asked = [&](u64 u) {
      const u64 v = f[named + u];
      return v != kNone && f[map + v] != kNone ? f[map + v] : kNone;
    };
    block_bucket(b, f, g.n, g.n, starts, g.stamp, asked, [&](u64 u, u64 slot) {
      f[asking + slot] = u;
      f[asking_w + slot] = f[g.cw + u];
    });
    // A group admits its joiners in node order while they fit; two free nodes that name each other
    // pair (the first one's weight takes the second's: nobody joins a free node).
    bool changed = false;
    for (u64 u = lo; u < hi; ++u) {
      const u64 start = f[starts + u], end = f[starts + u + 1];
      if (end > start) {
        sort_row(f, asking, asking_w, start, end);
        for (u64 i = start; i < end; ++i) {
          if (static_cast<long long>(f[weight + u] + f[asking_w + i]) > cap) continue;
          f[weight + u] += f[asking_w + i];
          f[joins + f[asking + i]] = u;
          changed = true;
        }
      }
      const u64 v = f[named + u];
      if (v != kNone && f[map + v] == kNone && f[named + v] == u) {
        f[joins + u] = u < v ? u : v;
        if (u < v) f[weight + u] += f[g.cw + v];
        changed = true;
      }
    }
    __syncthreads();
    for (u64 u = lo; u < hi; ++u)
      if (f[joins + u] != kNone) f[map + u] = f[joins + u];
    if (!__syncthreads_or(changed)) break;
  }
  // Groups are numbered in the order of their founders; free nodes stay on their own.
  auto first = [&](u64 u) { return f[map + u] == kNone || f[map + u] == u; };
  const u64 nc = block_scan(
      b, g.n, [&](u64 u) -> u64 { return first(u); },
      [&](u64 u, u64 upto) {
        if (first(u)) f[joins + u] = upto - 1;
      });
  for (u64 u = lo; u < hi; ++u)
    if (!first(u)) f[named + u] = f[joins + f[map + u]];
  __syncthreads();
  for (u64 u = lo; u < hi; ++u) f[map + u] = first(u) ? f[joins + u] : f[named + u];
  __syncthreads();
  if (nc * 8 > g.n * 7) return c;
  return merge_rows(b, g, c, map, nc, at, limit);
}

}  // namespace hyper_improved
