// Kernels that run the solver's block collectives on their own, so their tests see a fault in one
// directly rather than through a whole solve. Flat words sit in `scratch` from row 0 on.
#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/node_heap.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"

namespace {

__device__ inline hyper_improved::Block test_block(hyper_improved::u64* partial) {
  const uint32_t workers = blockDim.x < hyper_improved::kBlockWorkers ? blockDim.x : hyper_improved::kBlockWorkers;
  return hyper_improved::Block{threadIdx.x, workers, partial};
}

}  // namespace

// One block: sums[i] = values[0] + ... + values[i] (sums may be values itself); every thread writes
// the total it was given at totals[threadIdx.x].
extern "C" __global__ void test_solver_block_scan(unsigned long long len, const unsigned long long* values,
                                                  unsigned long long* sums, unsigned long long* totals) {
  using namespace hyper_improved;
  __shared__ u64 partial[kBlockWorkers + 1];
  const auto b = test_block(partial);
  totals[threadIdx.x] = block_scan(
      b, len, [&](u64 i) -> u64 { return values[i]; }, [&](u64 i, u64 sum) { sums[i] = sum; });
}
KAV_KERNEL_WITH_BARRIERS(test_solver_block_scan);

// One block: buckets the i in [0, len) by key_of[i] (kNoKey for none) into `keys` buckets;
// starts gets the keys + 1 bucket starts, slot_of[i] the slot i was placed in.
extern "C" __global__ void test_solver_block_bucket(unsigned long long len, unsigned long long keys,
                                                    const unsigned long long* key_of, unsigned long long* scratch,
                                                    unsigned long long* starts, unsigned long long* slot_of) {
  using namespace hyper_improved;
  __shared__ u64 partial[kBlockWorkers + 1];
  const auto b = test_block(partial);
  const Flat f{scratch, 0};
  block_bucket(
      b, f, len, keys, 0, keys + 1, [&](u64 i) { return key_of[i]; }, [&](u64 i, u64 slot) { slot_of[i] = slot; });
  for (u64 r = threadIdx.x; r <= keys; r += blockDim.x) starts[r] = f[r];
}
KAV_KERNEL_WITH_BARRIERS(test_solver_block_bucket);

// One thread: runs ops on a heap of nodes below `nodes`. Op i sets node nodes_of[i]'s value to
// values[i], or pops when nodes_of[i] is ~0u and writes the popped node at popped[i] (~0u when empty). The first
// `placed` ops place their keys (distinct nodes) and heapify instead. sizes[i]: the size after op i.
extern "C" __global__ void test_solver_node_heap(uint32_t ops, uint32_t placed, uint32_t nodes, const long long* values,
                                                 const uint32_t* nodes_of, unsigned long long* scratch,
                                                 uint32_t* popped, uint32_t* sizes) {
  using namespace hyper_improved;
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  const Flat f{scratch, 0};
  NodeHeap heap{f, 0, 0, nodes};
  for (uint32_t v = 0; v < nodes; ++v) f[nodes + v] = 0;
  for (uint32_t i = 0; i < ops; ++i) {
    if (i < placed) {
      heap.place(heap.size++, heap_key(values[i], nodes_of[i]));
      if (i + 1 == placed) heap.heapify();
    } else if (nodes_of[i] == ~0u) {
      popped[i] = heap.size > 0 ? key_node(heap.pop()) : ~0u;
    } else {
      heap.set(heap_key(values[i], nodes_of[i]));
    }
    sizes[i] = static_cast<uint32_t>(heap.size);
  }
}
KAV_KERNEL(test_solver_node_heap);

// One thread a row: sorts the pairs (cols[i], wts[i]), i in [bounds[r], bounds[r + 1]), of each of
// `rows` rows in flat words and writes them back. `words` pairs in all.
extern "C" __global__ void test_solver_sort_rows(uint32_t rows, const unsigned long long* bounds,
                                                 unsigned long long words, unsigned long long* cols,
                                                 unsigned long long* wts, unsigned long long* scratch) {
  using namespace hyper_improved;
  const Flat f{scratch, 0};
  for (u64 i = threadIdx.x; i < words; i += blockDim.x) {
    f[i] = cols[i];
    f[words + i] = wts[i];
  }
  __syncthreads();
  for (uint32_t r = threadIdx.x; r < rows; r += blockDim.x) sort_row(f, 0, words, bounds[r], bounds[r + 1]);
  __syncthreads();
  for (u64 i = threadIdx.x; i < words; i += blockDim.x) {
    cols[i] = f[i];
    wts[i] = f[words + i];
  }
}
KAV_KERNEL_WITH_BARRIERS(test_solver_sort_rows);
