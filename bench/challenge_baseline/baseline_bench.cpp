// The baseline partition of generated instances: time of its seven launches on simgpu, and its
// connectivity against a random balanced partition and against arcs of the generator's hidden ring
// (the node order before the shuffle, which the baseline kernels do not use); and generate_instance
// whole, whose baseline_connectivity_metric is set against a random balanced partition of the
// instance it returns.
//   challenge_baseline_bench --benchmark_filter=/100000
#include <benchmark/benchmark.h>

#include "baseline_harness.hpp"
#include "devkin/core.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/metering.h"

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

template <class T>
T must(devkin::driver::DriverResult<T>&& r) {
  if (!r) throw std::runtime_error(r.error().debug_text());
  return std::move(*r);
}

void BM_GenerateInstance(benchmark::State& state) {
  using namespace devkin::driver;
  namespace hg = kav_challenges::hypergraph;
  __fuel_remaining = INT64_MAX;  // generation is metered code
  static Device device;          // the driver's primary context, which the device layer retains too
  static const devkin::Shared<CudaContext> ctx = must(CudaContext::new_(0));
  static const devkin::Shared<CudaModule> module = must(ctx->load_module(devkin::Ptx::from_file(KAV_SIM_MODULE)));
  const devkin::Shared<CudaStream> stream = ctx->default_stream();
  const hg_test::Seed seed = hg_test::make_seed(static_cast<uint8_t>(state.range(1)));
  const hg::Track track{static_cast<uint32_t>(state.range(0))};
  std::optional<hg::Challenge> challenge;
  for (auto _ : state) {
    auto r = hg::generate_instance(seed, track, module, stream);
    if (!r) {
      state.SkipWithError(r.error()->message().c_str());
      return;
    }
    challenge.emplace(std::move(*r));
  }
  const auto offsets = must(stream->memcpy_dtov(challenge->hyperedge_offsets));
  const auto members = must(stream->memcpy_dtov(challenge->hyperedge_nodes));
  std::vector<std::vector<uint32_t>> edges(challenge->num_hyperedges);
  for (uint32_t e = 0; e < challenge->num_hyperedges; ++e)
    edges[e].assign(members.begin() + offsets[e], members.begin() + offsets[e + 1]);
  const Instance in = make_instance(challenge->num_nodes, std::move(edges));
  state.counters["baseline_over_random"] =
      static_cast<double>(challenge->baseline_connectivity_metric) / static_cast<double>(random_balanced(in, 7));
  state.counters["num_nodes"] = challenge->num_nodes;
}
BENCHMARK(BM_GenerateInstance)->ArgsProduct({{20000, 100000}, {1, 2, 3}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
