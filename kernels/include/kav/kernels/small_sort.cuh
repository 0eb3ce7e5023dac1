// Short sorted arrays of 32-bit words handled by one thread: an in-place ascending sort with no extra
// memory (insertion sort for short lists, heap sort for long ones) and a binary search.
#pragma once

#include "kav/kernels/portable.cuh"

namespace kav_sort {

__device__ inline void sift_down(uint32_t* a, uint32_t root, uint32_t count) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= count) return;
    if (child + 1 < count && a[child + 1] > a[child]) ++child;
    if (a[root] >= a[child]) return;
    const uint32_t tmp = a[root];
    a[root] = a[child];
    a[child] = tmp;
    root = child;
  }
}

__device__ inline void sort_ascending(uint32_t* a, uint32_t count) {
  if (count <= 16) {
    for (uint32_t i = 1; i < count; ++i) {
      const uint32_t v = a[i];
      uint32_t j = i;
      for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
      a[j] = v;
    }
    return;
  }
  for (uint32_t i = count / 2; i > 0; --i) sift_down(a, i - 1, count);
  for (uint32_t end = count - 1; end > 0; --end) {
    const uint32_t tmp = a[0];
    a[0] = a[end];
    a[end] = tmp;
    sift_down(a, 0, end);
  }
}

// First index in the sorted a[0, count) whose value is not below v.
__device__ inline uint32_t lower_bound(const uint32_t* a, uint32_t count, uint32_t v) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (a[mid] < v)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

}  // namespace kav_sort
