// The baseline-partition kernels launched as generation launches them (initialize_partitioning, the
// five greedy_bipartition levels with fresh zeroed bit buffers and a snapshot copy each, then
// finalize_bipartition), checked against a host computation of the connectivity metric and of the
// part sizes of the instance that remains once nodes without hyperedges are dropped.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>

#include "sim_fixture.hpp"

namespace {

constexpr uint32_t kParts = 64;

struct Instance {
  uint32_t num_nodes = 0;
  std::vector<std::vector<uint32_t>> hyperedges;
  std::vector<uint32_t> degrees, node_offsets, node_hyperedges;
};

Instance make_instance(uint32_t num_nodes, std::vector<std::vector<uint32_t>> hyperedges) {
  Instance in;
  in.num_nodes = num_nodes;
  in.hyperedges = std::move(hyperedges);
  in.degrees.assign(num_nodes, 0);
  for (const auto& e : in.hyperedges)
    for (uint32_t v : e) ++in.degrees[v];
  in.node_offsets.assign(num_nodes + 1, 0);
  for (uint32_t v = 0; v < num_nodes; ++v) in.node_offsets[v + 1] = in.node_offsets[v] + in.degrees[v];
  in.node_hyperedges.resize(in.node_offsets[num_nodes]);
  std::vector<uint32_t> fill(in.node_offsets.begin(), in.node_offsets.end() - 1);
  for (uint32_t e = 0; e < in.hyperedges.size(); ++e)
    for (uint32_t v : in.hyperedges[e]) in.node_hyperedges[fill[v]++] = e;
  return in;
}

// Like generated instances: as many hyperedges as nodes, with power-law sizes from 2; nodes on a
// hidden ring with power-law weights; each member drawn from a window around the hyperedge's anchor
// (mostly a narrow one, sometimes wider, rarely most of the ring), the heavier of a few candidates
// preferred. Node numbers are random, and light nodes may lie in no hyperedge.
double power_law(double u, double lo, double hi, double exponent) {
  const double a = std::pow(lo, exponent), b = std::pow(hi + 1, exponent);
  return std::min(hi, std::floor(std::pow(a + u * (b - a), 1 / exponent)));
}

Instance ring(uint32_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<uint32_t> node_at(n), weight(n);
  std::iota(node_at.begin(), node_at.end(), 0u);
  std::shuffle(node_at.begin(), node_at.end(), rng);
  for (auto& w : weight) w = uint32_t(power_law(u(rng), 1, 4966, -1.2864));
  std::vector<std::vector<uint32_t>> edges(n);
  for (auto& e : edges) {
    const uint32_t size = uint32_t(power_law(u(rng), 2, std::min(n, 1954u), -1.5608));
    const uint32_t anchor = uint32_t(u(rng) * n);
    while (e.size() < size) {
      const double s = u(rng);
      double window = s < 0.005 ? 300000 : s < 0.05 ? 20000 : s < 0.25 ? 500 : 20;
      window = std::min(double(n), std::max(window, 2.0 * size));
      uint32_t candidate[4];
      double total = 0;
      for (uint32_t& at : candidate) {
        at = uint32_t((anchor + n - uint32_t(window / 2) + uint32_t(u(rng) * window)) % n);
        total += weight[at];
      }
      int pick = 0;
      for (double point = u(rng) * total; pick < 3 && point >= weight[candidate[pick]]; ++pick)
        point -= weight[candidate[pick]];
      const uint32_t v = node_at[candidate[pick]];
      if (std::find(e.begin(), e.end(), v) == e.end()) e.push_back(v);
    }
  }
  return make_instance(n, std::move(edges));
}

// Sum over hyperedges of the parts they touch, less one.
uint64_t connectivity(const Instance& in, const std::vector<uint32_t>& part) {
  uint64_t total = 0;
  std::vector<uint32_t> seen;
  for (const auto& e : in.hyperedges) {
    seen.clear();
    for (uint32_t v : e) seen.push_back(part[v]);
    std::sort(seen.begin(), seen.end());
    const auto distinct = std::unique(seen.begin(), seen.end()) - seen.begin();
    if (distinct > 0) total += distinct - 1;
  }
  return total;
}

uint64_t random_balanced(const Instance& in, uint64_t seed) {
  std::vector<uint32_t> nodes, part(in.num_nodes, 0);
  for (uint32_t v = 0; v < in.num_nodes; ++v)
    if (in.degrees[v] > 0) nodes.push_back(v);
  std::mt19937_64 rng(seed);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  for (size_t i = 0; i < nodes.size(); ++i) part[nodes[i]] = uint32_t(i % kParts);
  return connectivity(in, part);
}

uint32_t max_part_size(uint32_t nodes) {
  const float quotient = float(nodes) / float(kParts);
  const float limit = quotient * 1.03f;
  return uint32_t(std::ceil(limit));
}

// Part numbers in range, and every part holds between 1 and max_part_size of the nodes that remain
// (those in some hyperedge).
testing::AssertionResult feasible(const Instance& in, const std::vector<uint32_t>& part) {
  std::vector<uint32_t> size(kParts, 0);
  uint32_t remaining = 0;
  for (uint32_t v = 0; v < in.num_nodes; ++v) {
    if (part[v] >= kParts) return testing::AssertionFailure() << "node " << v << " in part " << part[v];
    if (in.degrees[v] > 0) {
      ++size[part[v]];
      ++remaining;
    }
  }
  const uint32_t limit = max_part_size(remaining);
  for (uint32_t p = 0; p < kParts; ++p)
    if (size[p] < 1 || size[p] > limit)
      return testing::AssertionFailure() << "part " << p << " has " << size[p] << " nodes, limit " << limit;
  return testing::AssertionSuccess();
}

struct Baseline {
  std::vector<uint32_t> partition, aux;
};

class BaselineTest : public Sim {
 protected:
  void free_all(std::initializer_list<CUdeviceptr> buffers) {
    for (CUdeviceptr p : buffers) EXPECT_CU(cuMemFree_v2(p));
  }

