// Exclusive prefix count over 0/1 terms, one position per thread, positions handed out as in-order
// tickets (an atomicAdd on a zero-filled counter), with no thread ever waiting for another:
//
// - the holder of position t first publishes its own term;
// - it then walks back over t-1, t-2, ..., adding each published term, or computing the term itself
//   when nothing is published yet, until it meets a published inclusive count or passes position 0;
// - it publishes its own inclusive count, which cuts the walks of later positions short.
//
// Tickets make the walk short: every earlier position was taken by a thread that has started, so
// most of them have published. The result depends only on the terms, never on timing.
//
// status: one zero-filled word per position. 0 = nothing yet, 1 + term = term only,
// 3 + inclusive count = inclusive count, so counts up to 2^32 - 4 fit.
#pragma once

#include "kav/kernels/portable.cuh"

namespace kav_lookback {

// term_of(p) gives the term (0 or 1) of any position p < t; term is position t's own.
template <class TermOf>
__device__ inline uint32_t exclusive_count(uint32_t* status, uint32_t t, uint32_t term, TermOf term_of) {
  kav_store_release(&status[t], 1u + term);
  uint32_t before = 0;
  for (uint32_t p = t; p > 0;) {
    --p;
    const uint32_t s = kav_load_acquire(&status[p]);
    if (s >= 3u) {
      before += s - 3u;
      break;
    }
    before += s != 0u ? s - 1u : term_of(p);
  }
  kav_store_release(&status[t], 3u + before + term);
  return before;
}

}  // namespace kav_lookback
