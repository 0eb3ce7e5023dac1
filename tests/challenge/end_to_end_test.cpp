// Generation and evaluation with the real kernel module: the instances it builds are consistent
// hypergraphs, they depend only on the seed and the count (not on how many workers simgpu runs),
// evaluation scores a partition exactly as a plain host count does and refuses invalid ones.
#include <algorithm>

#include "fixture.hpp"
#include "support/metric.hpp"

namespace challenge_test {
namespace {

std::array<std::uint8_t, 32> seed_from(std::uint32_t k) {
  std::array<std::uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(k * 131 + i * 17 + (k >> 3));
  return seed;
}

// The instance's six buffers and counts, on the host.
struct HostInstance {
  std::vector<std::uint32_t> sizes, offsets, nodes, degrees, node_offsets, node_edges;
  std::uint32_t num_hyperedges, num_nodes, num_parts, max_part_size, total_connections, baseline;
  bool operator==(const HostInstance&) const = default;
};

std::vector<std::uint32_t> unsigned_copy(const std::vector<std::int32_t>& v) { return {v.begin(), v.end()}; }

HostInstance to_host(const CudaStream& s, const Challenge& ch) {
  return {unsigned_copy(must(s.memcpy_dtov(ch.hyperedge_sizes))),
          unsigned_copy(must(s.memcpy_dtov(ch.hyperedge_offsets))),
          unsigned_copy(must(s.memcpy_dtov(ch.hyperedge_nodes))),
          unsigned_copy(must(s.memcpy_dtov(ch.node_degrees))),
          unsigned_copy(must(s.memcpy_dtov(ch.node_offsets))),
          unsigned_copy(must(s.memcpy_dtov(ch.node_hyperedges))),
          ch.num_hyperedges,
          ch.num_nodes,
          ch.num_parts,
          ch.max_part_size,
          ch.total_connections,
          ch.baseline_connectivity_metric};
}

void expect_consistent(const HostInstance& h, std::uint32_t C) {
  const std::uint32_t n = h.num_nodes, T = h.total_connections;
  EXPECT_EQ(h.num_hyperedges, C);
  EXPECT_EQ(h.num_parts, 64u);
  EXPECT_LE(n, C);
  ASSERT_EQ(h.sizes.size(), C);
  ASSERT_EQ(h.offsets.size(), C + 1ull);
  ASSERT_EQ(h.degrees.size(), C);
  ASSERT_EQ(h.node_offsets.size(), n + 1ull);
  ASSERT_EQ(h.nodes.size(), T);
  ASSERT_EQ(h.node_edges.size(), T);

  // Hyperedge side: offsets are the running sum of the sizes; members are distinct nodes; from 2 nodes
  // on, a hyperedge has 2 to min(C, 1954) members.
  ASSERT_EQ(h.offsets[0], 0u);
  std::vector<std::vector<std::uint32_t>> hyperedges_of(n);
  for (std::uint32_t e = 0; e < C; ++e) {
    ASSERT_EQ(h.offsets[e + 1] - h.offsets[e], h.sizes[e]) << "hyperedge " << e;
    if (C >= 2) ASSERT_TRUE(h.sizes[e] >= 2 && h.sizes[e] <= std::min(C, 1954u)) << h.sizes[e];
    std::set<std::uint32_t> members;
    for (std::uint32_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
      ASSERT_LT(h.nodes[i], n) << "hyperedge " << e;
      EXPECT_TRUE(members.insert(h.nodes[i]).second) << "hyperedge " << e << " lists node " << h.nodes[i] << " twice";
      hyperedges_of[h.nodes[i]].push_back(e);
    }
  }
  ASSERT_EQ(h.offsets[C], T);

  // Node side: offsets are the running sum of the degrees; every node is in some hyperedge, and the
  // degrees past the last node are 0; each node lists exactly its hyperedges, in ascending order.
  ASSERT_EQ(h.node_offsets[0], 0u);
  for (std::uint32_t v = 0; v < C; ++v) ASSERT_EQ(v<n, h.degrees[v]> 0) << "node " << v;
  for (std::uint32_t v = 0; v < n; ++v) {
    ASSERT_EQ(h.node_offsets[v + 1] - h.node_offsets[v], h.degrees[v]) << "node " << v;
    const std::vector<std::uint32_t> listed(h.node_edges.begin() + h.node_offsets[v],
                                            h.node_edges.begin() + h.node_offsets[v + 1]);
    ASSERT_EQ(listed, hyperedges_of[v]) << "hyperedges of node " << v;
  }
  ASSERT_EQ(h.node_offsets[n], T);
}

class EndToEndTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    load(KAV_SIM_MODULE);
  }
  void TearDown() override {
    sim().simgpu_set_worker_threads(0);
    DeviceFixture::TearDown();
  }

  HostInstance generate_on_host(std::uint32_t C, std::uint32_t k) {
    auto made = generate_instance(seed_from(k), Track{C}, module, stream);
    if (!made) {
      ADD_FAILURE() << made.error()->to_string();
      throw std::runtime_error("generation failed");
    }
    return to_host(*stream, *made);
  }
};

