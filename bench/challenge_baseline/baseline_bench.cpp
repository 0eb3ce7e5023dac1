// The baseline partition of generated instances: time of its seven launches on simgpu, and its
// connectivity against a random balanced partition and against arcs of the generator's hidden ring
// (the node order before the shuffle, which the baseline kernels do not use).
//   challenge_baseline_bench --benchmark_filter=.../100000
#include <benchmark/benchmark.h>

#include "baseline_harness.hpp"

namespace {

using namespace baseline_test;

struct Device {
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;
  Device() {
    CUdevice dev;
    HG_CHECK(cuInit(0));
    HG_CHECK(cuDeviceGet(&dev, 0));
    HG_CHECK(cuDevicePrimaryCtxRetain(&ctx, dev));
    HG_CHECK(cuCtxSetCurrent(ctx));
    HG_CHECK(cuModuleLoad(&module, KAV_SIM_MODULE));
  }
};

void BM_Baseline(benchmark::State& state) {
  static Device device;
  const uint32_t C = static_cast<uint32_t>(state.range(0));
  const hg_test::Instance g = generate(device.module, static_cast<uint8_t>(state.range(1)), C);
  const Instance in = from_generated(g, C, g.nodes1);
  Baseline b;
  for (auto _ : state) b = run(device.module, in);
  const std::string problem = infeasibility(in, b.partition);
  if (!problem.empty()) state.SkipWithError(problem.c_str());
  std::vector<uint32_t> arcs(C);
  for (uint32_t v = 0; v < C; ++v) arcs[v] = static_cast<uint32_t>(uint64_t{v} * kParts / C);
  const double random = static_cast<double>(random_balanced(in, 7));
  state.counters["baseline_over_random"] = static_cast<double>(connectivity(in, b.partition)) / random;
  state.counters["arcs_over_random"] = static_cast<double>(connectivity(in, arcs)) / random;
}
BENCHMARK(BM_Baseline)->ArgsProduct({{20000, 100000}, {1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
