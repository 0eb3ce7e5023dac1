// simgpu's cost per launch and its throughput on a memory-bound kernel.
//
//   empty_launch_sync   launch of an empty 1x1 kernel and a stream synchronisation, round trip
//   empty_launch_queued launch of an empty 1x1 kernel into a busy queue (synchronised every 256)
//   vector_add/sim      c = a + b over 64 Mi floats, block 256, on simgpu's worker pool
//   vector_add/plain    the same loop in plain C++ on the same number of threads
//   block_sum/sim       a barrier kernel: 4096 blocks of 1024 fiber threads, 11 barriers each
// After the runs the figures are printed with their targets (vector_add sim / plain, the synchronised
// launch); the exit status is non-zero when one is missed.
#include <benchmark/benchmark.h>
#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "reporter.hpp"
#include "simgpu/control.h"

namespace {

// 67,108,864 floats, 256 MiB per array. It is a multiple of the block size 256, so the launch
// below covers the array exactly, with no tail.
constexpr uint32_t kElements = 64u << 20;

// Evaluates the call once and aborts on any error, since timing failing calls would give a
// meaningless figure. The do/while makes it one statement, so it can stand under an unbraced if.
#define CHECK_CU(expr)                                                  \
  do {                                                                  \
    CUresult rc_ = (expr);                                              \
    if (rc_ != CUDA_SUCCESS) {                                          \
      fprintf(stderr, "%s failed: %d\n", #expr, static_cast<int>(rc_)); \
      abort();                                                          \
    }                                                                   \
  } while (0)

// The context must be current before the module is loaded, and the module loaded before its
// kernels are looked up. The handles stay in use until the process ends.
struct Device {
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;
  CUstream stream = nullptr;
  CUfunction empty = nullptr, add = nullptr;
  Device() {
    simgpu_call_log_enable(0);  // the log costs a formatted text per call
    CHECK_CU(cuInit(0));
    CHECK_CU(cuDevicePrimaryCtxRetain(&ctx, 0));
    CHECK_CU(cuCtxSetCurrent(ctx));
    CHECK_CU(cuModuleLoad(&module, KAV_SIM_MODULE));
    CHECK_CU(cuModuleGetFunction(&empty, module, "test_empty"));
    CHECK_CU(cuModuleGetFunction(&add, module, "test_vector_add"));
    CHECK_CU(cuStreamCreate(&stream, CU_STREAM_NON_BLOCKING));
  }
};

// Built on first use and shared by the simgpu benchmarks. Each calls it before its timed loop, so
// the set-up is not measured.
Device& device() {
  static Device d;
  return d;
}

void empty_launch_sync(benchmark::State& state) {
  Device& d = device();
  for (auto _ : state) {
    CHECK_CU(cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, d.stream, nullptr, nullptr));
    CHECK_CU(cuStreamSynchronize(d.stream));
  }
}
// The kernels run on other threads, so wall-clock time is what counts; the calling thread's CPU
// time would miss the wait.
BENCHMARK(empty_launch_sync)->UseRealTime();

void empty_launch_queued(benchmark::State& state) {
  Device& d = device();
  int64_t n = 0;
  for (auto _ : state) {
    CHECK_CU(cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, d.stream, nullptr, nullptr));
    // This wait is inside the timed loop, so its cost is spread over 256 launches.
    if (++n % 256 == 0) CHECK_CU(cuStreamSynchronize(d.stream));
  }
  // Drains the up to 255 launches still queued, so that they do not run into the next benchmark on
  // the same stream.
  CHECK_CU(cuStreamSynchronize(d.stream));
}
BENCHMARK(empty_launch_queued)->UseRealTime();

void vector_add_sim(benchmark::State& state) {
  Device& d = device();
  const size_t bytes = size_t{kElements} * 4;
  CUdeviceptr a, b, c;
  CHECK_CU(cuMemAlloc_v2(&a, bytes));
  CHECK_CU(cuMemAlloc_v2(&b, bytes));
  CHECK_CU(cuMemAlloc_v2(&c, bytes));
  // The D32 fills take a count of 32-bit words, not bytes.
  CHECK_CU(cuMemsetD32_v2(a, 0x3f800000u, kElements));  // 1.0f
  CHECK_CU(cuMemsetD32_v2(b, 0x40000000u, kElements));  // 2.0f
  CHECK_CU(cuMemsetD32_v2(c, 0, kElements));
  uint32_t n = kElements;
  // Holds the addresses of the arguments, not their values, so the variables must stay alive
  // across the launches.
  void* params[] = {&a, &b, &c, &n};
  for (auto _ : state) {
    // 67,108,864 / 256 = 262,144 blocks of 256 threads, one thread per element.
    CHECK_CU(cuLaunchKernel(d.add, kElements / 256, 1, 1, 256, 1, 1, 0, d.stream, params, nullptr));
    CHECK_CU(cuStreamSynchronize(d.stream));
  }
  float probe;
  // Reads back the last element only. 1 + 2 is exact in float, so comparing with 3.0f needs no
  // tolerance.
  CHECK_CU(cuMemcpyDtoH_v2(&probe, c + bytes - 4, 4));
  if (probe != 3.0f) abort();
  // Two reads and one write of 4 bytes per element: the same 12 bytes that the plain version
  // counts.
  state.SetBytesProcessed(state.iterations() * int64_t(bytes) * 3);
  CHECK_CU(cuMemFree_v2(a));
  CHECK_CU(cuMemFree_v2(b));
  CHECK_CU(cuMemFree_v2(c));
}
BENCHMARK(vector_add_sim)->Name("vector_add/sim")->UseRealTime()->Unit(benchmark::kMillisecond);

