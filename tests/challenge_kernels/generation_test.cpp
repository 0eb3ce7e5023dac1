// The generator's kernels on simgpu: distributions, structure of both adjacency directions, the
// properties that make the family worth solving, the shuffle, and determinism.
#include "kernel_fixture.hpp"
#include "support/metric.hpp"

namespace {

using hg_test::Instance;
using hg_test::Until;

// P(X = k) for the integer power law of the kernels: density x^(e-1) on [lo, hi + 1), rounded down.
double power_law_mass(double k, double lo, double hi, double e) {
  return (std::pow(k, e) - std::pow(k + 1, e)) / (std::pow(lo, e) - std::pow(hi + 1, e));
}

TEST_F(KernelTest, WeightsAndSizesFollowTheirTruncatedPowerLaws) {
  const uint32_t C = 40000;
  const auto seed = hg_test::make_seed(1);
  Instance in = pipe.run(seed, C, hg_test::host_params(seed), Until::sizes, ring_arcs);
  struct Law {
    const char* name;
    const std::vector<uint32_t>& values;
    double lo, hi, exponent;
    uint32_t tail;  // some value at least this large is all but certain in C draws
  };
  const Law laws[] = {
      {"weights", in.weights, 1, 4966, hg_test::bits_to_float(hg_test::kWeightExponent), 500},
      {"sizes", in.sizes, 2, 1954, hg_test::bits_to_float(hg_test::kSizeExponent), 100},
  };
  for (const Law& law : laws) {
    SCOPED_TRACE(law.name);
    EXPECT_GE(*std::min_element(law.values.begin(), law.values.end()), law.lo);
    EXPECT_LE(*std::max_element(law.values.begin(), law.values.end()), law.hi);
    EXPECT_GE(*std::max_element(law.values.begin(), law.values.end()), law.tail);
    for (double k = law.lo; k < law.lo + 3; ++k) {
      const double p = power_law_mass(k, law.lo, law.hi, law.exponent);
      const double seen = static_cast<double>(std::count(law.values.begin(), law.values.end(), k));
      EXPECT_NEAR(p * C, seen, 5 * std::sqrt(C * p * (1 - p))) << "value " << k;
    }
  }
  // The offsets are the exclusive prefix sums and T their total.
  uint32_t sum = 0;
  for (uint32_t e = 0; e < C; ++e) {
    ASSERT_EQ(sum, in.offsets[e]);
    sum += in.sizes[e];
  }
  EXPECT_EQ(sum, in.offsets[C]);
  EXPECT_EQ(sum, in.T);
}

TEST_F(KernelTest, SizesStayWithinTheNodeCount) {
  // Below 1954 nodes the host passes the node count as the largest size; one node allows only size 1.
  for (uint32_t C : {1u, 2u, 5u, 1953u}) {
    const auto seed = hg_test::make_seed(2);
    Instance in = pipe.run(seed, C, hg_test::host_params(seed), Until::sizes, ring_arcs);
    const uint32_t lo = C == 1 ? 1 : 2;
    for (uint32_t s : in.sizes) {
      ASSERT_GE(s, lo) << "C=" << C;
      ASSERT_LE(s, C) << "C=" << C;
    }
  }
}

TEST_F(KernelTest, HyperedgesAreDistinctNodesListedInBothDirections) {
  for (uint32_t C : {1u, 2u, 3u, 1500u, 5000u}) {
    SCOPED_TRACE(C);
    const auto seed = hg_test::make_seed(static_cast<uint8_t>(C));
    Instance in = pipe.run(seed, C, hg_test::host_params(seed), Until::hyperedges, ring_arcs);
    expect_adjacency(in.sizes, in.offsets, in.nodes1, in.degrees1, C, in.node_offsets1, in.node_edges1);
  }
}

// Parameters chosen by the test: the widest windows the host can draw, with a given long-range mix and
// preference for heavy nodes.
hg_test::Params mix(float candidates, float p1, float p2, float p3) {
  hg_test::Params p{};
  p[0] = 20.0f, p[1] = 24.0f, p[2] = 33.0f, p[3] = 26.0f, p[4] = candidates;
  p[5] = p1, p[6] = p2, p[7] = p3;
  return p;
}

double mean_degree(const Instance& in, bool heavy) {
  double sum = 0, count = 0;
  for (uint32_t v = 0; v < in.C; ++v)
    if (heavy ? in.weights[v] >= 16 : in.weights[v] == 1) sum += in.degrees1[v], ++count;
  return sum / count;
}

TEST_F(KernelTest, ArcsOfTheRingCutFarLessThanRandomPartsAndHeavyNodesJoinMore) {
  // With 64 arcs of about 300 nodes, a member from scale 2 or 3 (windows beyond the ring here) leaves
  // its arc almost surely, one from scale 1 (about 600 nodes) often, one from scale 0 rarely.
  struct Case {
    float candidates, p1, p2, p3;
    double arcs_over_random_max;
    double heavy_over_light_min, heavy_over_light_max;
  };
  const uint32_t C = 20000;
  const Case cases[] = {
      {1.0f, 0.3f, 0.1f, 0.01f, 0.4, 0.8, 1.25},  // the host's widest mix, no preference
      {8.0f, 0.3f, 0.1f, 0.01f, 0.4, 3.0, 1e9},
      {15.9f, 0.05f, 0.01f, 0.001f, 0.2, 3.0, 1e9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidates);
    Instance in = pipe.run(hg_test::make_seed(3), C, mix(c.candidates, c.p1, c.p2, c.p3), Until::hyperedges, ring_arcs);
    const double arcs = static_cast<double>(kav_test::connectivity_metric(in.offsets, in.nodes1, ring_arcs(C, {}, {})));
    const double random =
        static_cast<double>(kav_test::connectivity_metric(in.offsets, in.nodes1, random_parts(C, 64, 7)));
    EXPECT_LT(arcs / random, c.arcs_over_random_max) << arcs << " vs " << random;
    const double ratio = mean_degree(in, true) / mean_degree(in, false);
    EXPECT_GE(ratio, c.heavy_over_light_min);
    EXPECT_LE(ratio, c.heavy_over_light_max);
  }
}

TEST_F(KernelTest, ShuffleDropsUnusedNodesAndRenumbersTheRestRandomly) {
  for (uint32_t C : {1u, 3000u, 20000u}) {
    SCOPED_TRACE(C);
    const auto seed = hg_test::make_seed(4);
    Instance in = pipe.run(seed, C, hg_test::host_params(seed), Until::everything, ring_arcs);
    const uint32_t unused = static_cast<uint32_t>(std::count(in.degrees1.begin(), in.degrees1.end(), 0u));
    ASSERT_EQ(unused, in.R);
    const uint32_t K = C - in.R;
    // The new numbers of the kept nodes are 0..K-1, each once.
    std::vector<uint32_t> hits(K, 0);
    for (uint32_t v = 0; v < C; ++v) {
      if (in.degrees1[v] == 0) {
        ASSERT_EQ(0xffffffffu, in.scratch_b[v]);
        continue;
      }
      const uint32_t n = in.scratch_b[v];
      ASSERT_LT(n, K);
      ++hits[n];
      ASSERT_EQ(in.degrees1[v], in.degrees2[n]);
      ASSERT_EQ(in.baseline[v], in.shuffled_partition[n]);
    }
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](uint32_t h) { return h == 1; }));
    for (uint32_t n = K; n < C; ++n) ASSERT_EQ(0u, in.degrees2[n]);
    // Every hyperedge keeps its members under their new numbers, sorted.
    for (uint32_t e = 0; e < C; ++e) {
      std::vector<uint32_t> want;
      for (uint32_t j = in.offsets[e]; j < in.offsets[e + 1]; ++j) want.push_back(in.scratch_b[in.nodes1[j]]);
      std::sort(want.begin(), want.end());
      std::vector<uint32_t> got(in.nodes2.begin() + in.offsets[e], in.nodes2.begin() + in.offsets[e + 1]);
      ASSERT_EQ(want, got) << "hyperedge " << e;
    }
    expect_adjacency(in.sizes, in.offsets, in.nodes2, in.degrees2, K, in.node_offsets2, in.node_edges2);
    // Renumbering does not change what the baseline partition costs.
    EXPECT_EQ(kav_test::connectivity_metric(in.offsets, in.nodes1, in.baseline), in.metric);
    if (C < 20000) continue;
    // The ring is gone from the numbers: arcs of the new numbering cost about what random parts cost.
    std::vector<uint32_t> new_arcs(K);
    for (uint32_t n = 0; n < K; ++n) new_arcs[n] = static_cast<uint32_t>(uint64_t{n} * 64 / K);
    const uint64_t arcs = kav_test::connectivity_metric(in.offsets, in.nodes2, new_arcs);
    const uint64_t random = kav_test::connectivity_metric(in.offsets, in.nodes2, random_parts(K, 64, 9));
    EXPECT_GT(arcs * 10, random * 9) << arcs << " vs " << random;
    EXPECT_LT(in.metric * 10, random * 3) << "the baseline should stay far better than random";
    EXPECT_LT(in.R * 2, C) << "most nodes should belong to some hyperedge";
  }
}

