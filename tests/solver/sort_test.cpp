// The generic stable sort and its two instances in the solver: the resulting order against
// std::stable_sort, comparison counts, the heap rule as the counters see it, and the key-index fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"
#include "kav/fault.hpp"
#include "kav/metering.h"
#include "kav/stable_sort.hpp"
#include "support/capture.hpp"

namespace hi = kav_algorithms::hypergraph::hyper_improved;
using hi::RefinementMove;

namespace {

struct Item {
  std::int32_t key;
  std::uint32_t id;  // input position, to see stability
  bool operator==(const Item&) const = default;
};

std::vector<Item> make_items(std::size_t n, const char* shape, std::mt19937& rng) {
  std::vector<Item> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::int32_t key = 0;
    const std::string s = shape;
    if (s == "random") key = static_cast<std::int32_t>(rng());
    if (s == "ascending") key = static_cast<std::int32_t>(i);    // the reverse of the sort order
    if (s == "descending") key = -static_cast<std::int32_t>(i);  // already in order
    if (s == "few keys") key = static_cast<std::int32_t>(rng() % 3) - 1;
    if (s == "sawtooth") key = static_cast<std::int32_t>(i % 37);
    if (s == "runs") key = static_cast<std::int32_t>((i / 50) % 2 ? i : n - i);
    if (s == "equal") key = 5;
    v[i] = Item{key, static_cast<std::uint32_t>(i)};
  }
  return v;
}

TEST(StableSort, MatchesStdStableSortAndStaysWithinNLogN) {
  std::mt19937 rng(12345);
  const char* shapes[] = {"random", "ascending", "descending", "few keys", "sawtooth", "runs", "equal"};
  const std::size_t sizes[] = {0,  1,  2,   3,   20,  21,  31,  32,   33,   47,   48,    63,
                               64, 65, 100, 341, 342, 512, 513, 1000, 4096, 4097, 20000, 100000};
  for (const char* shape : shapes)
    for (const std::size_t n : sizes) {
      SCOPED_TRACE(std::string(shape) + " n=" + std::to_string(n));
      std::vector<Item> ours = make_items(n, shape, rng);
      std::vector<Item> expected = ours;
      const auto before = [](const Item& a, const Item& b) { return a.key > b.key; };
      std::stable_sort(expected.begin(), expected.end(), before);
      std::uint64_t comparisons = 0;
      kav::stable_sort(std::span<Item>(ours), [&](const Item& a, const Item& b) {
        ++comparisons;
        return before(a, b);
      });
      ASSERT_EQ(ours, expected);
      const double bound = n < 2 ? 0 : 2.0 * n * std::log2(static_cast<double>(n)) + n;
      EXPECT_LE(comparisons, bound);
    }
}

TEST(StableSort, ListsInOrderOrStrictlyReversedCostNMinus1Comparisons) {
  for (const std::size_t n : {2u, 5u, 20u, 21u, 64u, 65u, 513u, 5000u, 70000u}) {
    for (const bool reversed : {false, true}) {
      if (reversed && n <= 20) continue;  // insertion sort makes no such promise for reversed lists
      SCOPED_TRACE("n=" + std::to_string(n) + (reversed ? " reversed" : " in order"));
      std::vector<std::int64_t> v(n);
      for (std::size_t i = 0; i < n; ++i)
        v[i] = reversed ? static_cast<std::int64_t>(i) : -static_cast<std::int64_t>(i);
      std::uint64_t comparisons = 0;
      kav::stable_sort(std::span<std::int64_t>(v), [&](std::int64_t a, std::int64_t b) {
        ++comparisons;
        return a > b;
      });
      EXPECT_EQ(comparisons, n - 1);
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end(), std::greater<>()));
    }
  }
  // A list in order with repeated keys is one run too.
  std::vector<std::int64_t> v = {9, 9, 9, 8, 8, 7, 7, 7, 7, 6, 6, 5, 5, 5, 4, 3, 3, 3, 2, 1, 1, 0, 0, 0, -1};
  std::uint64_t comparisons = 0;
  kav::stable_sort(std::span<std::int64_t>(v), [&](std::int64_t a, std::int64_t b) {
    ++comparisons;
    return a > b;
  });
  EXPECT_EQ(comparisons, v.size() - 1);
}

