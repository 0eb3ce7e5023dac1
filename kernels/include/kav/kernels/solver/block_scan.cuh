// The solver's block-wide work split and prefix sums: the threads of one block share a job, each
// takes a contiguous slice of it, and the block's barriers order the steps.
#pragma once

#include "kav/kernels/portable.cuh"

namespace hyper_improved {

typedef unsigned long long u64;

// Threads past kBlockWorkers only keep the barriers.
constexpr uint32_t kBlockWorkers = 256;
struct Block {
  uint32_t j, workers;
  u64* partial;  // kBlockWorkers + 1 shared words
  __device__ void range(u64 len, u64& lo, u64& hi) const {
    const u64 chunk = (len + workers - 1) / workers;
    lo = j < workers ? chunk * j : len;
    if (lo > len) lo = len;
    hi = lo + chunk < len ? lo + chunk : len;
  }
};
// Prefix sums by the whole block: calls sink(i, value(0) + ... + value(i)) for every i in [0, len)
// and returns the total. value(i) is read twice and sink(i, ...) may overwrite what value(i) reads.
template <class Value, class Sink>
__device__ inline u64 block_scan(const Block& b, u64 len, Value value, Sink sink) {
  u64 lo, hi;
  b.range(len, lo, hi);
  u64 sum = 0;
  for (u64 i = lo; i < hi; ++i) sum += value(i);
  if (b.j < b.workers) b.partial[b.j] = sum;
  __syncthreads();
  if (b.j == 0) {
    u64 run = 0;
    for (uint32_t t = 0; t < b.workers; ++t) {
      const u64 part = b.partial[t];
      b.partial[t] = run;
      run += part;
    }
    b.partial[b.workers] = run;
  }
  __syncthreads();
  const u64 total = b.partial[b.workers];
  u64 run = b.j < b.workers ? b.partial[b.j] : 0;
  for (u64 i = lo; i < hi; ++i) {
    run += value(i);
    sink(i, run);
  }
  __syncthreads();
  return total;
}

}  // namespace hyper_improved
