// Metered against unmetered builds of the same workloads, in one run. After the usual benchmark table,
// the ratio of metered to unmetered time is printed for each workload with its target.
#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kav/metering.h"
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

struct Workload {
  const char* name;
  double target;
};
constexpr Workload kWorkloads[] = {
    {"arithmetic_loop", 1.10},
    {"push_back_and_sort", 1.30},
    {"call_loop", 3.0},
};

// Console output as usual, and the time per iteration of each benchmark kept for the ratio table: the
// median when repetitions are asked for, the single run otherwise.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string& name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration && !medians_.count(name))
        seconds_[name] = seconds;
      else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        seconds_[name] = seconds, medians_.insert(name);
    }
  }

  bool print_ratios() const {
    bool all_met = true;
    std::printf("\n%-20s %14s %14s %8s %8s\n", "workload", "metered ms", "unmetered ms", "ratio", "target");
    for (const Workload& w : kWorkloads) {
      auto m = seconds_.find(std::string(w.name) + "/metered");
      auto p = seconds_.find(std::string(w.name) + "/unmetered");
      if (m == seconds_.end() || p == seconds_.end()) continue;
      const double ratio = m->second / p->second;
      all_met = all_met && ratio <= w.target;
      std::printf("%-20s %14.3f %14.3f %8.3f %8.2f%s\n", w.name, m->second * 1e3, p->second * 1e3, ratio, w.target,
                  ratio <= w.target ? "" : "  (missed)");
    }
    return all_met;
  }

 private:
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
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

  benchmark::RegisterBenchmark("arithmetic_loop/metered", loop_benchmark<metered::arithmetic_loop>,
                               kLoopIterations);
  benchmark::RegisterBenchmark("arithmetic_loop/unmetered", loop_benchmark<plain::arithmetic_loop>,
                               kLoopIterations);
  benchmark::RegisterBenchmark("push_back_and_sort/metered", sort_benchmark<metered::push_back_and_sort>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("push_back_and_sort/unmetered", sort_benchmark<plain::push_back_and_sort>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("call_loop/metered", loop_benchmark<metered::call_loop>, kCalls);
  benchmark::RegisterBenchmark("call_loop/unmetered", loop_benchmark<plain::call_loop>, kCalls);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  std::printf("fuel used by the metered runs: %" PRId64 "\n", INT64_MAX - __fuel_remaining);
  benchmark::Shutdown();
  return 0;
}
