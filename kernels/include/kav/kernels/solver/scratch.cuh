// The layout of compute_refinement_moves' scratch (move_scratch_a): one row of kScratchWords words
// per thread of the launch. A row is named by a thread, a node (thread v holds node v), a cluster's
// centre or a group's centre; the words of a row, from the bottom:
//
//   [0, k)                            part table: a node's per-part counts (gains, score stamps)
//   kWordClusterSize .. kWordDropped  per-node words of the start and of the second look
//   [kDenseBase, + kDenseWindow)      a dense window (see dense_word and Flat)
//   [kGroupTable, + k + kGroupWords)  a group's summed gains, in its centre's row
//   [kHistogram, + kHistogramBuckets) row 0 only: the round's gain histogram
//   [kState, + kStateWords)           row 0 only: launch-wide state (State)
//   kFallback                         the node's fallback move
//   kSlot0 - 1, kSlot0                the node's part in the two partition snapshots
//
// Values other nodes read are packed densely, four words a node, in the windows of consecutive
// rows; the rows past those the nodes' words need give the start's flat array of words (Flat).
#pragma once

#include "kav/kernels/portable.cuh"

namespace hyper_improved {

typedef unsigned long long u64;

// Words of move_scratch_a per thread of compute_refinement_moves (the host sizes the buffer so).
constexpr uint32_t kScratchWords = 3000;
// Per-thread words from the top of a thread's scratch: two partition snapshots and the fallback move.
constexpr uint32_t kSlot0 = kScratchWords - 1;
constexpr uint32_t kFallback = kScratchWords - 3;
// Launch-wide state lives in the top of thread 0's scratch, below its own per-node words.
constexpr uint32_t kState = kScratchWords - 32;
constexpr uint32_t kHistogram = kScratchWords - 112;
constexpr uint32_t kHistogramBuckets = 64;
// The per-part table occupies the bottom of each thread's scratch.
constexpr uint32_t kMaxParts = kHistogram;
enum State : uint32_t {
  kTicket,
  kMetric,
  kProposals,
  kFallbacks,
  kBestMetric,
  kHaveBest,
  kBestSlot,
  kStage,
  kLevel,
  kStall,
  kCoarseFull,
  kCoarseEntries,
  kCoarsePairs,
  kStateWords
};
static_assert(kState + kStateWords <= kFallback, "state overlaps the per-node words");
static_assert(kHistogram + kHistogramBuckets <= kState, "the histogram overlaps the state");

// The start, the groups and the second look keep per-node words just above the part table and
// per-part arrays in one thread's registers: up to this many parts.
constexpr uint32_t kStartMaxParts = 96;

// Per-node words: the cluster's size (at its centre), its dense number + 1 and its part + 1.
constexpr uint32_t kWordClusterSize = 110, kWordClusterId = 111, kWordClusterPart = 112;
// Cluster sizes as label rounds count them: written in round r mod 3, read the round after.
constexpr uint32_t kWordClusterCount = 113;
// Set when the last block's second look drops the node's proposal.
constexpr uint32_t kWordDropped = 116;

// The dense words: four a node (the group labels and the start's cluster labels, each in rounds
// mod 2), in windows of 2048 words of consecutive threads' scratch.
constexpr uint32_t kDenseBase = 400, kDenseShift = 11, kDenseNodeShift = 2;
constexpr uint32_t kDenseWindow = 1u << kDenseShift;
constexpr uint32_t kDenseLabel = 0;
constexpr uint32_t kDenseCluster = 2;
static_assert(kDenseCluster + 1 < (1u << kDenseNodeShift), "dense node words overflow");
static_assert(kDenseLabel + 2 <= kDenseCluster, "group labels overlap the cluster labels");
static_assert(kStartMaxParts <= kWordClusterSize && kWordDropped < kDenseBase,
              "per-node words overlap the part table or the dense window");

// A group's table: its per-part counts, then these words.
constexpr uint32_t kGroupTable = kDenseBase + kDenseWindow;
enum GroupWord : uint32_t { kGroupCounted, kGroupBenefit, kGroupSize, kGroupMove, kGroupWords };
static_assert(kGroupTable + kStartMaxParts + kGroupWords <= kHistogram, "group table overlaps the histogram");

__device__ __forceinline__ u64* dense_word(u64* scratch, uint32_t node, uint32_t word) {
  const u64 i = (static_cast<u64>(node) << kDenseNodeShift) + word;
  return scratch + (i >> kDenseShift) * kScratchWords + kDenseBase + (i & (kDenseWindow - 1));
}

// The cluster graph and the bisection's arrays live in the dense windows of the threads past those
// that hold nodes' dense words: a flat array of words.
struct Flat {
  u64* scratch;
  u64 first;
  __device__ u64& operator[](u64 i) const {
    return scratch[(first + (i >> kDenseShift)) * kScratchWords + kDenseBase + (i & (kDenseWindow - 1))];
  }
};

// Typed views of the scratch: a row by its thread, node or centre, row 0's launch-wide words, a
// node's dense words and the flat words from a row on.
struct Rows {
  u64* words;
  __device__ u64* row(u64 r) const { return words + r * kScratchWords; }
  __device__ u64* state() const { return words + kState; }
  __device__ u64* histogram() const { return words + kHistogram; }
  __device__ u64* group_table(u64 centre) const { return row(centre) + kGroupTable; }
  __device__ u64* dense(uint32_t node, uint32_t word) const { return dense_word(words, node, word); }
  __device__ Flat flat(u64 first) const { return Flat{words, first}; }
};

}  // namespace hyper_improved
