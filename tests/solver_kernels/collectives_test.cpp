// The solver's block collectives run alone on simgpu (kernels/src/solver_test_kernels.cu): prefix
// sums, the counting sort into buckets, the indexed heap and the row sort, each against a plain
// host computation, for block sizes below, at and above the block's worker count.
#include <algorithm>
#include <map>
#include <random>
#include <utility>

#include "harness.hpp"

namespace solver_kernels {
namespace {

// The kernels' scratch rows: flat word i lives in row i / kWindowWords (kav/kernels/solver/scratch.cuh).
constexpr uint64_t kRowWords = 3000, kWindowWords = 2048;
// Word 2049 needs a second row: 2049 / 2048 + 1 = 2 rows, or 48000 bytes. The added row also keeps
// the size above zero for 0 words, and leaves one row spare at exact multiples of 2048.
uint64_t scratch_bytes(uint64_t flat_words) { return (flat_words / kWindowWords + 1) * kRowWords * 8; }
// Marks an index without a key in the input and an index without a slot in the output. Real keys
// and slots stay far below it, so it cannot be mistaken for either.
constexpr uint64_t kNoKey = ~0ull;

class Collectives : public KernelSim {};

struct ScanCase {
  uint64_t len;
  uint32_t block;
  bool in_place;
};

TEST_F(Collectives, BlockScanGivesInclusiveSumsAndTheTotalToEveryThread) {
  const ScanCase cases[] = {{0, 32, false},  {1, 1, false},     {5, 256, false},   {1000, 1, false},
                            {1000, 7, true}, {1000, 256, true}, {999, 300, false}, {5000, 300, true}};
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " block " << c.block << (c.in_place ? " in place" : ""));
    std::mt19937_64 rng(c.len * 31 + c.block);
    std::vector<uint64_t> values(c.len);
    for (uint64_t& v : values) v = rng() % 1000;
    DeviceBuffer in(values), out(c.len * 8), totals(c.block * 8);
    // In place, the kernel gets one address for both input and output, so it overwrites the values
    // it sums. The host's copy in values is untouched and still gives the expected sums.
    const CUdeviceptr sums = c.in_place ? in.ptr : out.ptr;
    launch("test_solver_block_scan", 1, c.block, c.len, in.ptr, sums, totals.ptr);
    std::vector<uint64_t> want(c.len);
    uint64_t run = 0;
    // Each element counts in its own sum: 3, 1, 4 gives 3, 4, 8. After the loop run holds the
    // total, which stays 0 for an empty list.
    for (uint64_t i = 0; i < c.len; ++i) want[i] = run += values[i];
    EXPECT_EQ(want, (c.in_place ? in : out).read<uint64_t>(c.len));
    EXPECT_EQ(std::vector<uint64_t>(c.block, run), totals.read<uint64_t>(c.block));
  }
}

struct BucketCase {
  uint64_t len, keys;
  uint32_t block;
  uint32_t unkeyed_in;  // one i in this many has no key (0: all keyed)
};

TEST_F(Collectives, BlockBucketPlacesEveryKeyedIndexOnceWithinItsBucket) {
  const BucketCase cases[] = {{0, 4, 32, 0},      {1, 1, 1, 0},        {100, 1, 7, 3},      {300, 17, 256, 0},
                              {3000, 64, 300, 5}, {5000, 3000, 64, 2}, {2000, 2500, 256, 0}};
  for (const BucketCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "len " << c.len << " keys " << c.keys << " block " << c.block);
    std::mt19937_64 rng(c.len + c.keys * 7);
    std::vector<uint64_t> key_of(c.len);
    std::vector<uint64_t> count(c.keys, 0);
    for (uint64_t& k : key_of) {
      // The test for 0 comes first because rng() % 0 is undefined. With unkeyed_in = 3 about a
      // third of the indices get no key.
      k = c.unkeyed_in && rng() % c.unkeyed_in == 0 ? kNoKey : rng() % c.keys;
      if (k != kNoKey) ++count[k];
    }
    // There is one more start than there are keys, so bucket r spans starts[r] up to but not
    // including starts[r + 1], the last bucket included.
    DeviceBuffer keys_d(key_of), scratch(scratch_bytes(2 * c.keys + 1)), starts_d((c.keys + 1) * 8);
    // Filled with kNoKey beforehand, so an index that the kernel passes over reads back as
    // unplaced rather than as slot 0.
    DeviceBuffer slots_d(std::vector<uint64_t>(c.len, kNoKey));
    launch("test_solver_block_bucket", 1, c.block, c.len, c.keys, keys_d.ptr, scratch.ptr, starts_d.ptr, slots_d.ptr);
    const std::vector<uint64_t> starts = starts_d.read<uint64_t>(c.keys + 1), slots = slots_d.read<uint64_t>(c.len);
    std::vector<uint64_t> want_starts(c.keys + 1, 0);
    // Counts 2, 0, 3 give starts 0, 2, 2, 5. An empty bucket has two equal starts, and the last
    // start is the number of keyed indices.
    for (uint64_t r = 0; r < c.keys; ++r) want_starts[r + 1] = want_starts[r] + count[r];
    EXPECT_EQ(want_starts, starts);
    std::vector<bool> taken(want_starts[c.keys], false);
    for (uint64_t i = 0; i < c.len; ++i) {
      if (key_of[i] == kNoKey) {
        EXPECT_EQ(kNoKey, slots[i]) << "unkeyed " << i << " was placed";
        continue;
      }
      // Both bounds are fatal checks because slots[i] indexes taken just below. The order inside a
      // bucket is left open: any slot of the right bucket passes if no other index has it.
      ASSERT_GE(slots[i], want_starts[key_of[i]]) << i;
      ASSERT_LT(slots[i], want_starts[key_of[i] + 1]) << i;
      EXPECT_FALSE(taken[slots[i]]) << "slot " << slots[i] << " given twice";
      taken[slots[i]] = true;
    }
  }
}

