// The score of the current partition, a share a thread, and the last block's choice from the sums:
// keep the best partition seen, undo a round that scores clearly above it.
#pragma once

#include "common.cuh"
#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/rounds.h"
#include "kav/kernels/solver/scratch.cuh"
#include "launch.cuh"

namespace hyper_improved {

// This thread's share of the connectivity metric of `partition`: hyperedges tid, tid + threads, ...,
// with the thread's scratch as a stamp table per part. Stamps name the launch too: a thread without a
// node never clears its table.
__device__ inline u64 score_share(uint32_t tid, uint32_t threads, uint32_t iteration, uint32_t k,
                                  uint32_t num_hyperedges, const uint32_t* hyperedge_offsets,
                                  const uint32_t* hyperedge_nodes, const int* partition, u64* mine) {
  u64 local = 0;
  for (uint32_t e = tid; e < num_hyperedges; e += threads) {
    const u64 stamp = (1ull << 63) | (static_cast<u64>(iteration) << 32) | e;
    uint32_t parts = 0;
    for (uint32_t j = hyperedge_offsets[e]; j < hyperedge_offsets[e + 1]; ++j) {
      const int p = partition[hyperedge_nodes[j]];
      if (p < 0 || static_cast<uint32_t>(p) >= k || mine[p] == stamp) continue;
      mine[p] = stamp;
      ++parts;
    }
    if (parts > 1) local += parts - 1;
  }
  return local;
}

// Every block, first: its totals start at zero.
__device__ inline void Launch::clear_block_totals() const {
  if (threadIdx.x == 0) {
    sh.block_metric = 0;
    sh.block_proposals = 0;
    sh.block_fallbacks = 0;
    for (uint32_t b = 0; b < kHistogramBuckets; ++b) sh.block_histogram[b] = 0;
  }
  __syncthreads();
}

// Every block of every round: scores its share of the partition (when `score`), publishes its
// totals and learns, in last_block, whether it is the last to finish. `proposals` is a block
// counter, read only after the barrier, when every thread has added to it.
__device__ inline void Launch::publish_totals(bool score, const uint32_t& proposals) const {
  if (score) {
    const u64 local =
        score_share(tid, threads, iteration, k, num_hyperedges, hyperedge_offsets, hyperedge_nodes, partition, mine);
    if (local) atomicAdd(&sh.block_metric, local);
  }
  __threadfence();
  __syncthreads();
  if (threadIdx.x == 0) {
    atomicAdd(&state[kMetric], sh.block_metric);
    atomicAdd(&state[kProposals], static_cast<u64>(proposals));
    if (sh.block_fallbacks) atomicAdd(&state[kFallbacks], static_cast<u64>(sh.block_fallbacks));
    for (uint32_t b = 0; b < kHistogramBuckets; ++b)
      if (sh.block_histogram[b]) atomicAdd(&rows.histogram()[b], static_cast<u64>(sh.block_histogram[b]));
    __threadfence();
    sh.last_block = atomicAdd(&state[kTicket], 1ull) == gridDim.x - 1u;
  }
  __syncthreads();
}

// Start rounds: the clustered assignment is scored once (round 0), as the partition the result
// must not fall behind. True for thread 0 of the last block.
__device__ inline bool Launch::start_totals(const uint32_t& moves) const {
  publish_totals(iteration == 0, moves);
  if (!sh.last_block || threadIdx.x != 0) return false;
  // Round 0's score is the best partition so far, kept in the current snapshot slot.
  if (iteration == 0) {
    state[kBestMetric] = load_volatile(&state[kMetric]);
    state[kHaveBest] = 1;
    state[kBestSlot] = stage;
    state[kStage] = stage ^ 1u;
  }
  return true;
}

// The last block's end of a start round: the host gets the proposal count, the totals restart.
__device__ inline void Launch::start_close() const {
  move_count[0] = static_cast<int>(load_volatile(&state[kProposals]));
  state[kMetric] = 0;
  state[kProposals] = 0;
  __threadfence();
  state[kTicket] = 0;
}

// The last block keeps the best partition seen and chooses what the host gets (an Action): a round
// clearly above the best is undone, after which only the highest-gain moves are admitted for a while.
__device__ inline int Launch::decide() const {
  if (threadIdx.x == 0) {
    // Nodes above max_part_size count against the score, so a round that evens out an overfull
    // start is kept even when it costs a little.
    u64 excess = 0;
    for (uint32_t p = 0; p < k && table_fits; ++p)
      if (part_sizes[p] > static_cast<int>(max_part_size)) excess += static_cast<u64>(part_sizes[p]) - max_part_size;
    const u64 metric = load_volatile(&state[kMetric]) + excess * kOverloadPenalty;
    const u64 proposals = load_volatile(&state[kProposals]);
    const u64 fallbacks = load_volatile(&state[kFallbacks]);
    u64 level = state[kLevel];
    const u64 best = state[kBestMetric];
    const bool improved = !table_fits ? false : (state[kHaveBest] == 0 || metric < best);
    const u64 stall = improved ? 0 : state[kStall] + 1;
    const bool finish = !table_fits || iteration >= kLastIteration || stall >= kMaxStall;
    // Undone: a round clearly above the best, or any above it when refinement ends here.
    const bool worse = table_fits && !improved && (metric > best + (best >> kWanderShift) || (finish && metric > best));
    if (improved) {
      state[kBestMetric] = metric;
      state[kHaveBest] = 1;
      state[kBestSlot] = stage;
      state[kStage] = stage ^ 1u;
      if (level > 0) --level;
    } else if (worse && level < kMaxLevel) {
      ++level;
    }
    int chosen;
    if (worse)
      chosen = kActRestore;
    else if (finish)
      chosen = kActStop;
    else if (proposals > 0)
      chosen = level > 0 ? kActFilter : kActKeep;
    else if (fallbacks > 0)
      chosen = kActFallback;
    else
      chosen = kActStop;
    int cut = 1;
    if (chosen == kActFilter) {
      // The least gain among the top 1/2^level proposals (at least the top bucket).
      u64 wanted = proposals >> level, seen = 0;
      if (wanted == 0) wanted = 1;
      for (int b = kHistogramBuckets - 1; b >= 1; --b) {
        seen += load_volatile(&rows.histogram()[b]);
        cut = b;
        if (seen >= wanted) break;
      }
    }
    state[kLevel] = level;
    state[kStall] = stall;
    sh.action = chosen;
    sh.threshold = cut;
    sh.final_count = chosen == kActKeep ? static_cast<uint32_t>(proposals) : 0u;
  }
  __syncthreads();
  return sh.action;
}

// The last block applies the action to the round's moves: filters them by gain, replaces them by
// the fallback moves, or restores the best partition.
__device__ inline void Launch::apply_action(int chosen) const {
  const uint32_t best_slot = static_cast<uint32_t>(load_volatile(&state[kBestSlot]));
  if (chosen == kActFilter || chosen == kActFallback || chosen == kActRestore) {
    uint32_t mine_count = 0;
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      u64* const slot = rows.row(v);
      if (chosen == kActFilter) {
        const int gain = load_volatile(&move_priorities[v]);
        if (load_volatile(&move_flags[v]) > 0) {
          // Losses pass only out of an overfull part (balancing moves).
          if (gain < sh.threshold && !(gain < 0 && part_sizes[partition[v]] > static_cast<int>(max_part_size)))
            move_flags[v] = 0;
          else
            ++mine_count;
        }
      } else if (chosen == kActFallback) {
        const u64 f = load_volatile(&slot[kFallback]);
        move_flags[v] = f >> 63 ? 1 : 0;
        if (f >> 63) {
          move_parts[v] = static_cast<int>(f & 0xffffffffu);
          move_priorities[v] = static_cast<int>((f >> 32) & 0x7fffffffu);
          ++mine_count;
        }
      } else {
        const int best = static_cast<int>(load_volatile(&slot[kSlot0 - best_slot]) & 0xffffffffu);
        const bool differs = partition[v] != best;
        move_flags[v] = differs ? 1 : 0;
        if (differs) {
          move_parts[v] = best | kForced;
          move_priorities[v] = 0;
          ++mine_count;
        }
      }
    }
    if (mine_count) atomicAdd(&sh.final_count, mine_count);
  }
  __syncthreads();
}

// The last block's end of a refinement round: the host gets the move count, the totals restart.
__device__ inline void Launch::close_round(int chosen) const {
  if (threadIdx.x == 0) {
    move_count[0] = chosen == kActStop ? 0 : static_cast<int>(sh.group_moves > 0 ? sh.group_count : sh.final_count);
    state[kMetric] = 0;
    state[kProposals] = 0;
    state[kFallbacks] = 0;
    for (uint32_t b = 0; b < kHistogramBuckets; ++b) rows.histogram()[b] = 0;
    __threadfence();
    state[kTicket] = 0;
  }
}

}  // namespace hyper_improved
