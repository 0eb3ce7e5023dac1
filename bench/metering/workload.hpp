// The metering benchmark's workloads. workload.cpp is compiled twice, once metered and once not, each
// time into its own namespace (KAV_BENCH_NS), so that both builds of the same code run side by side.
#pragma once

#include <cstdint>

#define KAV_BENCH_WORKLOADS(ns)                                                   \
  namespace ns {                                                                  \
  /* A dependent chain of integer arithmetic in one loop block. */                \
  uint64_t arithmetic_loop(uint64_t iterations, uint64_t seed);                   \
  /* push_back of `count` pseudo-random values into a fresh vector, then sort. */ \
  uint64_t push_back_and_sort(uint32_t count, uint64_t seed);                     \
  /* `iterations` calls of a small function that the compiler may not inline. */  \
  uint64_t call_loop(uint64_t iterations, uint64_t seed);                         \
  }

KAV_BENCH_WORKLOADS(metered)
KAV_BENCH_WORKLOADS(plain)
