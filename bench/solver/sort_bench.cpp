// Node-order sort of n indices by random, sorted and few-distinct priorities: the solver's metered sort
// against the same algorithm unmetered and std::stable_sort with the same comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"
#include "kav/metering.h"
#include "kav/stable_sort.hpp"

namespace {

std::vector<std::int32_t> keys_for(std::size_t n, int shape) {
  std::mt19937 rng(1);
  std::vector<std::int32_t> keys(n);
  for (std::size_t i = 0; i < n; ++i)
    keys[i] = shape == 0   ? static_cast<std::int32_t>(rng())
              : shape == 1 ? -static_cast<std::int32_t>(i)
                           : static_cast<std::int32_t>(rng() % 4);
  return keys;
}

void run(benchmark::State& state, int which) {
  __fuel_remaining = INT64_MAX;
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<std::int32_t> keys = keys_for(n, static_cast<int>(state.range(1)));
  std::vector<std::uint64_t> order(n);
  for (auto _ : state) {
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (which == 0) {
      kav_algorithms::hypergraph::hyper_improved::sort_node_order(order, keys);
    } else if (which == 1) {
      kav::stable_sort(std::span<std::uint64_t>(order),
                       [&](std::uint64_t a, std::uint64_t b) { return keys[a] > keys[b]; });
    } else {
      std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return keys[a] > keys[b]; });
    }
    benchmark::DoNotOptimize(order.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_NodeOrderSort(benchmark::State& state) { run(state, 0); }
// The same algorithm compiled here, without metering.
void BM_UnmeteredSort(benchmark::State& state) { run(state, 1); }
void BM_StdStableSort(benchmark::State& state) { run(state, 2); }

// Second argument: 0 random, 1 already in order, 2 four distinct keys.
BENCHMARK(BM_NodeOrderSort)->ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}});
BENCHMARK(BM_UnmeteredSort)->ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}});
BENCHMARK(BM_StdStableSort)->ArgsProduct({{1000, 100000, 1000000}, {0, 1, 2}});

}  // namespace

BENCHMARK_MAIN();
