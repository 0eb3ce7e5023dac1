// simgpu's cost per launch and its throughput on a memory-bound kernel.
//
//   empty_launch_sync   launch of an empty 1x1 kernel and a stream synchronisation, round trip
//   empty_launch_queued launch of an empty 1x1 kernel into a busy queue (synchronised every 256)
//   vector_add/sim      c = a + b over 64 Mi floats, block 256, on simgpu's worker pool
//   vector_add/plain    the same loop in plain C++ on the same number of threads
//   block_sum/sim       a barrier kernel: 4096 blocks of 1024 fiber threads, 11 barriers each
// After the run the ratios are printed: sim / plain (target at most 1.5) and the launch times
// (target below 20 microseconds).
#include <benchmark/benchmark.h>
#include <cuda.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "simgpu/control.h"

namespace {

constexpr uint32_t kElements = 64u << 20;

#define CHECK_CU(expr)                                                        \
  do {                                                                        \
    CUresult rc_ = (expr);                                                    \
    if (rc_ != CUDA_SUCCESS) {                                                \
      fprintf(stderr, "%s failed: %d\n", #expr, static_cast<int>(rc_));      \
      abort();                                                                \
    }                                                                         \
  } while (0)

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
BENCHMARK(empty_launch_sync)->UseRealTime();

void empty_launch_queued(benchmark::State& state) {
  Device& d = device();
  int64_t n = 0;
  for (auto _ : state) {
    CHECK_CU(cuLaunchKernel(d.empty, 1, 1, 1, 1, 1, 1, 0, d.stream, nullptr, nullptr));
    if (++n % 256 == 0) CHECK_CU(cuStreamSynchronize(d.stream));
  }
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
  CHECK_CU(cuMemsetD32_v2(a, 0x3f800000u, kElements));  // 1.0f
  CHECK_CU(cuMemsetD32_v2(b, 0x40000000u, kElements));  // 2.0f
  CHECK_CU(cuMemsetD32_v2(c, 0, kElements));
  uint32_t n = kElements;
  void* params[] = {&a, &b, &c, &n};
  for (auto _ : state) {
    CHECK_CU(cuLaunchKernel(d.add, kElements / 256, 1, 1, 256, 1, 1, 0, d.stream, params, nullptr));
    CHECK_CU(cuStreamSynchronize(d.stream));
  }
  float probe;
  CHECK_CU(cuMemcpyDtoH_v2(&probe, c + bytes - 4, 4));
  if (probe != 3.0f) abort();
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
    std::vector<std::thread> pool;
    const uint32_t chunk = (kElements + threads - 1) / threads;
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
  CHECK_CU(cuMemsetD32_v2(data, 1, size_t{blocks} * threads));
  void* params[] = {&data, &sums};
  for (auto _ : state) {
    CHECK_CU(cuLaunchKernel(f, blocks, 1, 1, threads, 1, 1, threads * 4, d.stream, params, nullptr));
    CHECK_CU(cuStreamSynchronize(d.stream));
  }
  uint32_t first;
  CHECK_CU(cuMemcpyDtoH_v2(&first, sums, 4));
  if (first != threads) abort();
  state.counters["fiber_switches_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * blocks * threads * 12, benchmark::Counter::kIsRate);
  CHECK_CU(cuMemFree_v2(data));
  CHECK_CU(cuMemFree_v2(sums));
}
BENCHMARK(block_sum_sim)->Name("block_sum/sim")->UseRealTime()->Unit(benchmark::kMillisecond);

// Console output plus the per-iteration real time of each run, for the ratios.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Iteration && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const std::string& prefix) {
    for (auto& [name, s] : reporter.seconds)
      if (name.rfind(prefix, 0) == 0) return s;
    return -1.0;
  };
  double sim = get("vector_add/sim"), plain = get("vector_add/plain");
  double sync = get("empty_launch_sync"), queued = get("empty_launch_queued");
  printf("\nworker threads: %u\n", simgpu_worker_threads());
  if (sim > 0 && plain > 0)
    printf("vector_add 64 Mi: simgpu %.2f ms, plain C++ %.2f ms, ratio %.2f (target <= 1.50)\n", sim * 1e3,
           plain * 1e3, sim / plain);
  if (sync > 0) printf("empty launch + synchronise: %.2f us (target < 20)\n", sync * 1e6);
  if (queued > 0) printf("empty launch, queued: %.2f us per launch\n", queued * 1e6);
  double barrier = get("block_sum/sim");
  if (barrier > 0) printf("barrier kernel, 4 Mi fiber threads x 11 barriers: %.1f ms\n", barrier * 1e3);
  benchmark::Shutdown();
  return 0;
}
