// Host-side cost of one launch of an empty kernel on simgpu: the device layer's launch on a plain
// stream and on a fuel-checked stream, against a bare cuLaunchKernel through the driver table. After
// the runs it prints each launch's time as a ratio of the bare call. A second bare row adds the
// current-context query that every launch's binding makes, so the layer's own share can be told
// apart from the simulated driver's cost of that query. The exit status is non-zero when the launch
// misses its target.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "devkin/core.hpp"
#include "devkin/launch.hpp"
#include "devkin/sys.hpp"
#include "kav/metering.h"
#include "reporter.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  // The launch protocol is metered: give it a budget that millions of launches cannot exhaust.
  __fuel_remaining = INT64_MAX;
  kav_bench::Session session(argc, argv);
  const kav_bench::Ratio launch{"BM_Launch", "BM_BareCuLaunchKernel", 1.5,
                                "the device layer's launch over a bare cuLaunchKernel through the driver table"};
  session.run({launch}, {"BM_BareBindAndLaunch", "BM_LaunchFuelCheck", "BM_SideBySide"});
  std::printf("\nper launch of an empty kernel:\n");
  session.check(launch);
  session.figure("bare cuLaunchKernel", session.median_ns("BM_BareCuLaunchKernel"), "ns");
  session.figure("bare context query and launch", session.median_ns("BM_BareBindAndLaunch"), "ns");
  session.figure("launch on a fuel-checked stream", session.median_ns("BM_LaunchFuelCheck") / 1e3, "us", 0,
                 "each such launch also launches the finalize kernel and waits for its verdict through a "
                 "read-back: a full round trip through simgpu's stream worker, hence far above a queued launch");
  const double side_bare = kav_bench::median(session.reporter().counter("bare_ns"));
  const double side_launch = kav_bench::median(session.reporter().counter("launch_ns"));
  session.figure("side by side in one loop, bare", side_bare, "ns");
  session.figure("side by side in one loop, launch", side_launch, "ns");
  if (side_bare > 0) session.figure("side by side, launch / bare", side_launch / side_bare, "x");
  return session.finish();
}
