// Kernels that test the look-back count and, through it, the acquire loads and release stores of
// portable.cuh.
#include "kav/kernels/lookback.cuh"
#include "kav/kernels/portable.cuh"

// Each thread below n takes a ticket t and writes, at out[t], the number of set terms before position t
// (terms[p] is 0 or 1). status: n zero words; ticket: one zero word.
extern "C" __global__ void test_lookback_count(uint32_t n, const uint32_t* terms, uint32_t* status, uint32_t* ticket,
                                               uint32_t* out) {
  if (blockIdx.x * blockDim.x + threadIdx.x >= n) return;
  const uint32_t t = atomicAdd(ticket, 1u);
  out[t] = kav_lookback::exclusive_count(status, t, terms[t], [&](uint32_t p) { return terms[p]; });
}
KAV_KERNEL(test_lookback_count);
