#include "workload.hpp"

#include <algorithm>
#include <vector>

#ifndef KAV_BENCH_NS
#error "compile with -DKAV_BENCH_NS=<namespace>"
#endif

namespace KAV_BENCH_NS {

uint64_t arithmetic_loop(uint64_t iterations, uint64_t seed) {
  uint64_t x = seed;
  for (uint64_t i = 0; i < iterations; ++i) {
    x = x * 6364136223846793005ULL + i;
    x ^= x >> 29;
  }
  return x;
}

uint64_t push_back_and_sort(uint32_t count, uint64_t seed) {
  std::vector<uint32_t> values;
  uint64_t x = seed;
  for (uint32_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    values.push_back(static_cast<uint32_t>(x));
  }
  std::sort(values.begin(), values.end());
  return values[count / 2];
}

namespace {
// A small mixing step, kept out of line so that every iteration is a real call and return.
[[gnu::noinline]] uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return x;
}
}  // namespace

uint64_t call_loop(uint64_t iterations, uint64_t seed) {
  uint64_t s = seed;
  for (uint64_t i = 0; i < iterations; ++i) s += mix(s + i);
  return s;
}

}  // namespace KAV_BENCH_NS
