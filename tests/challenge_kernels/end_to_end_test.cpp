// generate_instance and evaluate_connectivity_metric of the challenge library with the whole kernel
// module: the instance's invariants, its scores against plain host computations, and determinism.
#include <gtest/gtest.h>

#include <optional>

#include "checks.hpp"
#include "devkin/core.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "simgpu/control.hpp"

namespace {

using namespace devkin::driver;
using namespace kav_challenges::hypergraph;

// Host copy of one instance. Hyperedge e owns the slice of nodes from offsets[e] to offsets[e +
// 1]; node_offsets and node_edges give the opposite direction in the same layout.
struct HostInstance {
  std::vector<uint32_t> sizes, offsets, nodes, degrees, node_offsets, node_edges;
  uint32_t num_nodes = 0, max_part_size = 0, total = 0, baseline = 0;
};

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // Reset while the fixture holds no context: here before one is made, and in TearDown after it
    // is given up.
    simgpu::control().simgpu_reset();
    auto c = CudaContext::new_(0);
    ASSERT_TRUE(c) << c.error().debug_text();
    ctx = std::move(*c);
    stream = ctx->default_stream();
    auto m = ctx->load_module(devkin::Ptx::from_file(KAV_SIM_MODULE));
    ASSERT_TRUE(m) << m.error().debug_text();
    module = std::move(*m);
  }
  void TearDown() override {
    // Handles are dropped in the reverse of the order SetUp obtained them, the context last.
    module.reset();
    stream.reset();
    ctx.reset();
    simgpu::control().simgpu_reset();
  }

  // Values are converted element by element, so -1 would arrive as 0xffffffff. A failed copy is
  // reported with EXPECT, since ASSERT needs a void function, and gives an empty vector that the
  // callers' size checks then reject.
  std::vector<uint32_t> read(const CudaSlice<int32_t>& s) {
    auto v = stream->memcpy_dtov(s);
    EXPECT_TRUE(v) << v.error().debug_text();
    if (!v) return {};
    return std::vector<uint32_t>(v->begin(), v->end());
  }

  // Generates into `ch` and returns the host copy of its buffers and counts.
  HostInstance generate(uint32_t C, const hg_test::Seed& seed, std::optional<Challenge>& out) {
    auto made = generate_instance(seed, Track{C}, module, stream);
    EXPECT_TRUE(made) << made.error()->to_string();
    HostInstance h;
    if (!made) return h;
    // `out` is filled only on success, which is why callers assert on it before using the returned
    // copy. It also keeps the device buffers available for later scoring.
    out.emplace(std::move(*made));
    const Challenge& ch = *out;
    EXPECT_EQ(C, ch.num_hyperedges);
    EXPECT_EQ(64u, ch.num_parts);
    h.sizes = read(ch.hyperedge_sizes);
    h.offsets = read(ch.hyperedge_offsets);
    h.nodes = read(ch.hyperedge_nodes);
    h.degrees = read(ch.node_degrees);
    h.node_offsets = read(ch.node_offsets);
    h.node_edges = read(ch.node_hyperedges);
    h.num_nodes = ch.num_nodes;
    h.max_part_size = ch.max_part_size;
    h.total = ch.total_connections;
    h.baseline = ch.baseline_connectivity_metric;
    return h;
  }

  Shared<CudaContext> ctx;
  Shared<CudaStream> stream;
  Shared<CudaModule> module;
};

