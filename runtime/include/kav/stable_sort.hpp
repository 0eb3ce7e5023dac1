// The runtime's generic stable sort: a natural merge sort that finds the existing runs, lengthens short
// ones by binary insertion and merges them in powersort order, so it is O(n log n) in the worst case and
// takes n - 1 comparisons on a list already in order (or strictly in reverse order).
//
// Memory rule (what the heap counters of metered callers see): lists of up to 20 elements are sorted by
// insertion with no scratch. Longer lists use a scratch of s = max(n - n/2, min(n, L), 48) elements,
// where L = 8,000,000 / sizeof(T); when s fits a 4096-byte stack buffer, that buffer serves, otherwise
// exactly one heap buffer of s elements is requested and released before the sort returns (also when
// the comparison faults).
//
// The comparison `before(a, b)` is true when a must come strictly before b; it must be a strict weak
// order. Elements of equal rank keep their input order.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "kav/fault.hpp"

namespace kav {

namespace stable_sort_detail {

inline constexpr std::size_t kInsertionMax = 20;
inline constexpr std::size_t kStackBytes = 4096;
inline constexpr std::size_t kFullScratchBytes = 8'000'000;
inline constexpr std::size_t kMinScratch = 48;
// Runs found shorter than this are lengthened by binary insertion before they are merged.
inline constexpr std::size_t kMinRun = 32;
// Powersort depths on the stack strictly increase and lie in 1..63.
inline constexpr std::size_t kMaxRuns = 66;

template <class T>
struct Scratch {
  static constexpr std::size_t stack_capacity = kStackBytes / sizeof(T);
  static constexpr std::size_t full_limit = kFullScratchBytes / sizeof(T);