TEST_F(EndToEndTest, InstancesAreConsistentAndScoredLikeTheHostScoresThem) {
  // From 1000 hyperedges: partitions (a v + b) mod 64, which run through all parts in every 64
  // consecutive nodes, so each part holds n / 64 nodes rounded down or up (valid), are scored as on the
  // host. From 3000: node numbers carry no locality, so v mod 64 is about as bad as it gets, and the
  // baseline stays below a share of it; on small instances more hyperedges reach beyond a part's share
  // of the ring, so the share is larger.
  const struct {
    std::uint32_t C;
    double baseline_share;  // of the score of v mod 64; 0: not checked
  } cases[] = {{1, 0}, {2, 0}, {64, 0}, {1000, 0}, {3000, 0.6}, {20000, 0.4}};
  for (const auto& c : cases) {
    for (std::uint32_t k : {1u, 2u}) {
      if (c.C == 20000 && k == 2) continue;  // one large instance is enough
      SCOPED_TRACE("C=" + std::to_string(c.C) + " seed " + std::to_string(k));
      auto made = generate_instance(seed_from(k), Track{c.C}, module, stream);
      ASSERT_TRUE(made) << made.error()->to_string();
      const HostInstance h = to_host(*stream, *made);
      expect_consistent(h, c.C);
      EXPECT_EQ(made->seed, seed_from(k));
      if (c.C < 1000) continue;
      EXPECT_GE(h.num_nodes, 64u);
      for (const auto& [a, b] : {std::pair{7u, k}, std::pair{1u, 0u}}) {
        std::vector<std::uint32_t> partition(h.num_nodes);
        for (std::uint32_t v = 0; v < h.num_nodes; ++v) partition[v] = (v * a + b) % 64;
        auto metric = evaluate_connectivity_metric(*made, Solution{partition}, module, stream);
        ASSERT_TRUE(metric) << metric.error()->to_string();
        EXPECT_EQ(*metric, kav_test::connectivity_metric(h.offsets, h.nodes, partition));
        EXPECT_GT(*metric, 0u);
        if (a == 1 && c.baseline_share > 0) EXPECT_LT(h.baseline, c.baseline_share * *metric);
      }
    }
  }
}

TEST_F(EndToEndTest, InvalidPartitionsAreRefused) {
  auto made = generate_instance(seed_from(8), Track{2000}, module, stream);
  ASSERT_TRUE(made) << made.error()->to_string();
  const std::uint32_t n = made->num_nodes;
  std::vector<std::uint32_t> bad_part(n), crowded(n);
  for (std::uint32_t v = 0; v < n; ++v) bad_part[v] = v % 64, crowded[v] = v % 63;
  bad_part[n / 2] = 64;
  const struct {
    std::vector<std::uint32_t> partition;
    const char* message;
  } cases[] = {
      {bad_part, "Invalid partition. All nodes must be assigned to one of 64 parts"},
      {crowded, "Each part must have at least 1 and at most"},  // part 63 is empty
  };
  for (const auto& c : cases) {
    auto score = evaluate_connectivity_metric(*made, Solution{c.partition}, module, stream);
    ASSERT_FALSE(score);
    EXPECT_NE(score.error()->to_string().find(c.message), std::string::npos) << score.error()->to_string();
  }
}

TEST_F(EndToEndTest, InstancesDependOnlyOnSeedAndCount) {
  const struct {
    std::uint32_t C, seed;
    std::vector<unsigned> workers;
  } cases[] = {{2000, 5, {1, 3, 8}}, {12000, 9, {1, 4, 13}}};
  for (const auto& c : cases) {
    SCOPED_TRACE("C=" + std::to_string(c.C));
    sim().simgpu_set_worker_threads(0);
    const HostInstance reference = generate_on_host(c.C, c.seed);
    for (unsigned workers : c.workers) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      sim().simgpu_set_worker_threads(workers);
      EXPECT_TRUE(generate_on_host(c.C, c.seed) == reference);
    }
  }
  sim().simgpu_set_worker_threads(0);
  const HostInstance other = generate_on_host(2000, 6);
  EXPECT_FALSE(other.nodes == generate_on_host(2000, 5).nodes);
}

// With the module's own finalize_kernel: a fuel-checked stream gives the same instance, and device
// fuel beyond the module's budget ends generation with code 1000 at the first launch.
TEST_F(EndToEndTest, TheModulesFinalizeStepChecksEveryLaunch) {
  const HostInstance reference = generate_on_host(500, 3);
  stream = ctx->fuel_check_stream();
  sim().simgpu_call_log_clear();
  EXPECT_TRUE(generate_on_host(500, 3) == reference);
  EXPECT_EQ(read_device_log().launches.size(), 32u);

  __devkin_fuel_used = std::uint64_t{1} << 40;
  sim().simgpu_call_log_clear();
  auto made = generate_instance(seed_from(3), Track{500}, module, stream);
  ASSERT_FALSE(made);
  EXPECT_EQ(code_of(made.error()), KAV_ERROR_OUT_OF_FUEL);
  const DeviceLog log = read_device_log();
  ASSERT_EQ(log.launches.size(), 2u);
  EXPECT_EQ(log.launches[0].name, "generate_node_weights");
  EXPECT_EQ(log.launches[1].name, "finalize_kernel");
  expect_released_in_reverse(log);
  EXPECT_EQ(live_allocations(), 0u);
}

}  // namespace
}  // namespace challenge_test
