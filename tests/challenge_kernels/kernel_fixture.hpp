// simgpu with the kernel module loaded, and the generator's pipeline on it.
#pragma once

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "pipeline.hpp"
#include "sim_fixture.hpp"

class KernelTest : public Sim {
 protected:
  hg_test::Pipeline pipe{nullptr};
  void SetUp() override {
    Sim::SetUp();
    pipe = hg_test::Pipeline(module);
  }
};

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
