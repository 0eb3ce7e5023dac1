// Metered against unmetered builds of the same workloads, in one run. After the usual benchmark table,
// the ratio of metered to unmetered time is printed for each workload with its target; the exit status
// is non-zero when one is missed.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>

#include "kav/metering.h"
#include "reporter.hpp"
#include "workload.hpp"

namespace {

constexpr uint64_t kLoopIterations = 1 << 24;
constexpr uint32_t kSortCount = 1000000;
constexpr uint64_t kCalls = 1 << 22;

template <uint64_t (*F)(uint64_t, uint64_t)>
void loop_benchmark(benchmark::State& state, uint64_t iterations) {
  uint64_t seed = 1;
  for (auto _ : state) benchmark::DoNotOptimize(seed = F(iterations, seed | 1));
}

template <uint64_t (*F)(uint32_t, uint64_t)>
void sort_benchmark(benchmark::State& state) {
  uint64_t seed = 88172645463325252ULL;
  for (auto _ : state) benchmark::DoNotOptimize(F(kSortCount, seed++));
}

// Metered time over unmetered time of the same workload: what fuel accounting costs there.
const kav_bench::Ratio kRatios[] = {
    {"arithmetic_loop/metered", "arithmetic_loop/unmetered", 1.10, ""},
    {"push_back_and_sort/metered", "push_back_and_sort/unmetered", 1.30, ""},
    {"call_loop/metered", "call_loop/unmetered", 3.0, ""},
};

// Whether one small run of each workload draws fuel.
bool draws_fuel(uint64_t (*loop)(uint64_t, uint64_t), uint64_t (*sort)(uint32_t, uint64_t),
                uint64_t (*calls)(uint64_t, uint64_t)) {
  const int64_t before = __fuel_remaining;
  loop(10, 1);
  sort(10, 1);
  calls(10, 1);
  return __fuel_remaining != before;
}

}  // namespace

int main(int argc, char** argv) {
  // The metered runs must not end the process on exhaustion.
  __fuel_remaining = INT64_MAX;
  // A comparison of two metered (or two plain) copies would look like a perfect result.
  if (!draws_fuel(metered::arithmetic_loop, metered::push_back_and_sort, metered::call_loop) ||
      draws_fuel(plain::arithmetic_loop, plain::push_back_and_sort, plain::call_loop)) {
    std::fprintf(stderr, "metering_bench: the metered and plain copies are not built as such\n");
    return 1;
  }

  benchmark::RegisterBenchmark("arithmetic_loop/metered", loop_benchmark<metered::arithmetic_loop>, kLoopIterations);
  benchmark::RegisterBenchmark("arithmetic_loop/unmetered", loop_benchmark<plain::arithmetic_loop>, kLoopIterations);
  benchmark::RegisterBenchmark("push_back_and_sort/metered", sort_benchmark<metered::push_back_and_sort>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("push_back_and_sort/unmetered", sort_benchmark<plain::push_back_and_sort>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("call_loop/metered", loop_benchmark<metered::call_loop>, kCalls);
  benchmark::RegisterBenchmark("call_loop/unmetered", loop_benchmark<plain::call_loop>, kCalls);

  kav_bench::Session session(argc, argv);
  session.run({std::begin(kRatios), std::end(kRatios)}, {});
  std::printf("\nmetered / unmetered time of each workload, the cost of fuel accounting:\n");
  for (const auto& r : kRatios) session.check(r);
  std::printf("fuel used by the metered runs: %" PRId64 " units\n", INT64_MAX - __fuel_remaining);
  return session.finish();
}
