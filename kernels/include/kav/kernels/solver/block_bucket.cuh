// Counting sort by a whole block into the solver's flat words.
#pragma once

#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/scratch.cuh"

namespace hyper_improved {

// Counting sort by the whole block: every i in [0, len) whose key(i) is not kNoKey is placed in a slot
// of its key's bucket by place(i, slot). Key r's slots are [starts[r], starts[r + 1]) (keys + 1
// words); cursor (keys words) is scratch. The atomics choose the order within a bucket, so callers
// sort it or only add it up.
constexpr u64 kNoKey = ~0ull;
template <class Key, class Place>
__device__ inline void block_bucket(const Block& b, const Flat& f, u64 len, u64 keys, u64 starts, u64 cursor, Key key,
                                    Place place) {
  u64 lo, hi;
  b.range(keys + 1, lo, hi);
  for (u64 r = lo; r < hi; ++r) f[starts + r] = 0;
  __syncthreads();
  b.range(len, lo, hi);
  for (u64 i = lo; i < hi; ++i)
    if (key(i) != kNoKey) atomicAdd(&f[starts + key(i) + 1], 1ull);
  __syncthreads();
  block_scan(
      b, keys, [&](u64 r) -> u64 { return f[starts + r + 1]; }, [&](u64 r, u64 upto) { f[starts + r + 1] = upto; });
  b.range(keys, lo, hi);
  for (u64 r = lo; r < hi; ++r) f[cursor + r] = f[starts + r];
  __syncthreads();
  b.range(len, lo, hi);
  for (u64 i = lo; i < hi; ++i)
    if (key(i) != kNoKey) place(i, atomicAdd(&f[cursor + key(i)], 1ull));
  __syncthreads();
}

}  // namespace hyper_improved
