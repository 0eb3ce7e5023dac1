#include "kav/kernels/finalize.h"
#include "kav/kernels/portable.cuh"

// The device layer's fuel verdict after a launch on a fuel-checked stream (see finalize.h).
extern "C" __global__ void finalize_kernel(unsigned long long* fuel_used, unsigned long long* finalize_aux,
                                           unsigned long long* fuel_exhausted) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const unsigned long long fuel = fuel_used[0];
  finalize_aux[0] = fuel;
  fuel_exhausted[0] = fuel > KAV_DEVICE_FUEL_BUDGET ? 1ull : 0ull;
}
KAV_KERNEL(finalize_kernel);
