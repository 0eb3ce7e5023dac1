// Kernels that test the additions to portable.cuh and the look-back count.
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

// Message passing: every thread writes a payload, then release-stores its flag; then it reads the flag
// of another thread's slot with an acquire load and, when set, that slot's payload, recording a payload
// that does not match the flag in mismatches[0]. Needs zero-filled flags and mismatches.
extern "C" __global__ void test_acquire_release(uint32_t n, uint32_t* payload, uint32_t* flags, uint32_t* mismatches) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  payload[i] = i * 2654435761u + 1;
  kav_store_release(&flags[i], i + 1);
  const uint32_t j = (i * 7919u + 13) % n;
  const uint32_t f = kav_load_acquire(&flags[j]);
  if (f != 0 && (f != j + 1 || payload[j] != j * 2654435761u + 1)) atomicAdd(&mismatches[0], 1u);
}
KAV_KERNEL(test_acquire_release);
