// Small kernels that the tests of the simulated device, of the device layer and the benchmarks launch.
#include "kav/kernels/portable.cuh"

extern "C" __global__ void test_empty() {}
KAV_KERNEL(test_empty);

extern "C" __global__ void test_vector_add(const float* a, const float* b, float* c, uint32_t n) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) c[i] = a[i] + b[i];
}
KAV_KERNEL(test_vector_add);

// out[i] = i + offset over a 1-D grid of any size.
extern "C" __global__ void test_fill_index(uint32_t* out, uint32_t n, uint32_t offset) {
  uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i + offset;
}
KAV_KERNEL(test_fill_index);

// Writes, for every thread of a 3-D grid of 3-D blocks, its six coordinates at its linear index.
extern "C" __global__ void test_coordinates(uint32_t* out) {
  uint64_t block = blockIdx.x + uint64_t(gridDim.x) * (blockIdx.y + uint64_t(gridDim.y) * blockIdx.z);
  uint32_t threads = blockDim.x * blockDim.y * blockDim.z;
  uint32_t thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  uint32_t* o = out + 6 * (block * threads + thread);
  o[0] = blockIdx.x;
  o[1] = blockIdx.y;
  o[2] = blockIdx.z;
  o[3] = threadIdx.x;
  o[4] = threadIdx.y;
  o[5] = threadIdx.z;
}
KAV_KERNEL(test_coordinates);

// Sum of each block's slice of `in` by a tree reduction in dynamic shared memory (blockDim.x entries,
// a power of two), with a barrier at every level; then the block reverses its slice through static
// shared memory, which needs every thread's load before any store.
extern "C" __global__ void test_block_sum_reverse(uint32_t* data, uint32_t* sums) {
  KAV_DYNAMIC_SHARED(uint32_t, partial);
  __shared__ uint32_t slice[1024];
  uint32_t t = threadIdx.x;
  uint32_t i = blockIdx.x * blockDim.x + t;
  uint32_t v = data[i];
  partial[t] = v;
  slice[t] = v;
  __syncthreads();
  for (uint32_t step = blockDim.x / 2; step > 0; step /= 2) {
    if (t < step) partial[t] += partial[t + step];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = partial[0];
  data[i] = slice[blockDim.x - 1 - t];
}
KAV_KERNEL_WITH_BARRIERS(test_block_sum_reverse);

// The order in which a block's threads pass two phases, one on each side of a barrier: out[(block *
// 2 + phase) * blockDim.x + k] is the k-th thread to pass. On a GPU any order; the simulator's is
// chosen by "SIMGPU_FIBER_ORDER".
extern "C" __global__ void test_fiber_order(uint32_t* out) {
  __shared__ uint32_t passed[2];
  if (threadIdx.x == 0) passed[0] = passed[1] = 0;
  __syncthreads();
  for (uint32_t phase = 0; phase < 2; ++phase) {
    out[(blockIdx.x * 2 + phase) * blockDim.x + atomicAdd(&passed[phase], 1u)] = threadIdx.x;
    __syncthreads();
  }
}
KAV_KERNEL_WITH_BARRIERS(test_fiber_order);

// Odd and even threads wait at different barriers: a GPU may hang, the simulator ends the process.
extern "C" __global__ void test_divergent_barrier() {
  if (threadIdx.x % 2) {
    __syncthreads();
  } else {
    __syncthreads();
  }
}
KAV_KERNEL_WITH_BARRIERS(test_divergent_barrier);

// Barriers with predicates: out[block * 3 + k] for count, and, or of (threadIdx.x % modulus == 0).
extern "C" __global__ void test_barrier_predicates(uint32_t* out, uint32_t modulus) {
  int p = threadIdx.x % modulus == 0;
  int count = __syncthreads_count(p);
  int all = __syncthreads_and(p);
  int any = __syncthreads_or(p);
  if (threadIdx.x == 0) {
    out[blockIdx.x * 3 + 0] = count;
    out[blockIdx.x * 3 + 1] = all;
    out[blockIdx.x * 3 + 2] = any;
  }
}
KAV_KERNEL_WITH_BARRIERS(test_barrier_predicates);

// Every thread adds to shared counters `rounds` times: counts[0] by atomicAdd, sum64[0] with 64-bit
// adds of the thread index, min/max of the thread's global index.
extern "C" __global__ void test_atomics(uint32_t* counts, unsigned long long* sum64, int* minmax, uint32_t rounds) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  for (uint32_t r = 0; r < rounds; ++r) {
    atomicAdd(&counts[0], 1u);
    atomicAdd(&sum64[0], (unsigned long long)i);
  }
  atomicMin(&minmax[0], i);
  atomicMax(&minmax[1], i);
  atomicInc(&counts[1], 9u);
  if (atomicCAS(&counts[2], 0u, (uint32_t)i + 1) == 0) atomicAdd(&counts[3], 1u);
}
KAV_KERNEL(test_atomics);

// Thread 0 of each block counts itself in (counts[0] blocks running now), keeps the most seen at once
// in counts[1] and stays `rounds` reads of counts[2] before it leaves, so blocks that run in parallel
// overlap.
extern "C" __global__ void test_blocks_at_once(uint32_t* counts, uint32_t rounds) {
  if (threadIdx.x != 0) return;
  atomicMax(&counts[1], atomicAdd(&counts[0], 1u) + 1);
  for (uint32_t r = 0; r < rounds; ++r) (void)*static_cast<volatile uint32_t*>(&counts[2]);
  atomicSub(&counts[0], 1u);
}
KAV_KERNEL(test_blocks_at_once);

// out[0] = in[index]: reads out of bounds when index is not below the buffer's length.
extern "C" __global__ void test_read_at(const uint32_t* in, uint32_t index, uint32_t* out) { out[0] = in[index]; }
KAV_KERNEL(test_read_at);

// Reaches a barrier although registered without barriers: a registration mistake that must not pass.
extern "C" __global__ void test_misregistered_barrier() { __syncthreads(); }
KAV_KERNEL(test_misregistered_barrier);

// Thread 1 of the block recurses `depth` levels with a 1 KiB frame each, every byte written from the
// top down: deeper than a simulated thread's stack, which must end the process instead of corrupting
// a neighbouring thread.
__device__ uint32_t test_recurse(uint32_t depth) {
  volatile unsigned char pad[1024];
  for (int i = 1023; i >= 0; --i) pad[i] = static_cast<unsigned char>(depth + i);
  if (depth == 0) return pad[0];
  return test_recurse(depth - 1) + pad[1023];
}

extern "C" __global__ void test_deep_stack(uint32_t depth, uint32_t* out) {
  uint32_t r = threadIdx.x == 1 ? test_recurse(depth) : 0;
  __syncthreads();
  if (threadIdx.x == 1) out[0] = r;
}
KAV_KERNEL_WITH_BARRIERS(test_deep_stack);