  static std::size_t length_for(std::size_t n) noexcept {
    return std::max({n - n / 2, std::min(n, full_limit), kMinScratch});
  }
};

// Inserts v[i] for i in [from, to) into the sorted prefix v[0, i), after every element it does not come
// strictly before.
template <class T, class Before>
void insertion_sort_tail(T* v, std::size_t from, std::size_t to, Before& before) {
  for (std::size_t i = from; i < to; ++i) {
    if (!before(v[i], v[i - 1])) continue;
    const T moving = v[i];
    std::size_t j = i;
    do {
      v[j] = v[j - 1];
      --j;
    } while (j > 0 && before(moving, v[j - 1]));
    v[j] = moving;
  }
}

// The same with a binary search for the place, for lengthening runs: fewer comparisons per element.
template <class T, class Before>
void binary_insertion_tail(T* v, std::size_t from, std::size_t to, Before& before) {
  for (std::size_t i = from; i < to; ++i) {
    const T moving = v[i];
    // The first position p with before(moving, v[p]); everything earlier stays in front of it.
    std::size_t lo = 0, hi = i;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (before(moving, v[mid]))
        hi = mid;
      else
        lo = mid + 1;
    }
    if (lo == i) continue;
    std::memmove(static_cast<void*>(v + lo + 1), static_cast<const void*>(v + lo), (i - lo) * sizeof(T));
    v[lo] = moving;
  }
}

// Length of the run that starts at v[0]: non-descending, or strictly descending and then reversed (which
// keeps stability, since no two of its elements are equal).
template <class T, class Before>
std::size_t find_run(T* v, std::size_t remaining, Before& before) {
  if (remaining < 2) return remaining;
  std::size_t len = 2;
  if (before(v[1], v[0])) {
    while (len < remaining && before(v[len], v[len - 1])) ++len;
    std::reverse(v, v + len);
  } else {
    while (len < remaining && !before(v[len], v[len - 1])) ++len;
  }
  return len;
}

// Merges the sorted runs v[0, mid) and v[mid, len), copying the shorter one to the scratch (which holds
// at least len / 2 elements).
template <class T, class Before>
void merge(T* v, std::size_t mid, std::size_t len, T* scratch, Before& before) {
  if (!before(v[mid], v[mid - 1])) return;  // already in order
  const std::size_t left = mid, right = len - mid;
  if (left <= right) {
    std::memcpy(static_cast<void*>(scratch), static_cast<const void*>(v), left * sizeof(T));
    std::size_t i = 0, j = mid, k = 0;
    while (i < left && j < len) v[k++] = before(v[j], scratch[i]) ? v[j++] : scratch[i++];
    std::memcpy(static_cast<void*>(v + k), static_cast<const void*>(scratch + i), (left - i) * sizeof(T));
  } else {
    std::memcpy(static_cast<void*>(scratch), static_cast<const void*>(v + mid), right * sizeof(T));
    // Filled from the end: the later of two equal elements is the right run's.
    std::size_t i = left, j = right, k = len;
    while (i > 0 && j > 0) v[--k] = before(scratch[j - 1], v[i - 1]) ? v[--i] : scratch[--j];
    std::memcpy(static_cast<void*>(v + i), static_cast<const void*>(scratch), j * sizeof(T));
  }
}

// Depth in the powersort merge tree of the boundary b between runs [a, b) and [b, c).
inline std::uint32_t boundary_depth(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t scale) noexcept {
  return static_cast<std::uint32_t>(std::countl_zero((scale * (a + b)) ^ (scale * (b + c))));
}

template <class T, class Before>
void merge_sort(T* v, std::size_t n, T* scratch, Before& before) {
  struct Run {
    std::size_t start, len;
  };
  const auto next_run = [&](std::size_t start) {
    const std::size_t remaining = n - start;
    std::size_t len = find_run(v + start, remaining, before);
    const std::size_t wanted = std::min(kMinRun, remaining);
    if (len < wanted) {
      binary_insertion_tail(v + start, len, wanted, before);
      len = wanted;
    }
    return Run{start, len};
  };
  const std::uint64_t scale = ((std::uint64_t{1} << 62) + n - 1) / n;

  std::array<Run, kMaxRuns> runs;
  std::array<std::uint32_t, kMaxRuns> depths;
  std::size_t top = 0;
  Run current = next_run(0);
  for (;;) {
    const std::size_t scan = current.start + current.len;
    Run next{n, 0};
    std::uint32_t depth = 0;  // the end: everything left is merged
    if (scan < n) {
      next = next_run(scan);
      depth = boundary_depth(current.start, scan, scan + next.len, scale);
    }
    while (top > 0 && depths[top - 1] >= depth) {
      const Run left = runs[--top];
      merge(v + left.start, left.len, left.len + current.len, scratch, before);
      current = Run{left.start, left.len + current.len};
    }
    if (scan >= n) return;
    runs[top] = current;
    depths[top] = depth;
    ++top;
    current = next;
  }
}

// The heap scratch; released by the destructor, so also while a fault unwinds out of the sort.
class HeapScratch {
 public:
  explicit HeapScratch(std::size_t bytes) : bytes_(bytes), data_(::operator new(bytes)) {}
  HeapScratch(const HeapScratch&) = delete;
  HeapScratch& operator=(const HeapScratch&) = delete;
  ~HeapScratch() { ::operator delete(data_, bytes_); }
  void* data() const noexcept { return data_; }

 private:
  std::size_t bytes_;
  void* data_;
};

}  // namespace stable_sort_detail

template <class T, class Before>
void stable_sort(std::span<T> list, Before before) {
  static_assert(std::is_trivially_copyable_v<T>, "elements move by copying their bytes");
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  namespace d = stable_sort_detail;
  using Scratch = d::Scratch<T>;
  T* v = list.data();
  const std::size_t n = list.size();
  if (n < 2) return;
  if (n <= d::kInsertionMax) {
    d::insertion_sort_tail(v, 1, n, before);
    return;
  }
  const std::size_t length = Scratch::length_for(n);
  if (length <= Scratch::stack_capacity) {
    alignas(T) unsigned char stack[d::kStackBytes];
    d::merge_sort(v, n, reinterpret_cast<T*>(stack), before);
    return;
  }
  if (length > SIZE_MAX / sizeof(T)) fault("capacity overflow");
  d::HeapScratch heap(length * sizeof(T));
  d::merge_sort(v, n, static_cast<T*>(heap.data()), before);
}

}  // namespace kav
