// Shared by the baseline tests and the quality benchmark: instances on the host, the baseline kernels
// launched as generation launches them (initialize_partitioning, the five greedy_bipartition levels
// with fresh zeroed bit buffers and a snapshot copy each, then finalize_bipartition), and host
// computations of the connectivity metric and of the part sizes of the instance that remains once
// nodes without hyperedges are dropped.
#pragma once

#include <cuda.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "support/metric.hpp"

namespace baseline_test {

constexpr uint32_t kParts = 64;

struct Instance {
  uint32_t num_nodes = 0;
  std::vector<std::vector<uint32_t>> hyperedges;
  std::vector<uint32_t> degrees, node_offsets, node_hyperedges;
};

inline Instance make_instance(uint32_t num_nodes, std::vector<std::vector<uint32_t>> hyperedges) {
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
inline double power_law(double u, double lo, double hi, double exponent) {
  const double a = std::pow(lo, exponent), b = std::pow(hi + 1, exponent);
  return std::min(hi, std::floor(std::pow(a + u * (b - a), 1 / exponent)));
}

inline Instance ring(uint32_t n, uint64_t seed) {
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

// The host count of tests/support, on the instance's hyperedges laid end to end.
inline uint64_t connectivity(const Instance& in, const std::vector<uint32_t>& part) {
  std::vector<uint32_t> offsets{0}, nodes;
  for (const auto& e : in.hyperedges) {
    nodes.insert(nodes.end(), e.begin(), e.end());
    offsets.push_back(static_cast<uint32_t>(nodes.size()));
  }
  return kav_test::connectivity_metric(offsets, nodes, part);
}

inline uint64_t random_balanced(const Instance& in, uint64_t seed) {
  std::vector<uint32_t> nodes, part(in.num_nodes, 0);
  for (uint32_t v = 0; v < in.num_nodes; ++v)
    if (in.degrees[v] > 0) nodes.push_back(v);
  std::mt19937_64 rng(seed);
  std::shuffle(nodes.begin(), nodes.end(), rng);
  for (size_t i = 0; i < nodes.size(); ++i) part[nodes[i]] = uint32_t(i % kParts);
  return connectivity(in, part);
}

inline uint32_t max_part_size(uint32_t nodes) {
  const float quotient = float(nodes) / float(kParts);
  const float limit = quotient * 1.03f;
  return uint32_t(std::ceil(limit));
}

// Empty when part numbers are in range and every part holds between 1 and max_part_size of the nodes
// that remain (those in some hyperedge); otherwise what is wrong.
inline std::string infeasibility(const Instance& in, const std::vector<uint32_t>& part) {
  std::vector<uint32_t> size(kParts, 0);
  uint32_t remaining = 0;
  for (uint32_t v = 0; v < in.num_nodes; ++v) {
    if (part[v] >= kParts) return "node " + std::to_string(v) + " in part " + std::to_string(part[v]);
    if (in.degrees[v] > 0) {
      ++size[part[v]];
      ++remaining;
    }
  }
  const uint32_t limit = max_part_size(remaining);
  for (uint32_t p = 0; p < kParts; ++p)
    if (size[p] < 1 || size[p] > limit)
      return "part " + std::to_string(p) + " has " + std::to_string(size[p]) + " nodes, limit " + std::to_string(limit);
  return "";
}

struct Baseline {
  std::vector<uint32_t> partition, aux;
};

// The seven launches with generation's shapes and arguments, on the current context.
inline Baseline run(CUmodule module, const Instance& in) {
  const uint32_t n = in.num_nodes, m = uint32_t(in.hyperedges.size()), grid = (std::max(n, m) + 1023) >> 10;
  hg_test::Pipeline dev(module);  // owns the buffers until the end
  const CUdeviceptr degrees = dev.upload(in.degrees), offsets = dev.upload(in.node_offsets),
                    memberships = dev.upload(in.node_hyperedges);
  const CUdeviceptr partition = dev.zeros(n * 4ull), aux = dev.zeros(n * 4ull);
  dev.launch("initialize_partitioning", grid, 1024, n, degrees, partition, aux);
  CUfunction greedy = dev.kernel("greedy_bipartition");
  for (uint32_t level = 1; level <= 5; ++level) {
    const size_t words = size_t(((m + 63) >> 6) << level);
    CUdeviceptr bits0 = dev.zeros(words * 8), bits1 = dev.zeros(words * 8), snapshot = dev.zeros(n * 4ull);
    HG_CHECK(cuMemcpyDtoD_v2(snapshot, partition, n * 4ull));
    uint32_t scalars[3] = {level, n, m};
    CUdeviceptr buffers[] = {memberships, offsets, aux, degrees, snapshot, partition, bits0, bits1};
    void* params[] = {&scalars[0], &scalars[1], &scalars[2], &buffers[0], &buffers[1], &buffers[2],
                      &buffers[3], &buffers[4], &buffers[5], &buffers[6], &buffers[7]};
    HG_CHECK(cuLaunchKernel(greedy, 1u << level, 1, 1, 1024, 1, 1, 400, nullptr, params, nullptr));
    HG_CHECK(cuCtxSynchronize());
  }
  dev.launch("finalize_bipartition", 1, 1024, n, kParts, partition);
  return Baseline{dev.read(partition, n), dev.read(aux, n)};
}

// The generator's kernels from the seed; the baseline partition, when given, goes to the shuffle.
inline hg_test::Instance generate(CUmodule module, uint8_t seed, uint32_t C,
                                  const std::vector<uint32_t>* baseline = nullptr) {
  hg_test::Pipeline pipe(module);
  const hg_test::Seed s = hg_test::make_seed(seed);
  return pipe.run(s, C, hg_test::host_params(s), baseline ? hg_test::Until::everything : hg_test::Until::hyperedges,
                  [&](uint32_t, const auto&, const auto&) { return *baseline; });
}

// The hyperedges of a generated instance over `num_nodes` nodes, with members `members`.
inline Instance from_generated(const hg_test::Instance& g, uint32_t num_nodes, const std::vector<uint32_t>& members) {
  std::vector<std::vector<uint32_t>> edges(g.C);
  for (uint32_t e = 0; e < g.C; ++e)
    edges[e].assign(members.begin() + g.offsets[e], members.begin() + g.offsets[e + 1]);
  return make_instance(num_nodes, std::move(edges));
}

}  // namespace baseline_test