TEST(StableSort, AComparisonThatThrowsLeavesEveryElementInTheListOnce) {
  // Thrown at many points: during run detection, run lengthening, insertion and both merge directions.
  std::mt19937 rng(99);
  struct Stop {};
  for (const std::size_t n : {15u, 300u, 3000u}) {
    std::vector<std::uint64_t> base(n);
    for (std::size_t i = 0; i < n; ++i) base[i] = rng() % 50 * 100000 + i;
    std::uint64_t total = 0;
    {
      std::vector<std::uint64_t> v = base;
      kav::stable_sort(std::span<std::uint64_t>(v), [&](std::uint64_t a, std::uint64_t b) {
        ++total;
        return a / 100000 > b / 100000;
      });
    }
    for (std::uint64_t stop_at = 1; stop_at < total; stop_at += 1 + total / 97) {
      SCOPED_TRACE("n=" + std::to_string(n) + " stop at " + std::to_string(stop_at));
      std::vector<std::uint64_t> v = base;
      std::uint64_t count = 0;
      EXPECT_THROW(kav::stable_sort(std::span<std::uint64_t>(v),
                                    [&](std::uint64_t a, std::uint64_t b) {
                                      if (++count == stop_at) throw Stop{};
                                      return a / 100000 > b / 100000;
                                    }),
                   Stop);
      std::sort(v.begin(), v.end());
      std::vector<std::uint64_t> expected = base;
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(v, expected);
    }
  }
}

TEST(NodeOrderSort, OrdersIndicesByDescendingSignedPriorityWithTiesAscending) {
  const struct {
    std::vector<std::int32_t> priorities;
    std::vector<std::uint64_t> expected;
  } cases[] = {
      {{3, 7, 3, 7}, {1, 3, 0, 2}},
      {{-1, 0, 2}, {2, 1, 0}},  // an unsigned comparison would give 0, 2, 1
      {{INT32_MIN, INT32_MAX}, {1, 0}},
      {{4, 4, 4, 4, 4}, {0, 1, 2, 3, 4}},
      {{42}, {0}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::uint64_t> order(c.priorities.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    hi::sort_node_order(order, c.priorities);
    EXPECT_EQ(order, c.expected);
  }
}

TEST(MoveSort, OrdersRecordsByDescendingPriorityAndKeepsTheirFieldsTogether) {
  std::vector<RefinementMove> moves = {{5, 1, 2}, {6, 0, 9}, {7, 3, 2}};
  hi::sort_moves(moves);
  EXPECT_EQ(moves, (std::vector<RefinementMove>{{6, 0, 9}, {5, 1, 2}, {7, 3, 2}}));

  // Against std::stable_sort on a list large enough for the heap scratch.
  std::mt19937 rng(7);
  std::vector<RefinementMove> many(5000);
  for (std::size_t i = 0; i < many.size(); ++i)
    many[i] = {static_cast<std::int32_t>(i), static_cast<std::int32_t>(rng() % 64),
               static_cast<std::int32_t>(rng() % 50) - 25};
  std::vector<RefinementMove> expected = many;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const RefinementMove& a, const RefinementMove& b) { return a.priority > b.priority; });
  hi::sort_moves(many);
  EXPECT_EQ(many, expected);
}

struct Heap {
  std::int64_t current, total, peak;
};
Heap heap() { return {__curr_memory_usage, __total_memory_usage, __max_memory_usage}; }

// Runs `sort` and returns the bytes it requested from the heap, after checking that it released them
// and that the scratch never shows in the peak.
template <class Sort>
std::int64_t requested_by(Sort sort) {
  __curr_memory_usage = 1000;
  __max_memory_usage = 0;
  const Heap before = heap();
  sort();
  const Heap after = heap();
  EXPECT_EQ(after.current, before.current);
  EXPECT_LE(after.peak, before.current);
  return after.total - before.total;
}

