// Host-side helpers of the kernel tests: partitions to score and the adjacency check.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "pipeline.hpp"

// Arcs of the initial ring: a partition that the generator's locality should make cheap.
inline std::vector<uint32_t> ring_arcs(uint32_t C, const std::vector<uint32_t>&, const std::vector<uint32_t>&) {
  std::vector<uint32_t> p(C);
  for (uint32_t v = 0; v < C; ++v) p[v] = static_cast<uint32_t>(uint64_t{v} * 64 / C);
  return p;
}

inline std::vector<uint32_t> random_parts(uint32_t n, uint32_t parts, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> p(n);
  for (auto& x : p) x = rng() % parts;
  return p;
}

// Checks that the nodes of hyperedges [offsets] are distinct and below num_nodes, that the degrees
// count them, and that node_offsets/node_edges list, for every node, exactly the hyperedges that contain
// it, in ascending order.
inline void expect_adjacency(const std::vector<uint32_t>& sizes, const std::vector<uint32_t>& offsets,
                             const std::vector<uint32_t>& nodes, const std::vector<uint32_t>& degrees,
                             uint32_t num_nodes, const std::vector<uint32_t>& node_offsets,
                             const std::vector<uint32_t>& node_edges) {
  const uint32_t E = static_cast<uint32_t>(sizes.size());
  std::vector<std::vector<uint32_t>> lists(num_nodes);
  for (uint32_t e = 0; e < E; ++e) {
    ASSERT_EQ(offsets[e] + sizes[e], offsets[e + 1]) << "hyperedge " << e;
    std::vector<uint32_t> m(nodes.begin() + offsets[e], nodes.begin() + offsets[e + 1]);
    std::sort(m.begin(), m.end());
    ASSERT_TRUE(std::adjacent_find(m.begin(), m.end()) == m.end()) << "repeated member in hyperedge " << e;
    for (uint32_t v : m) {
      ASSERT_LT(v, num_nodes) << "hyperedge " << e;
      lists[v].push_back(e);
    }
  }
  ASSERT_EQ(num_nodes + 1ull, node_offsets.size());
  ASSERT_EQ(0u, node_offsets[0]);
  for (uint32_t v = 0; v < num_nodes; ++v) {
    ASSERT_EQ(lists[v].size(), degrees[v]) << "node " << v;
    ASSERT_EQ(node_offsets[v] + degrees[v], node_offsets[v + 1]) << "node " << v;
    std::vector<uint32_t> got(node_edges.begin() + node_offsets[v], node_edges.begin() + node_offsets[v + 1]);
    ASSERT_EQ(lists[v], got) << "hyperedges of node " << v;
  }
  EXPECT_EQ(nodes.size(), node_offsets[num_nodes]);
}
