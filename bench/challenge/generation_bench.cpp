// Times instance generation on simgpu for 10 000, 100 000 and 1 000 000 hyperedges (or the counts
// given as arguments), best of three runs per size:
// - generate_instance of the challenge library as a whole, baseline partition included;
// - the generator's own kernels driven through the driver API, with the ring arcs standing in for the
//   baseline partition: every kernel's time with its synchronisation, the total, and what the instance
//   looks like (memberships, removed nodes, the ring-arc baseline's metric against random parts).
// Each line gives the growth against the previous size.
//   hypergraph_generation_bench [count...]     (KAV_SIM_WORKERS sets simgpu's worker threads)
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "devkin/core.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/metering.h"
#include "pipeline.hpp"
#include "simgpu/control.hpp"
#include "support/metric.hpp"

namespace {

std::vector<uint32_t> ring_arcs(uint32_t C, const std::vector<uint32_t>&, const std::vector<uint32_t>&) {
  std::vector<uint32_t> p(C);
  for (uint32_t v = 0; v < C; ++v) p[v] = static_cast<uint32_t>(uint64_t{v} * 64 / C);
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<uint32_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (counts.empty()) counts = {10000, 100000, 1000000};
  __fuel_remaining = INT64_MAX;  // generate_instance is metered code; the budget is not what is measured
  try {
    HG_CHECK(cuInit(0));
    CUdevice dev;
    CUcontext ctx;
    CUmodule module;
    HG_CHECK(cuDeviceGet(&dev, 0));
    HG_CHECK(cuDevicePrimaryCtxRetain(&ctx, dev));
    HG_CHECK(cuCtxSetCurrent(ctx));
    HG_CHECK(cuModuleLoad(&module, KAV_SIM_MODULE));
    std::printf("simgpu workers: %u\n", simgpu::control().simgpu_worker_threads());
    {
      auto dctx = devkin::driver::CudaContext::new_(0);
      if (!dctx) throw std::runtime_error("device context: " + dctx.error().debug_text());
      auto stream = (*dctx)->default_stream();
      auto dmodule = (*dctx)->load_module(devkin::Ptx::from_file(KAV_SIM_MODULE));
      if (!dmodule) throw std::runtime_error("module: " + dmodule.error().debug_text());
      double previous_whole = 0;
      for (uint32_t C : counts) {
        double best = 1e300;
        uint32_t nodes = 0, baseline = 0;
        for (int rep = 0; rep < 3; ++rep) {
          const auto start = std::chrono::steady_clock::now();
          namespace hg = kav_challenges::hypergraph;
          auto ch = hg::generate_instance(hg_test::make_seed(42), hg::Track{C}, *dmodule, stream);
          const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
          if (!ch) throw std::runtime_error("generate_instance: " + ch.error()->to_string());
          nodes = ch->num_nodes, baseline = ch->baseline_connectivity_metric;
          best = ms < best ? ms : best;
        }
        std::printf("generate_instance, %u hyperedges: %.1f ms", C, best);
        if (previous_whole > 0) std::printf(" (%.2fx the previous size)", best / previous_whole);
        std::printf("; %u nodes, baseline metric %u\n", nodes, baseline);
        previous_whole = best;
      }
    }
    double previous = 0;
    for (uint32_t C : counts) {
      const auto seed = hg_test::make_seed(42);
      double best = 1e300;
      std::map<std::string, double> best_kernel;
      hg_test::Instance in;
      for (int rep = 0; rep < 3; ++rep) {
        hg_test::Pipeline pipe(module);
        in = pipe.run(seed, C, hg_test::host_params(seed), hg_test::Until::everything, ring_arcs);
        double total = 0;
        std::map<std::string, double> per;
        for (auto& [name, ms] : pipe.timings) per[name] += ms, total += ms;
        if (total < best) best = total, best_kernel = per;
      }
      std::mt19937 rng(1);
      std::vector<uint32_t> random(C - in.R);
      for (auto& p : random) p = rng() % 64;
      const double random_metric = static_cast<double>(kav_test::connectivity_metric(in.offsets, in.nodes2, random));
      uint32_t max_degree = 0;
      for (uint32_t d : in.degrees2) max_degree = d > max_degree ? d : max_degree;
      std::printf("\ngenerator kernels, %u hyperedges: %.1f ms", C, best);
      if (previous > 0) std::printf(" (%.2fx the previous size)", best / previous);
      std::printf("\n  memberships %u (%.2f per hyperedge), nodes removed %u (%.1f%%), largest degree %u\n", in.T,
                  double(in.T) / C, in.R, 100.0 * in.R / C, max_degree);
      std::printf("  ring-arc baseline metric %u, random parts %.0f (ratio %.3f)\n", in.metric, random_metric,
                  in.metric / random_metric);
      for (auto& [name, ms] : best_kernel) std::printf("  %-26s %9.2f ms\n", name.c_str(), ms);
      previous = best;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