TEST(SortHeapRule, OneRequestSizedByLengthAndElementSize) {
  const struct {
    bool moves;
    std::size_t n;
    std::int64_t bytes;
  } cases[] = {
      {false, 20, 0},
      {false, 21, 0},
      {false, 512, 0},
      {false, 513, 4104},
      {false, 1'000'000, 8'000'000},
      {false, 1'500'000, 8'000'000},
      {false, 3'000'001, 12'000'008},
      {true, 341, 0},
      {true, 342, 4104},
      {true, 666'666, 7'999'992},
      {true, 1'000'000, 7'999'992},
      {true, 1'333'333, 8'000'004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.moves ? "moves n=" : "indices n=") + std::to_string(c.n));
    if (c.moves) {
      std::vector<RefinementMove> list(c.n);
      for (std::size_t i = 0; i < c.n; ++i) list[i] = {0, 0, static_cast<std::int32_t>(i % 1000)};
      EXPECT_EQ(requested_by([&] { hi::sort_moves(list); }), c.bytes);
    } else {
      // Already in order: the request depends only on the length.
      std::vector<std::uint64_t> order(c.n);
      std::vector<std::int32_t> keys(c.n, 1);
      for (std::size_t i = 0; i < c.n; ++i) order[i] = i;
      EXPECT_EQ(requested_by([&] { hi::sort_node_order(order, keys); }), c.bytes);
    }
  }
}

// The fault of a key index at the key array's length, and where it is reported.
struct FaultReport {
  std::string message;
  std::string location;
};
FaultReport node_order_fault(std::vector<std::uint64_t> order, std::vector<std::int32_t> keys) {
  kav_test::Capture captured_stderr(STDERR_FILENO);
  try {
    hi::sort_node_order(order, keys);
  } catch (const kav::Fault& fault) {
    const std::string err = captured_stderr.text();
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, std::regex("faulted at ([^\n]*):\n")));
    return {fault.message(), m.size() > 1 ? m[1].str() : ""};
  }
  (void)captured_stderr.text();
  ADD_FAILURE() << "no fault";
  return {};
}

TEST(NodeOrderSort, AKeyIndexBeyondTheKeysIsAFaultThatReleasesTheScratch) {
  // Two elements: the one decision asks whether element 1 comes before element 0, so element 0's key
  // is read first.
  const FaultReport first = node_order_fault({3, 0}, {1, 2, 3});
  const FaultReport second = node_order_fault({0, 3}, {1, 2, 3});
  EXPECT_EQ(first.message, "index out of bounds: the len is 3 but the index is 3");
  EXPECT_EQ(second.message, "index out of bounds: the len is 3 but the index is 3");
  const std::regex mod_line("kav-algorithms/src/hypergraph/hyper_improved/mod\\.cpp:([0-9]+):([0-9]+)");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_match(first.location, a, mod_line)) << first.location;
  ASSERT_TRUE(std::regex_match(second.location, b, mod_line)) << second.location;
  EXPECT_EQ(a[1], b[1]);  // one line, the earlier column for the key read first
  EXPECT_LT(std::stoi(a[2]), std::stoi(b[2]));

  // With a heap scratch, the scratch is released while the fault unwinds (the fault's message counts too).
  std::vector<std::uint64_t> order(2000);
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  order[1500] = 2000;
  std::vector<std::int32_t> keys(2000, 0);
  const std::int64_t current = __curr_memory_usage;
  const std::int64_t total = __total_memory_usage;
  kav_test::Capture captured_stderr(STDERR_FILENO);
  EXPECT_THROW(hi::sort_node_order(order, keys), kav::Fault);
  (void)captured_stderr.text();
  EXPECT_EQ(__curr_memory_usage, current);
  EXPECT_GE(__total_memory_usage - total, 2000 * 8);
  // Every element is still there once.
  std::sort(order.begin(), order.end());
  for (std::size_t i = 0; i < 1999; ++i) EXPECT_EQ(order[i], i < 1500 ? i : i + 1);
}

TEST(NodeOrderSort, ShortListsReadNoKey) {
  std::vector<std::uint64_t> none;
  std::vector<std::uint64_t> one = {77};  // far beyond the (empty) keys
  hi::sort_node_order(none, {});
  hi::sort_node_order(one, {});
  EXPECT_EQ(one, std::vector<std::uint64_t>{77});
}

}  // namespace