void vector_add_plain(benchmark::State& state) {
  const unsigned threads = simgpu_worker_threads();
  std::vector<float> a(kElements, 1.0f), b(kElements, 2.0f), c(kElements, 0.0f);
  for (auto _ : state) {
    // The threads are started and joined within the timed loop, so their creation is part of the
    // plain figure.
    std::vector<std::thread> pool;
    // Rounded up so that no element is left over. With 3 threads the chunk is 22,369,622, and the
    // last range is cut by the min to 22,369,620 elements.
    const uint32_t chunk = (kElements + threads - 1) / threads;
    // t is captured by value because the loop changes it while the threads run.
    for (unsigned t = 0; t < threads; ++t)
      pool.emplace_back([&, t] {
        const uint32_t lo = t * chunk, hi = std::min(kElements, lo + chunk);
        for (uint32_t i = lo; i < hi; ++i) c[i] = a[i] + b[i];
      });
    for (auto& th : pool) th.join();
    benchmark::DoNotOptimize(c.data());
  }
  if (c.back() != 3.0f) abort();
  state.SetBytesProcessed(state.iterations() * int64_t(kElements) * 12);
}
BENCHMARK(vector_add_plain)->Name("vector_add/plain")->UseRealTime()->Unit(benchmark::kMillisecond);

void block_sum_sim(benchmark::State& state) {
  Device& d = device();
  CUfunction f;
  CHECK_CU(cuModuleGetFunction(&f, d.module, "test_block_sum_reverse"));
  const uint32_t blocks = 4096, threads = 1024;
  CUdeviceptr data, sums;
  CHECK_CU(cuMemAlloc_v2(&data, size_t{blocks} * threads * 4));
  CHECK_CU(cuMemAlloc_v2(&sums, blocks * 4));
  // With every input 1, each block's sum equals its thread count, 1024.
  CHECK_CU(cuMemsetD32_v2(data, 1, size_t{blocks} * threads));
  void* params[] = {&data, &sums};
  for (auto _ : state) {
    // The launch asks for 4096 bytes of dynamic shared memory per block, one 32-bit word per
    // thread.
    CHECK_CU(cuLaunchKernel(f, blocks, 1, 1, threads, 1, 1, threads * 4, d.stream, params, nullptr));
    CHECK_CU(cuStreamSynchronize(d.stream));
  }
  uint32_t first;
  CHECK_CU(cuMemcpyDtoH_v2(&first, sums, 4));
  if (first != threads) abort();
  // 11 barriers cut each thread's run into 12 stretches, giving 4096 * 1024 * 12 = 50,331,648 per
  // launch. kIsRate divides by the elapsed time, hence the factor of all iterations.
  state.counters["fiber_switches_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * blocks * threads * 12, benchmark::Counter::kIsRate);
  CHECK_CU(cuMemFree_v2(data));
  CHECK_CU(cuMemFree_v2(sums));
}
BENCHMARK(block_sum_sim)->Name("block_sum/sim")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kav_bench::Session session(argc, argv);
  // The two names are those set with Name() at registration, not the function names.
  const kav_bench::Ratio vector_add{"vector_add/sim", "vector_add/plain", 1.5,
                                    "the same memory-bound loop on simgpu's worker pool over plain C++ threads: "
                                    "what the simulated launch and block scheduling cost"};
  session.run({vector_add}, {"empty_launch_sync", "empty_launch_queued", "block_sum/sim"});
  std::printf("\nworker threads: %u\n", simgpu_worker_threads());
  session.check(vector_add);
  // Medians come in nanoseconds; each divisor here must match the unit text beside it.
  session.figure("empty launch + synchronise", session.median_ns("empty_launch_sync") / 1e3, "us", 20,
                 "a round trip: the launch, the stream worker's wake-up and the wait for it");
  session.figure("empty launch, queued", session.median_ns("empty_launch_queued") / 1e3, "us per launch");
  session.figure("barrier kernel, 4 Mi fiber threads x 11 barriers", session.median_ns("block_sum/sim") / 1e6, "ms");
  return session.finish();
}
