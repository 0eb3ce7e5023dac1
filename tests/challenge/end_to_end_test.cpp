// Generation and evaluation with the real kernel module: the instances it builds are consistent
// hypergraphs, they depend only on the seed and the count (not on how many workers simgpu runs), and
// evaluation scores a partition exactly as a plain host computation does.
#include <algorithm>
#include <numeric>

#include "fixture.hpp"

namespace challenge_test {
namespace {

std::array<std::uint8_t, 32> seed_from(std::uint32_t k) {
  std::array<std::uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(k * 131 + i * 17 + (k >> 3));
  return seed;
}

// The instance's six buffers and counts, on the host.
struct HostInstance {
  std::vector<std::int32_t> sizes, offsets, nodes, degrees, node_offsets, node_edges;
  std::uint32_t num_hyperedges, num_nodes, num_parts, max_part_size, total_connections, baseline;
  bool operator==(const HostInstance&) const = default;
};

HostInstance to_host(const CudaStream& s, const Challenge& ch) {
  return {must(s.memcpy_dtov(ch.hyperedge_sizes)),
          must(s.memcpy_dtov(ch.hyperedge_offsets)),
          must(s.memcpy_dtov(ch.hyperedge_nodes)),
          must(s.memcpy_dtov(ch.node_degrees)),
          must(s.memcpy_dtov(ch.node_offsets)),
          must(s.memcpy_dtov(ch.node_hyperedges)),
          ch.num_hyperedges,
          ch.num_nodes,
          ch.num_parts,
          ch.max_part_size,
          ch.total_connections,
          ch.baseline_connectivity_metric};
}

// Sum over hyperedges of the number of distinct parts among its members, less one.
std::uint32_t host_metric(const HostInstance& h, const std::vector<std::uint32_t>& partition) {
  std::uint32_t total = 0;
  for (std::uint32_t e = 0; e < h.num_hyperedges; ++e) {
    std::set<std::uint32_t> parts;
    for (std::int32_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) parts.insert(partition[h.nodes[i]]);
    if (!parts.empty()) total += static_cast<std::uint32_t>(parts.size() - 1);
  }
  return total;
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

  // Hyperedge side: offsets are the running sum of the sizes; members are distinct nodes.
  ASSERT_EQ(h.offsets[0], 0);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_edge, by_node;
  for (std::uint32_t e = 0; e < C; ++e) {
    ASSERT_EQ(h.offsets[e + 1] - h.offsets[e], h.sizes[e]) << "hyperedge " << e;
    std::set<std::int32_t> members;
    for (std::int32_t i = h.offsets[e]; i < h.offsets[e + 1]; ++i) {
      ASSERT_GE(h.nodes[i], 0);
      ASSERT_LT(static_cast<std::uint32_t>(h.nodes[i]), n) << "hyperedge " << e;
      EXPECT_TRUE(members.insert(h.nodes[i]).second) << "hyperedge " << e << " lists node " << h.nodes[i] << " twice";
      by_edge.push_back({e, static_cast<std::uint32_t>(h.nodes[i])});
    }
  }
  ASSERT_EQ(static_cast<std::uint32_t>(h.offsets[C]), T);

  // Node side: offsets are the running sum of the degrees; every node is in some hyperedge.
  ASSERT_EQ(h.node_offsets[0], 0);
  for (std::uint32_t v = 0; v < n; ++v) {
    ASSERT_EQ(h.node_offsets[v + 1] - h.node_offsets[v], h.degrees[v]) << "node " << v;
    EXPECT_GT(h.degrees[v], 0) << "node " << v << " is in no hyperedge";
    for (std::int32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
      ASSERT_GE(h.node_edges[i], 0);
      ASSERT_LT(static_cast<std::uint32_t>(h.node_edges[i]), C);
      by_node.push_back({static_cast<std::uint32_t>(h.node_edges[i]), v});
    }
  }
  ASSERT_EQ(static_cast<std::uint32_t>(h.node_offsets[n]), T);

  // Both directions hold the same memberships.
  std::sort(by_edge.begin(), by_edge.end());
  std::sort(by_node.begin(), by_node.end());
  EXPECT_EQ(by_edge, by_node);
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

TEST_F(EndToEndTest, InstancesAreConsistentHypergraphs) {
  for (std::uint32_t C : {1u, 2u, 64u, 1000u, 3000u}) {
    for (std::uint32_t k : {1u, 2u}) {
      SCOPED_TRACE("C=" + std::to_string(C) + " seed " + std::to_string(k));
      auto made = generate_instance(seed_from(k), Track{C}, module, stream);
      ASSERT_TRUE(made) << made.error()->to_string();
      const HostInstance h = to_host(*stream, *made);
      expect_consistent(h, C);
      EXPECT_EQ(made->seed, seed_from(k));
      if (C >= 1000) {
        EXPECT_GE(h.num_nodes, 64u);
        // (7v + k) mod 64 runs through all parts in every 64 consecutive nodes, so each part holds n / 64
        // nodes rounded down or up: a valid partition, scored as on the host.
        std::vector<std::uint32_t> partition(h.num_nodes);
        for (std::uint32_t v = 0; v < h.num_nodes; ++v) partition[v] = (v * 7 + k) % 64;
        auto metric = evaluate_connectivity_metric(*made, Solution{partition}, module, stream);
        ASSERT_TRUE(metric) << metric.error()->to_string();
        EXPECT_EQ(*metric, host_metric(h, partition));
        EXPECT_GT(*metric, 0u);
      }
    }
  }
}

TEST_F(EndToEndTest, InstancesDependOnlyOnSeedAndCount) {
  const HostInstance reference = generate_on_host(2000, 5);
  for (unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    sim().simgpu_set_worker_threads(workers);
    EXPECT_TRUE(generate_on_host(2000, 5) == reference);
  }
  sim().simgpu_set_worker_threads(0);
  const HostInstance other = generate_on_host(2000, 6);
  EXPECT_FALSE(other.nodes == reference.nodes);
}

// With the module's own finalize_kernel: a fuel-checked stream gives the same instance, and device
// fuel beyond the module's budget ends generation with code 1000 at the first launch.
TEST_F(EndToEndTest, TheModulesFinalizeStepChecksEveryLaunch) {
  const HostInstance reference = generate_on_host(500, 3);
  stream = ctx->fuel_check_stream();
  sim().simgpu_call_log_clear();
  EXPECT_TRUE(generate_on_host(500, 3) == reference);
  EXPECT_EQ(read_log().launches.size(), 32u);

  __devkin_fuel_used = std::uint64_t{1} << 40;
  sim().simgpu_call_log_clear();
  auto made = generate_instance(seed_from(3), Track{500}, module, stream);
  ASSERT_FALSE(made);
  EXPECT_EQ(code_of(made.error()), KAV_ERROR_OUT_OF_FUEL);
  const DeviceLog log = read_log();
  ASSERT_EQ(log.launches.size(), 2u);
  EXPECT_EQ(log.launches[0].name, "generate_node_weights");
  EXPECT_EQ(log.launches[1].name, "finalize_kernel");
  expect_released_in_reverse(log);
  EXPECT_EQ(live_allocations(), 0u);
}

}  // namespace
}  // namespace challenge_test
