// Host-side cost of one launch of an empty kernel on simgpu: the device layer's launch on a plain
// stream and on a fuel-checked stream, against a bare cuLaunchKernel through the driver table. After
// the runs it prints each launch's time as a ratio of the bare call. A second bare row adds the
// current-context query that every launch's binding makes, so the layer's own share can be told
// apart from the simulated driver's cost of that query.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "devkin/core.hpp"
#include "devkin/launch.hpp"
#include "devkin/sys.hpp"
#include "kav/metering.h"
#include "simgpu/control.hpp"

namespace {

using namespace devkin::driver;
using devkin::Shared;

// simgpu runs queued kernels on its workers; keep the queue short so that the host-side figure does
// not include queue growth. Synchronising happens with the clock stopped.
constexpr int kSyncEvery = 256;

struct Setup {
  Shared<CudaContext> ctx;
  Shared<CudaStream> plain, fuel_checked;
  Shared<CudaModule> module;
  std::unique_ptr<CudaFunction> kernel;

  Setup() {
    simgpu::control().simgpu_call_log_enable(0);  // the log would dominate every figure
    ctx = std::move(*CudaContext::new_(0));
    plain = ctx->default_stream();
    fuel_checked = ctx->fuel_check_stream();
    auto m = ctx->load_module(devkin::Ptx::from_file(DEVKIN_BENCH_MODULE));
    if (!m) {
      std::fprintf(stderr, "cannot load %s: %s\n", DEVKIN_BENCH_MODULE, m.error().debug_text().c_str());
      std::exit(1);
    }
    module = std::move(*m);
    kernel = std::make_unique<CudaFunction>(std::move(*module->load_function("empty_kernel")));
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

const LaunchDims kDims{{1, 1, 1}, {1, 1, 1}, 0};

void sync_paused(benchmark::State& state, const CudaStream& stream) {
  state.PauseTiming();
  (void)stream.synchronize();
  state.ResumeTiming();
}

void BM_BareCuLaunchKernel(benchmark::State& state) {
  Setup& s = setup();
  const auto& lib = devkin::sys::culib();
  int n = 0;
  for (auto _ : state) {
    CUresult r = lib.cuLaunchKernel(s.kernel->cu_function, 1, 1, 1, 1, 1, 1, 0, s.plain->cu_stream, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
    if (++n % kSyncEvery == 0) sync_paused(state, *s.plain);
  }
  (void)s.plain->synchronize();
}

// The driver work that a launch must do anyway: the binding's current-context query, then the launch.
void BM_BareBindAndLaunch(benchmark::State& state) {
  Setup& s = setup();
  const auto& lib = devkin::sys::culib();
  int n = 0;
  for (auto _ : state) {
    CUcontext current = nullptr;
    CUresult q = lib.cuCtxGetCurrent(&current);
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(current);
    CUresult r = lib.cuLaunchKernel(s.kernel->cu_function, 1, 1, 1, 1, 1, 1, 0, s.plain->cu_stream, nullptr, nullptr);
    benchmark::DoNotOptimize(r);
    if (++n % kSyncEvery == 0) sync_paused(state, *s.plain);
  }
  (void)s.plain->synchronize();
}

void launch_loop(benchmark::State& state, const CudaStream& stream, bool sync) {
  Setup& s = setup();
  int n = 0;
  for (auto _ : state) {
    LaunchArgs args(stream, *s.kernel);
    auto r = args.launch(kDims);
    if (!r) state.SkipWithError(r.error().debug_text().c_str());
    benchmark::DoNotOptimize(r);
    if (sync && ++n % kSyncEvery == 0) sync_paused(state, stream);
  }
  (void)stream.synchronize();
}

// A bare call and a layer launch side by side in one loop, each timed on its own. simgpu's cost per
// call swings with whether its stream worker is asleep (a wake-up) or busy, and separate loops run at
// different paces and so meet different worker states; here both kinds of call meet the same ones.
// Which goes first alternates, so neither always finds the worker just woken by the other.
void BM_SideBySide(benchmark::State& state) {
  Setup& s = setup();
  const auto& lib = devkin::sys::culib();
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, layer{};
  int n = 0;
  auto bare_call = [&] {
    const auto t0 = Clock::now();
    CUresult r = lib.cuLaunchKernel(s.kernel->cu_function, 1, 1, 1, 1, 1, 1, 0, s.plain->cu_stream, nullptr, nullptr);
    bare += Clock::now() - t0;
    benchmark::DoNotOptimize(r);
  };
  auto layer_call = [&] {
    const auto t0 = Clock::now();
    LaunchArgs args(*s.plain, *s.kernel);
    auto r = args.launch(kDims);
    layer += Clock::now() - t0;
    if (!r) state.SkipWithError(r.error().debug_text().c_str());
    benchmark::DoNotOptimize(r);
  };
  for (auto _ : state) {
    if (n % 2 == 0) {
      bare_call();
      layer_call();
    } else {
      layer_call();
      bare_call();
    }
    if (++n % kSyncEvery == 0) sync_paused(state, *s.plain);
  }
  (void)s.plain->synchronize();
  const double iterations = static_cast<double>(state.iterations());
  state.counters["bare_ns"] = std::chrono::duration<double, std::nano>(bare).count() / iterations;
  state.counters["launch_ns"] = std::chrono::duration<double, std::nano>(layer).count() / iterations;
}

void BM_Launch(benchmark::State& state) { launch_loop(state, *setup().plain, true); }
// Each fuel-checked launch already waits for its finalize kernel through the read-back.
void BM_LaunchFuelCheck(benchmark::State& state) { launch_loop(state, *setup().fuel_checked, false); }

// simgpu's workers and allocator settle during the first thousands of launches; without a warm-up
// whichever benchmark runs first pays for that, and the ratios say more about the order than the cost.
constexpr double kWarmUpSeconds = 0.3;
BENCHMARK(BM_BareCuLaunchKernel)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(BM_BareBindAndLaunch)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(BM_Launch)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(BM_LaunchFuelCheck)->MinWarmUpTime(kWarmUpSeconds);
BENCHMARK(BM_SideBySide)->MinWarmUpTime(kWarmUpSeconds);

// Keeps each benchmark's time per iteration (the median over repetitions, which a noisy machine
// disturbs less than the mean) so that main can print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          medians_[name] = run.GetAdjustedRealTime();
          for (const auto& [counter, value] : run.counters) counter_medians_[counter] = value;
        }
      } else {
        auto& [sum, count] = iterations_[name];
        sum += run.GetAdjustedRealTime();
        ++count;
        for (const auto& [counter, value] : run.counters) {
          auto& [counter_sum, counter_count] = counter_iterations_[counter];
          counter_sum += value;
          ++counter_count;
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Nanoseconds per iteration, or 0 when the benchmark did not run.
  double time(const std::string& name) const { return lookup(medians_, iterations_, name); }
  // A user counter's value per iteration, or 0 when no benchmark reported it.
  double counter(const std::string& name) const { return lookup(counter_medians_, counter_iterations_, name); }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> counter_medians_;
  std::map<std::string, std::pair<double, int>> counter_iterations_;
  std::map<std::string, std::pair<double, int>> iterations_;

  // The median over repetitions when there were repetitions, otherwise the mean of the runs.
  static double lookup(const std::map<std::string, double>& medians,
                       const std::map<std::string, std::pair<double, int>>& sums, const std::string& name) {
    if (auto it = medians.find(name); it != medians.end()) return it->second;
    if (auto it = sums.find(name); it != sums.end() && it->second.second > 0)
      return it->second.first / it->second.second;
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The launch protocol is metered: give it a budget that millions of launches cannot exhaust.
  __fuel_remaining = INT64_MAX;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.time("BM_BareCuLaunchKernel");
  if (bare > 0) {
    std::printf("\nper launch, relative to a bare cuLaunchKernel (%.1f ns):\n", bare);
    for (const char* name : {"BM_BareBindAndLaunch", "BM_Launch", "BM_LaunchFuelCheck"})
      if (const double t = reporter.time(name); t > 0)
        std::printf("  %-22s %10.1f ns  %7.2fx\n", name, t, t / bare);
    std::printf("target: BM_Launch within 1.50x\n");
  }
  if (const double side_bare = reporter.counter("bare_ns"); side_bare > 0) {
    const double side_launch = reporter.counter("launch_ns");
    std::printf("side by side in one loop: bare %.1f ns, launch %.1f ns, %.2fx\n", side_bare, side_launch,
                side_launch / side_bare);
  }
  benchmark::Shutdown();
  return 0;
}
