// One launch of compute_refinement_moves as its phases see it: the kernel's arguments, the thread's
// place in the launch and the block's shared words. The phases are Launch's member functions, each
// defined in the file of its phase; the kernel calls them in order.
#pragma once

#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "start.cuh"

namespace hyper_improved {

// The words a block's threads share in one launch.
struct BlockShared {
  u64 block_metric;                             // the block's share of the score
  uint32_t block_proposals, block_fallbacks;    // its nodes that propose, and those with a fallback
  uint32_t block_histogram[kHistogramBuckets];  // its proposals by gain
  int last_block;                               // whether it finished last: then it decides
  int action, threshold;                        // the last block's Action and its filter's least gain
  uint32_t final_count;                         // the moves the host gets
  uint32_t block_moves;                         // a start round's restoring moves
  uint32_t group_moves, group_count;            // the groups that move and their nodes
};

// What the last block does with a refinement round's moves.
enum Action { kActKeep, kActFilter, kActFallback, kActRestore, kActStop };

// The start's rounds for this instance (see start.cuh), the same in every thread.
struct StartPlan {
  bool coarse_start, small, node_graph;
  // The flat words; the hash table of cluster pairs, (key + 1, weight) pairs, takes the first 2 x
  // slots of them.
  Flat flat;
  // Clusters start from one centre in 2^shift nodes.
  uint32_t shift;
  // The start's last label round, the graph round and the handover.
  uint32_t label_rounds, graph_round, handover_round;
};

// Which refinement rounds move groups (the third on), and whether this one does.
struct GroupPlan {
  uint32_t first_refine;
  bool grouping, group_round;
  __device__ bool is_group_round(uint32_t r) const { return grouping && r > first_refine + 1; }
};

struct Launch {
  uint32_t num_nodes, k, max_part_size, num_hyperedges;
  const uint32_t* node_hyperedges;
  const uint32_t* node_offsets;
  const uint32_t* hyperedge_nodes;
  const uint32_t* hyperedge_offsets;
  const int* partition;
  const int* part_sizes;
  int* move_nodes;
  int* move_parts;
  int* move_flags;
  int* move_priorities;
  int* move_count;
  uint32_t iteration;
  // move_scratch_a's rows.
  Rows rows;
  BlockShared& sh;
  uint32_t tid, threads;
  // Whether a thread's part table holds every part.
  bool table_fits;
  // This thread's row of the scratch, and the launch-wide state in row 0.
  u64* mine;
  u64* state;
  // The partition snapshot slot this round writes (kSlot0 - stage).
  uint32_t stage;

  // The last block looks at every proposal again (its word sits above the part table).
  __device__ bool has_second_look() const { return k <= kStartMaxParts; }

  // scoring.cuh
  __device__ void clear_block_totals() const;
  __device__ void publish_totals(bool score, const uint32_t& proposals) const;
  __device__ bool start_totals(const uint32_t& moves) const;
  __device__ void start_close() const;
  __device__ int decide() const;
  __device__ void apply_action(int chosen) const;
  __device__ void close_round(int chosen) const;
  // start_rounds.cuh
  __device__ StartPlan start_plan() const;
  __device__ u64* label_word(uint32_t u, uint32_t round) const;
  __device__ uint32_t cluster_of(const StartPlan& p, uint32_t u) const;
  __device__ void start_record(uint32_t v, int a, bool stepping, int flag, int target, uint32_t& moves) const;
  __device__ void count_pairs() const;
  __device__ void label_round(const StartPlan& p, uint32_t v) const;
  __device__ void add_cluster_ties(const StartPlan& p, uint32_t v, u64 slots) const;
  __device__ void handover_move(const StartPlan& p, uint32_t v, int a, int& flag, int& target) const;
  __device__ void partition_graph(const StartPlan& p, u64 slots, u64 flat_words, bool lead) const;
  __device__ void start_round(const StartPlan& p) const;
  // gains.cuh
  __device__ void propose(uint32_t v, int a, int& flag, int& target, int& priority, u64& fallback) const;
  // groups.cuh
  __device__ uint32_t group_of(uint32_t u, int pu) const;
  __device__ GroupPlan group_plan(const StartPlan& p) const;
  __device__ void add_group_gains(uint32_t v, int a) const;
  __device__ void label_next(const GroupPlan& gp, uint32_t v, int a) const;
  __device__ void node_round(const GroupPlan& gp) const;
  __device__ void choose_group_moves(int chosen) const;
  __device__ void hand_over_group_moves() const;
  __device__ void move_groups(const GroupPlan& gp, int chosen) const;
  // second_look.cuh
  __device__ void second_look() const;
};

}  // namespace hyper_improved