  CUdeviceptr zeros(size_t bytes) {
    CUdeviceptr p = alloc(bytes);
    EXPECT_CU(cuMemsetD8Async(p, 0, bytes, nullptr));
    return p;
  }

  // The seven launches with generation's shapes and arguments.
  Baseline run(const Instance& in) {
    const uint32_t n = in.num_nodes, m = uint32_t(in.hyperedges.size()), grid = (std::max(n, m) + 1023) >> 10;
    auto nonempty = [](std::vector<uint32_t> v) {
      if (v.empty()) v.push_back(0);  // a zero-byte allocation is refused; the kernels read none of it
      return v;
    };
    CUdeviceptr degrees = upload(in.degrees), offsets = upload(in.node_offsets),
                memberships = upload(nonempty(in.node_hyperedges));
    CUdeviceptr partition = zeros(n * 4ull), aux = zeros(n * 4ull);
    CUfunction init = kernel("initialize_partitioning"), greedy = kernel("greedy_bipartition"),
               fin = kernel("finalize_bipartition");
    EXPECT_CU(launch(init, {grid}, {1024}, 0, nullptr, n, degrees, partition, aux));
    for (uint32_t level = 1; level <= 5; ++level) {
      const size_t words = size_t(((m + 63) >> 6) << level);
      CUdeviceptr bits0 = zeros(words * 8), bits1 = zeros(words * 8), snapshot = alloc(n * 4ull);
      EXPECT_CU(cuMemcpyDtoDAsync_v2(snapshot, partition, n * 4ull, nullptr));
      EXPECT_CU(launch(greedy, {1u << level}, {1024}, 400, nullptr, level, n, m, memberships, offsets, aux,
                       degrees, snapshot, partition, bits0, bits1));
      EXPECT_CU(cuCtxSynchronize());
      free_all({snapshot, bits1, bits0});
    }
    EXPECT_CU(launch(fin, {1}, {1024}, 0, nullptr, n, kParts, partition));
    Baseline out{read<uint32_t>(partition, n), read<uint32_t>(aux, n)};
    free_all({aux, partition, memberships, offsets, degrees});
    return out;
  }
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
    EXPECT_TRUE(feasible(in, b.partition)) << "group " << c.group;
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
    if (n == kParts) EXPECT_TRUE(feasible(in, b.partition));
  }
}

TEST_F(BaselineTest, GeneratedLikeInstancesAreFeasibleAndFarBelowRandom) {
  for (uint32_t n : {3000u, 20000u}) {
    const Instance in = ring(n, n);
    const Baseline b = run(in);
    ASSERT_TRUE(feasible(in, b.partition)) << n;
    const double ratio = double(connectivity(in, b.partition)) / double(random_balanced(in, 7));
    std::printf("%u nodes: baseline / random balanced = %.3f\n", n, ratio);
    EXPECT_LT(ratio, 0.5) << n;
  }
}

TEST_F(BaselineTest, SameResultWithAnyNumberOfWorkers) {
  const Instance in = ring(12000, 99);
  sim.simgpu_set_worker_threads(1);
  const Baseline one = run(in);
  for (unsigned workers : {3u, 16u}) {
    sim.simgpu_set_worker_threads(workers);
    const Baseline many = run(in);
    EXPECT_EQ(one.partition, many.partition) << workers << " workers";
    EXPECT_EQ(one.aux, many.aux) << workers << " workers";
  }
}

}  // namespace
