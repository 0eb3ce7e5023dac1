// Solves instances from the challenge's generator with the partitioner's kernels and prints the
// connectivity against the generator's baseline partition and a random balanced one; optionally
// writes the instance in hMETIS form so another partitioner can be run on the same input.
//   solver_kernels_generated HYPEREDGES SEED [HMETIS_PATH]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "baseline_harness.hpp"
#include "harness.hpp"

namespace {
int g_argc;
char** g_argv;

class Generated : public solver_kernels::KernelSim {};

TEST_F(Generated, Solve) {
  const uint32_t C = g_argc > 1 ? std::atoi(g_argv[1]) : 10000;
  const uint8_t seed = static_cast<uint8_t>(g_argc > 2 ? std::atoi(g_argv[2]) : 1);
  const hg_test::Instance g = baseline_test::generate(module, seed, C);
  const baseline_test::Instance in = baseline_test::from_generated(g, C, g.nodes1);
  const uint64_t baseline = baseline_test::connectivity(in, baseline_test::run(module, in).partition);
  // The solver sees the instance as the challenge hands it over: nodes without hyperedges dropped,
  // the rest renumbered at random.
  std::vector<uint32_t> kept;
  for (uint32_t v = 0; v < in.num_nodes; ++v)
    if (in.degrees[v] > 0) kept.push_back(v);
  std::mt19937_64 rng(seed);
  std::shuffle(kept.begin(), kept.end(), rng);
  std::vector<uint32_t> number(in.num_nodes, 0);
  for (uint32_t i = 0; i < kept.size(); ++i) number[kept[i]] = i;
  std::vector<std::vector<uint32_t>> edges;
  for (const auto& e : in.hyperedges) {
    edges.emplace_back();
    for (uint32_t v : e) edges.back().push_back(number[v]);
  }
  const auto n = static_cast<uint32_t>(kept.size());
  const solver_kernels::Hypergraph h = solver_kernels::build(n, edges, 64);
  if (g_argc > 3) {
    std::ofstream out(g_argv[3]);
    out << h.num_hyperedges() << ' ' << n << '\n';
    for (const auto& e : edges) {
      for (size_t j = 0; j < e.size(); ++j) out << (j ? " " : "") << e[j] + 1;
      out << '\n';
    }
  }
  // The solver's cluster size for this many hyperedges (8 from 50000 up); CLUSTER_SIZE overrides it, as it
  // does for the solver.
  static const uint32_t table[45] = {2, 2, 2, 2, 2, 2, 4, 6, 2, 2, 6, 2, 2, 2, 4, 2, 4, 4, 4, 2, 6, 2, 2,
                                     2, 2, 2, 2, 2, 8, 8, 8, 4, 8, 4, 6, 2, 2, 2, 6, 2, 2, 2, 2, 2, 2};
  const uint32_t cluster = std::getenv("CLUSTER_SIZE") ? std::atoi(std::getenv("CLUSTER_SIZE"))
                           : C < 5000                  ? 2
                           : C < 50000                 ? table[C / 1000 - 5]
                                                       : 8;
  const auto start = std::chrono::steady_clock::now();
  const solver_kernels::Solve run = solve(h, cluster);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t final_metric = solver_kernels::connectivity(h, run.final_partition);
  std::printf("hyperedges %u nodes %u pins %zu max_part %u\n", C, n, h.hyperedge_nodes.size(), h.max_part_size);
  std::printf(
      "baseline %llu random %llu initial %llu final %llu (%.3f of baseline) rounds %u launches %u "
      "(%.1f s on simgpu) %s\n",
      (unsigned long long)baseline,
      (unsigned long long)solver_kernels::connectivity(h, solver_kernels::random_balanced(n, 64, 5)),
      (unsigned long long)solver_kernels::connectivity(h, run.initial), (unsigned long long)final_metric,
      double(final_metric) / double(baseline), run.rounds, run.launches, seconds,
      solver_kernels::infeasibility(h, run.final_partition).c_str());
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_argc = argc;
  g_argv = argv;
  return RUN_ALL_TESTS();
}
