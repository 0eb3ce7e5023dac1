// The benchmark workloads, compiled twice from one source: once metered (namespace metered) and once
// plain (namespace plain).
#pragma once

#include <cstdint>

#define KAV_DECLARE_WORKLOADS(ns)                                                  \
  namespace ns {                                                                   \
  /* A tight arithmetic loop of n steps. */                                        \
  uint64_t arithmetic(uint64_t n);                                                 \
  /* push_back of n pseudo-random values, then std::sort. */                       \
  uint64_t push_back_and_sort(uint32_t n, uint32_t seed);                          \
  /* n calls of a function that is not inlined. */                                 \
  uint64_t calls(uint64_t n);                                                      \
  }

KAV_DECLARE_WORKLOADS(metered)
KAV_DECLARE_WORKLOADS(plain)
