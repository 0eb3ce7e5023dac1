// The baseline-partition kernels on simgpu: separable and tiny instances, instances like generated
// ones and real generated ones (feasible once unused nodes are dropped, far below a random balanced
// partition), and determinism over worker counts.
#include <cstdio>

#include "baseline_harness.hpp"
#include "sim_fixture.hpp"

namespace {

using namespace baseline_test;

class BaselineTest : public Sim {
 protected:
  Baseline run(const Instance& in) { return baseline_test::run(module, in); }
};

TEST_F(BaselineTest, SeparableGroupsAreKeptWhole) {
  // 64 groups, each the nodes of one hyperedge, numbered at random with unused nodes between them:
  // the only partition without cut hyperedges puts every group alone in a part.
  struct Case {
    uint32_t group, unused_every;
  };
  for (Case c : {Case{2, 3}, Case{3, 5}, Case{4, 0}, Case{5, 2}}) {
    const uint32_t active = kParts * c.group, n = c.unused_every ? active + active / c.unused_every : active;
    std::vector<uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(c.group));
    std::vector<std::vector<uint32_t>> edges(kParts);
    for (uint32_t i = 0; i < active; ++i) edges[i / c.group].push_back(ids[i]);
    const Instance in = make_instance(n, edges);
    const Baseline b = run(in);
    EXPECT_EQ("", infeasibility(in, b.partition)) << "group " << c.group;
    EXPECT_EQ(0u, connectivity(in, b.partition)) << "group " << c.group;
    for (uint32_t v = 0; v < n; ++v) ASSERT_EQ(in.degrees[v] > 0 ? 1u : 0u, b.aux[v]) << v;
  }
}

TEST_F(BaselineTest, FewerNodesThanPartsGetOnePartEach) {
  for (uint32_t n : {1u, 2u, 17u, 64u}) {
    std::vector<std::vector<uint32_t>> edges;
    for (uint32_t v = 0; v + 1 < n; ++v) edges.push_back({v, v + 1});
    if (n == 1) edges.push_back({0});
    const Instance in = make_instance(n, edges);
    const Baseline b = run(in);
    std::vector<uint32_t> parts = b.partition;
    std::sort(parts.begin(), parts.end());
    EXPECT_EQ(parts.end(), std::unique(parts.begin(), parts.end())) << n << " nodes";
    EXPECT_LT(parts.back(), kParts) << n << " nodes";
    if (n == kParts) EXPECT_EQ("", infeasibility(in, b.partition));
  }
}

TEST_F(BaselineTest, RingInstancesAreFeasibleAndFarBelowRandom) {
  for (uint32_t n : {3000u, 20000u}) {
    const Instance in = ring(n, n);
    const Baseline b = run(in);
    ASSERT_EQ("", infeasibility(in, b.partition)) << n;
    const double ratio = double(connectivity(in, b.partition)) / double(random_balanced(in, 7));
    std::printf("%u nodes: baseline / random balanced = %.3f\n", n, ratio);
    EXPECT_LT(ratio, 0.5) << n;
  }
}

TEST_F(BaselineTest, GeneratedInstancesStayFeasibleThroughTheShuffleAndFarBelowRandom) {
  const uint32_t C = 20000;
  for (uint8_t seed : {1, 2}) {
    SCOPED_TRACE(int(seed));
    const hg_test::Instance first = generate(module, seed, C);
    const Instance in = from_generated(first, C, first.nodes1);
    const Baseline b = run(in);
    ASSERT_EQ("", infeasibility(in, b.partition));
    // The shuffle drops the nodes without hyperedges: the kept ones must still fill every part within
    // the limit that their count gives, and the metric of the renumbered partition is ours.
    const hg_test::Instance last = generate(module, seed, C, &b.partition);
    const uint32_t kept = C - last.R;
    const Instance shuffled = from_generated(last, kept, last.nodes2);
    ASSERT_EQ("", infeasibility(shuffled, std::vector<uint32_t>(last.shuffled_partition.begin(),
                                                                last.shuffled_partition.begin() + kept)));
    EXPECT_EQ(connectivity(in, b.partition), last.metric);
    const double ratio = double(last.metric) / double(random_balanced(shuffled, 7));
    std::printf("generated, seed %d: baseline / random balanced = %.3f\n", seed, ratio);
    EXPECT_LT(ratio, 0.5);
  }
}

TEST_F(BaselineTest, SameResultWithAnyNumberOfWorkers) {
  const Instance in = ring(8000, 99);
  sim.simgpu_set_worker_threads(1);
  const Baseline one = run(in);
  for (unsigned workers : {2u, 7u}) {
    sim.simgpu_set_worker_threads(workers);
    const Baseline many = run(in);
    EXPECT_EQ(one.partition, many.partition) << workers << " workers";
    EXPECT_EQ(one.aux, many.aux) << workers << " workers";
  }
}

}  // namespace