// Pops come by larger value, then smaller node, and a node's new value replaces its old one: the
// host keeps each node's value and pops the best.
TEST_F(Collectives, NodeHeapPopsByValueThenNodeWithOneKeyANode) {
  // placed must not exceed nodes, since the first placed operations take their nodes from a
  // permutation of that length.
  struct HeapCase {
    uint32_t nodes, ops, placed;
    uint32_t pop_in;  // one op in this many pops
  };
  const HeapCase cases[] = {{1, 4, 0, 2}, {8, 40, 0, 3}, {50, 600, 0, 4}, {300, 3000, 200, 3}, {2000, 6000, 1500, 5}};
  for (const HeapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "nodes " << c.nodes << " ops " << c.ops << " placed " << c.placed);
    std::mt19937_64 rng(c.nodes * 13 + c.ops);
    std::vector<long long> values(c.ops);
    std::vector<uint32_t> nodes_of(c.ops);
    std::vector<uint32_t> order(c.nodes);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i = 0; i < c.ops; ++i) {
      // Few distinct values, some negative, so ties by node are common.
      values[i] = static_cast<long long>(rng() % 21) - 10;
      // The first placed operations insert distinct nodes in shuffled order. After them ~0u stands
      // for a pop, and inserts draw nodes with repeats, so many of them change the value of a node
      // already held.
      nodes_of[i] = i < c.placed ? order[i] : rng() % c.pop_in == 0 ? ~0u : static_cast<uint32_t>(rng() % c.nodes);
    }
    DeviceBuffer values_d(values), nodes_d(nodes_of), scratch(scratch_bytes(2 * c.nodes)), popped_d(c.ops * 4),
        sizes_d(c.ops * 4);
    launch("test_solver_node_heap", 1, 1, c.ops, c.placed, c.nodes, values_d.ptr, nodes_d.ptr, scratch.ptr,
           popped_d.ptr, sizes_d.ptr);
    const std::vector<uint32_t> popped = popped_d.read<uint32_t>(c.ops), sizes = sizes_d.read<uint32_t>(c.ops);
    // The map iterates in ascending node order, and the search for the best below relies on that
    // to settle ties.
    std::map<uint32_t, long long> held;  // node -> value
    for (uint32_t i = 0; i < c.ops; ++i) {
      if (nodes_of[i] != ~0u) {
        held[nodes_of[i]] = values[i];
      } else if (!held.empty()) {
        // Only a strictly larger value replaces the candidate, so the smallest node wins a tie:
        // with 2 -> 5, 7 -> 5 and 9 -> 3 held, node 2 is popped.
        auto best = held.begin();
        for (auto it = held.begin(); it != held.end(); ++it)
          if (it->second > best->second) best = it;
        ASSERT_EQ(best->first, popped[i]) << "op " << i;
        held.erase(best);
      } else {
        ASSERT_EQ(~0u, popped[i]) << "op " << i << " popped from an empty heap";
      }
      // Checked after inserts as well as pops: a new value for a held node must leave the size as
      // it was, and so must a pop from an empty heap.
      ASSERT_EQ(held.size(), sizes[i]) << "op " << i;
    }
  }
}

TEST_F(Collectives, SortRowsOrdersEachRowByColumnAndKeepsItsPairs) {
  // Row lengths across the short-row and the long-row sort, one across a window of flat words.
  const std::vector<uint64_t> lengths = {0, 1, 2, 17, 31, 32, 33, 64, 500, 2100, 3};
  std::vector<uint64_t> bounds{0};
  // Lengths 0, 1, 2, 17 give bounds 0, 0, 1, 3, 20. The row of 2100 covers words 680 to 2779 and
  // so crosses word 2048, where the second scratch row begins.
  for (uint64_t l : lengths) bounds.push_back(bounds.back() + l);
  const uint64_t words = bounds.back();
  // Columns below 2^40 need more than 32 bits and seldom repeat. With only 5 distinct columns,
  // every row longer than 5 must contain equal ones.
  for (uint64_t distinct : {uint64_t{1} << 40, uint64_t{5}}) {
    SCOPED_TRACE(testing::Message() << "columns below " << distinct);
    std::mt19937_64 rng(distinct);
    std::vector<uint64_t> cols(words), wts(words);
    for (uint64_t i = 0; i < words; ++i) cols[i] = rng() % distinct, wts[i] = rng() % 1000;
    DeviceBuffer bounds_d(bounds), cols_d(cols), wts_d(wts), scratch(scratch_bytes(2 * words));
    launch("test_solver_sort_rows", 1, 4, static_cast<uint32_t>(lengths.size()), bounds_d.ptr, words, cols_d.ptr,
           wts_d.ptr, scratch.ptr);
    const std::vector<uint64_t> got_cols = cols_d.read<uint64_t>(words), got_wts = wts_d.read<uint64_t>(words);
    for (size_t r = 0; r + 1 < bounds.size(); ++r) {
      std::vector<std::pair<uint64_t, uint64_t>> want, got;
      for (uint64_t i = bounds[r]; i < bounds[r + 1]; ++i) {
        want.emplace_back(cols[i], wts[i]);
        got.emplace_back(got_cols[i], got_wts[i]);
      }
      // Compares columns only, so pairs with equal columns may come out in either order. Sorting
      // both sides as whole pairs afterwards then shows that no weight was lost or moved to
      // another column.
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.first < b.first; }))
          << "row " << r;
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(want, got) << "row " << r;
    }
  }
}

}  // namespace
}  // namespace solver_kernels
