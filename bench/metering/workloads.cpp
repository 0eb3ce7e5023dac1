/*
 * Each workload feeds every step's result into the next and returns a value built from them, so
 * the compiler cannot drop the work, and the same arguments always give the same result in either
 * copy.
 */
#include "workloads.hpp"

#include <algorithm>
#include <vector>

#ifndef KAV_WORKLOAD_NAMESPACE
#error "KAV_WORKLOAD_NAMESPACE must name the copy being built"
#endif

namespace KAV_WORKLOAD_NAMESPACE {

uint64_t arithmetic(uint64_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (uint64_t i = 0; i < n; ++i) {
    h = h * 6364136223846793005ULL + i;
    h ^= h >> 29;
  }
  return h;
}

uint64_t push_back_and_sort(uint32_t n, uint32_t seed) {
  std::vector<uint32_t> values;
  uint32_t x = seed;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    values.push_back(x);
  }
  std::sort(values.begin(), values.end());
  // Reads the smallest, middle and largest value, so n must be at least 1: front() and back() of
  // an empty vector are undefined.
  return values.front() ^ values[values.size() / 2] ^ values.back();
}

namespace {
__attribute__((noinline)) uint64_t step(uint64_t x) { return (x ^ (x >> 7)) * 31 + 1; }
}  // namespace

uint64_t calls(uint64_t n) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < n; ++i) x = step(x);
  return x;
}

}  // namespace KAV_WORKLOAD_NAMESPACE