TEST_F(KernelTest, SameSeedGivesTheSameBuffersWithAnyNumberOfWorkers) {
  const uint32_t C = 30000;
  const auto seed = hg_test::make_seed(5);
  std::vector<Instance> runs;
  for (unsigned workers : {1u, 3u, 8u}) {
    sim.simgpu_set_worker_threads(workers);
    runs.push_back(pipe.run(seed, C, hg_test::host_params(seed), Until::everything, ring_arcs));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    SCOPED_TRACE(i);
    const Instance &a = runs[0], &b = runs[i];
    EXPECT_EQ(a.T, b.T);
    EXPECT_EQ(a.R, b.R);
    EXPECT_EQ(a.metric, b.metric);
    EXPECT_TRUE(a.weights == b.weights && a.sizes == b.sizes && a.offsets == b.offsets);
    EXPECT_TRUE(a.nodes1 == b.nodes1 && a.degrees1 == b.degrees1 && a.node_edges1 == b.node_edges1 &&
                a.node_offsets1 == b.node_offsets1);
    EXPECT_TRUE(a.scratch_a == b.scratch_a && a.scratch_b == b.scratch_b);
    EXPECT_TRUE(a.shuffled_partition == b.shuffled_partition && a.nodes2 == b.nodes2 && a.degrees2 == b.degrees2 &&
                a.node_edges2 == b.node_edges2 && a.node_offsets2 == b.node_offsets2);
  }
  const auto other = hg_test::make_seed(6);
  Instance c = pipe.run(other, C, hg_test::host_params(other), Until::hyperedges, ring_arcs);
  EXPECT_NE(runs[0].nodes1, c.nodes1) << "another seed should give another instance";
}

}  // namespace
