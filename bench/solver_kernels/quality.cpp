// Solves a synthesized hypergraph with the partitioner's kernels and prints the connectivity of the
// initial, refined and final partitions beside a random balanced one; optionally writes the instance
// in hMETIS form so another partitioner can be run on the same input.
//   solver_kernels_quality NODES HYPEREDGES SEED [uniform|structured] [HMETIS_PATH] [CLUSTER_SIZE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "harness.hpp"

namespace {
int g_argc;
char** g_argv;

class Quality : public solver_kernels::KernelSim {};

TEST_F(Quality, Solve) {
  using namespace solver_kernels;
  const uint32_t n = g_argc > 1 ? std::atoi(g_argv[1]) : 10000, m = g_argc > 2 ? std::atoi(g_argv[2]) : n;
  const uint64_t seed = g_argc > 3 ? std::strtoull(g_argv[3], nullptr, 10) : 1;
  const bool uniform = g_argc > 4 && std::string(g_argv[4]) == "uniform";
  const uint32_t cluster = g_argc > 6 ? std::atoi(g_argv[6]) : 2;
  const Hypergraph h = synthesize(n, m, seed, uniform, 64, 1000);
  if (g_argc > 5) {
    std::ofstream out(g_argv[5]);
    out << h.num_hyperedges() << ' ' << h.num_nodes << '\n';
    for (uint32_t e = 0; e < h.num_hyperedges(); ++e) {
      for (uint32_t j = h.hyperedge_offsets[e]; j < h.hyperedge_offsets[e + 1]; ++j)
        out << (j > h.hyperedge_offsets[e] ? " " : "") << h.hyperedge_nodes[j] + 1;
      out << '\n';
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const Solve run = solve(h, cluster);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("nodes %u hyperedges %u pins %zu max_part %u\n", h.num_nodes, h.num_hyperedges(),
              h.hyperedge_nodes.size(), h.max_part_size);
  std::printf("random %llu initial %llu refined %llu final %llu rounds %u launches %u (%.1f s on simgpu) %s\n",
              (unsigned long long)connectivity(h, random_balanced(n, 64, 5)),
              (unsigned long long)connectivity(h, run.initial), (unsigned long long)connectivity(h, run.refined),
              (unsigned long long)connectivity(h, run.final_partition), run.rounds, run.launches, seconds,
              infeasibility(h, run.final_partition).c_str());
}
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  g_argc = argc;
  g_argv = argv;
  return RUN_ALL_TESTS();
}
