// Scoring and checking partitions: the metric against a plain host computation, the range check and
// the part counts.
#include "support/metric.hpp"
#include "kernel_fixture.hpp"

namespace {

struct Hypergraph {
  std::vector<uint32_t> offsets, nodes;
};

// A random hypergraph with distinct members per hyperedge, sizes 1 to 70, and some empty hyperedges.
Hypergraph random_hypergraph(uint32_t edges, uint32_t num_nodes, uint32_t seed) {
  std::mt19937 rng(seed);
  Hypergraph h;
  h.offsets.push_back(0);
  for (uint32_t e = 0; e < edges; ++e) {
    const uint32_t size = e % 17 == 0 ? 0 : 1 + rng() % 70;
    std::vector<uint32_t> m;
    while (m.size() < size) {
      const uint32_t v = rng() % num_nodes;
      if (std::find(m.begin(), m.end(), v) == m.end()) m.push_back(v);
    }
    h.nodes.insert(h.nodes.end(), m.begin(), m.end());
    h.offsets.push_back(static_cast<uint32_t>(h.nodes.size()));
  }
  return h;
}

uint32_t metric(hg_test::Pipeline& pipe, const Hypergraph& h, const std::vector<uint32_t>& part) {
  const uint32_t E = static_cast<uint32_t>(h.offsets.size() - 1);
  const CUdeviceptr acc = pipe.zeros(4);
  pipe.launch("calc_connectivity_metric", (E + 1023) >> 10, 1024, E, pipe.upload(h.offsets), pipe.upload(h.nodes),
              pipe.upload(part), acc);
  return pipe.read(acc, 1)[0];
}

TEST_F(KernelTest, MetricCountsDistinctPartsMinusOnePerHyperedge) {
  // Hyperedges {0,1,2}, {2,3}, {4}, {} by hand.
  const Hypergraph h{{0, 3, 5, 6, 6}, {0, 1, 2, 2, 3, 4}};
  struct Case {
    std::vector<uint32_t> part;
    uint32_t expected;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0}, 0},          {{0, 1, 2, 3, 4}, 3},  // 2 + 1 + 0
      {{5, 5, 9, 9, 1}, 1},                                 // only the first hyperedge spans two parts
      {{63, 0, 63, 0, 7}, 2},                               // both ends of the bit mask
      {{0, 70, 70, 100, 5}, 2},                             // part numbers above 63: {0, 70} and {70, 100}
      {{1000, 64, 1000, 64, 64}, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, metric(pipe, h, c.part));
}

TEST_F(KernelTest, MetricMatchesTheHostOnLargerHypergraphs) {
  const uint32_t nodes = 3000;
  const Hypergraph h = random_hypergraph(5000, nodes, 11);
  for (uint32_t parts : {1u, 2u, 64u, 500u}) {
    const auto part = random_parts(nodes, parts, parts);
    EXPECT_EQ(kav_test::connectivity_metric(h.offsets, h.nodes, part), metric(pipe, h, part)) << parts << " parts";
  }
}

TEST_F(KernelTest, ValidationFlagsAnyPartOutsideTheRangeAndCountsEveryPart) {
  struct Case {
    uint32_t num_nodes;
    std::vector<uint32_t> part;
    bool invalid;
  };
  std::vector<uint32_t> big = random_parts(2500, 64, 3);
  std::vector<uint32_t> big_bad = big;
  big_bad[2100] = 64;
  const Case cases[] = {
      {5, {0, 63, 1, 2, 3}, false},
      {5, {0, 64, 1, 2, 3}, true},
      {5, {0, 1, 2, 3, 0xffffffffu}, true},
      {4, {0, 1, 2, 3, 64}, false},  // an entry beyond num_nodes is not looked at
      {0, {64}, false},
      {2500, big, false},
      {2500, big_bad, true},
  };
  for (const Case& c : cases) {
    // The grid of the node count, and a single block: evaluation's grid follows the hyperedge count,
    // which a hand-made instance may keep below its node count.
    const uint32_t g = (c.num_nodes + 1023) >> 10;
    for (const uint32_t grid : {g, 1u}) {
      SCOPED_TRACE(std::to_string(c.num_nodes) + " nodes, grid " + std::to_string(grid));
      const uint32_t num_parts = 64;
      const CUdeviceptr part = pipe.upload(c.part), flag = pipe.zeros(4), counts = pipe.zeros(4 * num_parts);
      if (grid > 0) {
        pipe.launch("validate_partition", grid, 1024, c.num_nodes, num_parts, part, flag);
        pipe.launch("count_nodes_in_part", grid, 1024, c.num_nodes, num_parts, part, counts);
      }
      EXPECT_EQ(c.invalid, pipe.read(flag, 1)[0] != 0);
      std::vector<uint32_t> want(num_parts, 0);
      for (uint32_t v = 0; v < c.num_nodes; ++v)
        if (c.part[v] < num_parts) ++want[c.part[v]];
      EXPECT_EQ(want, pipe.read(counts, num_parts));
    }
  }
}

}  // namespace
