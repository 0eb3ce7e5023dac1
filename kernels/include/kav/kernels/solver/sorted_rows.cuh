// One thread's sort of a row of (column, weight) pairs in the solver's flat words.
#pragma once

#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// Sorts the pairs (col[i], wt[i]), i in [lo, hi), by col. Not stable: callers give distinct cols,
// or only add up the weights of equal ones.
__device__ inline void sort_row(const Flat& f, u64 col, u64 wt, u64 lo, u64 hi) {
  const u64 len = hi - lo;
  if (len <= 32) {
    for (u64 i = lo + 1; i < hi; ++i) {
      const u64 c = f[col + i], w = f[wt + i];
      u64 at = i;
      for (; at > lo && f[col + at - 1] > c; --at) {
        f[col + at] = f[col + at - 1];
        f[wt + at] = f[wt + at - 1];
      }
      f[col + at] = c;
      f[wt + at] = w;
    }
    return;
  }
  // Heapsort: a hub's row can hold thousands of entries.
  auto sift = [&](u64 root, u64 size) {
    const u64 c = f[col + lo + root], w = f[wt + lo + root];
    for (;;) {
      u64 ch = 2 * root + 1;
      if (ch >= size) break;
      if (ch + 1 < size && f[col + lo + ch + 1] > f[col + lo + ch]) ++ch;
      if (f[col + lo + ch] <= c) break;
      f[col + lo + root] = f[col + lo + ch];
      f[wt + lo + root] = f[wt + lo + ch];
      root = ch;
    }
    f[col + lo + root] = c;
    f[wt + lo + root] = w;
  };
  for (u64 i = len / 2; i-- > 0;) sift(i, len);
  for (u64 end = len - 1; end > 0; --end) {
    const u64 c = f[col + lo + end], w = f[wt + lo + end];
    f[col + lo + end] = f[col + lo];
    f[wt + lo + end] = f[wt + lo];
    f[col + lo] = c;
    f[wt + lo] = w;
    sift(0, end);
  }
}

}  // namespace hyper_improved
