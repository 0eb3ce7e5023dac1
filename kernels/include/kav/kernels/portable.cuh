// Portability layer of the kernel module: the same CUDA C++ sources compile with nvcc for a GPU and as
// plain C++ for simgpu, the simulated device.
//
// A kernel is an extern "C" __global__ function followed by one registration line:
//
//   extern "C" __global__ void scale(float* data, uint32_t n, float factor) { ... }
//   KAV_KERNEL(scale);
//
// Use KAV_KERNEL_WITH_BARRIERS for a kernel that reaches __syncthreads: on the CPU its threads then run
// as fibers that switch at each barrier, while other kernels run their threads one after another.
// Reaching __syncthreads in a kernel registered with KAV_KERNEL ends the process with a message naming
// the kernel. Dynamic shared memory is declared inside the kernel with
//   KAV_DYNAMIC_SHARED(uint32_t, buffer);
// Under nvcc the registration lines expand to nothing.
//
// Supported on the CPU: threadIdx, blockIdx, blockDim, gridDim, __shared__ (static), dynamic shared
// memory, __syncthreads and its _count/_and/_or forms, __threadfence*, the atomic functions on 32- and
// 64-bit integers and on float/double (add, exchange), min/max, __popc/__clz/__ffs and their 64-bit
// forms. Warp-level functions (__shfl_*, __ballot_sync, ...) are not.
// Each simulated thread of a barrier kernel has a 32 KiB stack (a GPU thread has 1 KiB by default);
// a thread that overflows it ends the process with a message naming the kernel.
#pragma once

#include <stdint.h>

#if defined(__CUDACC__)

#define KAV_KERNEL(name) static_assert(true, "")
#define KAV_KERNEL_WITH_BARRIERS(name) static_assert(true, "")
#define KAV_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#else

#include "kav/kernels/sim_runtime.hpp"

#endif

// ---- acquire loads and release stores ------------------------------------------------------------
// For words that one thread publishes and others poll without waiting (the look-back scans of
// kav/kernels/lookback.cuh): a release store makes the thread's earlier writes visible to any thread
// whose acquire load sees the stored value. On the device: volatile access bracketed by a fence.
#if defined(__CUDACC__)
template <class T>
__device__ __forceinline__ T kav_load_acquire(const T* p) {
  T v = *static_cast<const volatile T*>(p);
  __threadfence();
  return v;
}
template <class T>
__device__ __forceinline__ void kav_store_release(T* p, T v) {
  __threadfence();
  *static_cast<volatile T*>(p) = v;
}
#else
template <class T>
inline T kav_load_acquire(const T* p) {
  return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void kav_store_release(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
#endif