TEST_F(EndToEnd, GeneratedInstancesAreConsistentAndScoredLikeTheHostScoresThem) {
  // On small instances more hyperedges reach beyond a part's share of the ring, so the margin is smaller.
  const struct {
    uint32_t C;
    // Upper bound on the baseline's cost divided by that of the v % 64 partition. With 0.4, a
    // spread score of 100000 requires a baseline below 40000.
    double baseline_over_spread_max;
  } cases[] = {{3000, 0.6}, {20000, 0.4}};
  for (const auto& c : cases) {
    const uint32_t C = c.C;
    SCOPED_TRACE(C);
    std::optional<Challenge> ch;
    const HostInstance h = generate(C, hg_test::make_seed(7), ch);
    ASSERT_TRUE(ch);
    ASSERT_EQ(C, h.sizes.size());
    ASSERT_EQ(h.total, h.nodes.size());
    ASSERT_LE(h.num_nodes, C);
    for (uint32_t s : h.sizes) ASSERT_TRUE(s >= 2 && s <= std::min(C, 1954u)) << s;
    expect_adjacency(h.sizes, h.offsets, h.nodes, h.degrees, h.num_nodes, h.node_offsets, h.node_edges);
    // The degrees buffer keeps C entries even when fewer nodes remain. Used nodes must come first
    // with nonzero degrees and the tail must be zero; expect_adjacency looks only at the first
    // num_nodes entries.
    for (uint32_t v = 0; v < C; ++v) ASSERT_EQ(v<h.num_nodes, h.degrees[v]> 0) << "node " << v;

    // Part v % 64 fills every part to within one node, inside the size limit.
    std::vector<uint32_t> spread(h.num_nodes);
    // For example, 2900 nodes are 45 * 64 + 20, so parts 0 to 19 get 46 nodes and the others 45.
    for (uint32_t v = 0; v < h.num_nodes; ++v) spread[v] = v % 64;
    auto score = evaluate_connectivity_metric(*ch, Solution{spread}, module, stream);
    ASSERT_TRUE(score) << score.error()->to_string();
    EXPECT_EQ(hg_test::host_metric(h.offsets, h.nodes, spread), *score);
    // Node numbers carry no locality, so that partition is about as bad as it gets; the baseline is not.
    EXPECT_LT(h.baseline, c.baseline_over_spread_max * *score) << h.baseline << " vs " << *score;
  }
}

TEST_F(EndToEnd, InvalidPartitionsAreRefused) {
  std::optional<Challenge> ch;
  const HostInstance h = generate(2000, hg_test::make_seed(8), ch);
  ASSERT_TRUE(ch);
  std::vector<uint32_t> bad_part(h.num_nodes, 0), crowded(h.num_nodes);
  // With v % 63 every part number is in range, so that partition passes the range check and can
  // fail only on the part counts.
  for (uint32_t v = 0; v < h.num_nodes; ++v) bad_part[v] = v % 64, crowded[v] = v % 63;
  // 64 is the smallest number out of range. A single changed node must be enough for refusal.
  bad_part[h.num_nodes / 2] = 64;
  const struct {
    std::vector<uint32_t> partition;
    const char* message;
  } cases[] = {
      {bad_part, "Invalid partition. All nodes must be assigned to one of 64 parts"},
      {crowded, "Each part must have at least 1 and at most"},  // part 63 is empty
  };
  for (const auto& c : cases) {
    auto score = evaluate_connectivity_metric(*ch, Solution{c.partition}, module, stream);
    ASSERT_FALSE(score);
    EXPECT_NE(std::string::npos, score.error()->to_string().find(c.message)) << score.error()->to_string();
  }
}

TEST_F(EndToEnd, SameSeedGivesTheSameInstanceWithAnyNumberOfWorkers) {
  std::vector<HostInstance> runs;
  for (unsigned workers : {1u, 4u, 13u}) {
    // Set before generating, so the whole run uses this count. The single-worker run comes first
    // and is the reference.
    simgpu::control().simgpu_set_worker_threads(workers);
    std::optional<Challenge> ch;
    runs.push_back(generate(12000, hg_test::make_seed(9), ch));
    ASSERT_TRUE(ch);
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    // Only host copies are compared, as each Challenge is gone once its loop pass ends.
    const HostInstance &a = runs[0], &b = runs[i];
    EXPECT_TRUE(a.num_nodes == b.num_nodes && a.max_part_size == b.max_part_size && a.total == b.total &&
                a.baseline == b.baseline);
    EXPECT_TRUE(a.sizes == b.sizes && a.offsets == b.offsets && a.nodes == b.nodes);
    EXPECT_TRUE(a.degrees == b.degrees && a.node_offsets == b.node_offsets && a.node_edges == b.node_edges);
  }
}

}  // namespace
