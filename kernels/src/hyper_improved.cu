// Kernels of the hyper_improved partitioner (connectivity metric: per hyperedge, distinct parts - 1).
//
// Phases, as the host runs them:
//   hyperedge_clustering      each small hyperedge names a centre: its pin of least hash.
//   compute_node_preferences  each node joins the least-hash centre among its small hyperedges, so a
//                             cluster is a node and part of its neighbourhood; records are ordered by
//                             a hash of the cluster, which keeps each cluster contiguous on the host.
//   execute_node_assignments  one thread fills the parts in that order, each to an even share, and
//                             lets a cluster that straddles a share finish in its part when room allows.
//   compute_refinement_moves  first (1024 nodes or more, up to 96 parts) 3, 9 or 17 rounds build a
//                             multilevel start (see kCoarseGrowRounds): the graph of the nodes
//                             (parts of up to 1024 nodes, where it fits) or of clusters of up to
//                             32 nodes, coarsened level by level, the coarsest's recursive
//                             bisection, then parallel k-way refinement level by level, in the last
//                             block.
//                             The start is handed to the host as restoring moves; meanwhile one node
//                             steps along so the host's loop goes on. Then, per node, the exact gain
//                             of moving to every part its hyperedges touch; half the nodes, a
//                             different half each round, propose their best move (zero-gain moves
//                             only toward a smaller part, a small loss only where no move is free,
//                             balancing moves from overfull parts about twice their surplus). The
//                             last block looks at each proposal again with the moves ahead of it in
//                             the host's order made, and drops those that then lose. The same launch
//                             scores the current partition, nodes above max_part_size counting
//                             against it; its last block keeps the best partition seen and undoes a
//                             round that scores clearly above it (then admits only the highest-gain
//                             moves for a while), and the last round returns to the best, so
//                             refinement never ends worse than it started. From the third refinement
//                             round on, nodes also form groups (a centre and the neighbours tied to
//                             it most strongly, labelled the round before); the last block moves
//                             whole groups by their exact summed gain, and nodes of groups that stay
//                             keep their own moves.
//   execute_refinement_moves  one thread applies the moves in gain order while parts have room.
//   balance_final             one thread repairs whatever is infeasible: unassigned or overfull
//                             nodes go to parts with room, empty parts take a node from larger ones.
//
// Determinism: atomics only add integers or hand out the last-block ticket; every choice breaks ties
// by index, and the last block's decision depends only on the sums.
#include "hyper_improved/common.cuh"
#include "hyper_improved/initial.cuh"
#include "hyper_improved/multilevel.cuh"
#include "hyper_improved/one_thread.cuh"
#include "hyper_improved/scoring.cuh"
#include "hyper_improved/start.cuh"
#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"

using namespace hyper_improved;

// The host launches blocks of at most kBlockWorkers threads. Two blocks a multiprocessor hold the
// registers where the refinement rounds need them; the start's code alone would take about 176 a
// thread, and spills a little instead (it runs in one block of one round).
extern "C" __global__ void __launch_bounds__(kBlockWorkers, 2)
    compute_refinement_moves(uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size, uint32_t num_hyperedges,
                             const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                             const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets, const int* partition,
                             const int* part_sizes, int* move_nodes, int* move_parts, int* move_flags,
                             int* move_priorities, int* move_count, uint32_t iteration, u64* move_scratch_a,
                             u64* move_scratch_b) {
  (void)move_scratch_b;
  __shared__ u64 block_metric;
  __shared__ uint32_t block_proposals, block_fallbacks;
  __shared__ uint32_t block_histogram[kHistogramBuckets];
  __shared__ int last_block;
  __shared__ int action;
  __shared__ int threshold;
  __shared__ uint32_t final_count;
  __shared__ u64 block_partial[kBlockWorkers + 1];
  __shared__ StartShared start_shared;

  const uint32_t tid = blockIdx.x * blockDim.x + threadIdx.x;
  const uint32_t threads = gridDim.x * blockDim.x;
  const uint32_t k = num_parts;
  const bool table_fits = k >= 1 && k <= kMaxParts;
  u64* const mine = move_scratch_a + static_cast<u64>(tid) * kScratchWords;
  u64* const state = move_scratch_a + kState;
  const uint32_t stage = static_cast<uint32_t>(state[kStage]);

  if (threadIdx.x == 0) {
    block_metric = 0;
    block_proposals = 0;
    block_fallbacks = 0;
    for (uint32_t b = 0; b < kHistogramBuckets; ++b) block_histogram[b] = 0;
  }
  __syncthreads();

  // Until the start is handed over (`stepping`), node 0 steps to the next part each round, so the
  // host keeps the loop going.
  auto start_record = [&](uint32_t v, int a, bool stepping, int flag, int target, uint32_t& moves) {
    if (v == 0 && stepping) {
      flag = 1;
      target = static_cast<int>((static_cast<uint32_t>(a) + 1u) % k) | kForced;
      atomicAdd(&moves, 1u);
    }
    move_nodes[v] = static_cast<int>(v);
    move_parts[v] = target;
    move_priorities[v] = 0;
    move_flags[v] = flag;
  };
  // Every block of every round: scores its share of the partition (when `score`), publishes its
  // totals and learns, in last_block, whether it is the last to finish. `proposals` is a block
  // counter, read only after the barrier, when every thread has added to it.
  auto publish_totals = [&](bool score, const uint32_t& proposals) {
    if (score) {
      const u64 local =
          score_share(tid, threads, iteration, k, num_hyperedges, hyperedge_offsets, hyperedge_nodes, partition, mine);
      if (local) atomicAdd(&block_metric, local);
    }
    __threadfence();
    __syncthreads();
    if (threadIdx.x == 0) {
      atomicAdd(&state[kMetric], block_metric);
      atomicAdd(&state[kProposals], static_cast<u64>(proposals));
      if (block_fallbacks) atomicAdd(&state[kFallbacks], static_cast<u64>(block_fallbacks));
      for (uint32_t b = 0; b < kHistogramBuckets; ++b)
        if (block_histogram[b]) atomicAdd(&move_scratch_a[kHistogram + b], static_cast<u64>(block_histogram[b]));
      __threadfence();
      last_block = atomicAdd(&state[kTicket], 1ull) == gridDim.x - 1u;
    }
    __syncthreads();
  };
  // Start rounds: the clustered assignment is scored once (round 0), as the partition the result
  // must not fall behind. True for thread 0 of the last block.
  auto start_totals = [&](const uint32_t& moves) -> bool {
    publish_totals(iteration == 0, moves);
    if (!last_block || threadIdx.x != 0) return false;
    // Round 0's score is the best partition so far, kept in the current snapshot slot.
    if (iteration == 0) {
      state[kBestMetric] = load_volatile(&state[kMetric]);
      state[kHaveBest] = 1;
      state[kBestSlot] = stage;
      state[kStage] = stage ^ 1u;
    }
    return true;
  };
  // The last block's end of a start round: the host gets the proposal count, the totals restart.
  auto start_close = [&]() {
    move_count[0] = static_cast<int>(load_volatile(&state[kProposals]));
    state[kMetric] = 0;
    state[kProposals] = 0;
    __threadfence();
    state[kTicket] = 0;
  };

  // ---- multilevel start -------------------------------------------------------------------------
  const bool coarse_start = table_fits && k >= 2 && k <= kStartMaxParts && num_nodes >= kStartMinNodes;
  // The flat words; the hash table of cluster pairs, (key + 1, weight) pairs, takes the first 2 x slots
  // of them.
  const Flat flat{move_scratch_a, (static_cast<u64>(num_nodes) << kDenseNodeShift >> kDenseShift) + 1};
  auto table_slots = [](u64 words) {
    u64 n = 1;
    while (n * 16 <= words) n *= 2;
    return n;
  };
  // Small instances take the graph of the nodes where it surely fits the table at half load, with
  // the table sized for one thread a node, the fewest any launch has: the choice must not depend on
  // the block size. Round 0 counts the pairs its hyperedges make, and runs alike either way: its
  // labels name only centres, themselves, so they leave every node its own cluster, and they start
  // the clusters' growth if the count rules the nodes' graph out.
  const bool small = static_cast<u64>(num_nodes) <= static_cast<u64>(kNodeGraphPerPart) * k;
  const u64 fewest_slots = table_slots(num_nodes > flat.first ? (num_nodes - flat.first) << kDenseShift : 0);
  const bool node_graph = small && (iteration == 0 || state[kCoarsePairs] <= fewest_slots / 2);
  uint32_t shift = 0;
  while (shift < kCoarseMaxShift &&
         (static_cast<u64>(num_nodes) >> shift) > static_cast<u64>(kCoarseCentresPerPart) * k)
    ++shift;
  if ((static_cast<u64>(num_nodes) >> shift) > static_cast<u64>(kCoarseCentresPerPart) * k) shift = kCoarseFineShift;
  // The start's last label round, the graph round and the handover.
  const uint32_t label_rounds =
      node_graph ? 0 : kCoarseGrowRounds + (shift >= kCoarsePropagateShift ? kCoarsePropagateRounds : 0);
  const uint32_t graph_round = label_rounds + 1, handover_round = graph_round + 1;
  if (coarse_start && iteration <= handover_round) {
    __shared__ uint32_t block_moves;
    if (threadIdx.x == 0) block_moves = 0;
    __syncthreads();
    // Labels are centre + 1, 0 for none yet; the last grown ones say the cluster.
    auto label_word = [&](uint32_t u, uint32_t round) {
      return dense_word(move_scratch_a, u, kDenseCluster + (round & 1u));
    };
    auto cluster_of = [&](uint32_t u) -> uint32_t {
      const u64 l = *label_word(u, label_rounds);
      return l != 0 && l <= num_nodes ? static_cast<uint32_t>(l - 1) : u;
    };
    const u64 flat_words = threads > flat.first ? (threads - flat.first) << kDenseShift : 0;
    const u64 slots = table_slots(flat_words);
    if (iteration == 0 && small) {
      // Ordered pairs of pins in the hyperedges the graph takes: at least its entries.
      u64 pairs = 0;
      for (uint32_t e = tid; e < num_hyperedges; e += threads) {
        const u64 size = hyperedge_offsets[e + 1] - hyperedge_offsets[e];
        if (size >= 2 && size <= kCoarseEdgeLimit) pairs += size * (size - 1);
      }
      if (pairs) atomicAdd(&state[kCoarsePairs], pairs);
    }
    if (tid < num_nodes) {
      const uint32_t v = tid;
      const int a = partition[v];
      if (iteration == 0) mine[kSlot0 - stage] = static_cast<uint32_t>(a);
      int flag = 0, target = a;
      if (iteration <= label_rounds) {
        const bool centre = (mix32(v * 0x2c1b3c6du + 0x297a2d39u) & ((1u << shift) - 1u)) == 0;
        const bool propagate = iteration > kCoarseGrowRounds;
        const u64 current = iteration > 0 ? *label_word(v, iteration - 1) : 0;
        u64 label = centre ? v + 1ull : propagate ? current : 0;
        auto counted = [&](u64 l, uint32_t round) -> u64& {
          return move_scratch_a[(l - 1) * kScratchWords + kWordClusterCount + round % 3];
        };
        const u64 cap = max_part_size / 16 > (2u << shift) ? max_part_size / 16 : (2u << shift);
        const bool eligible = (mix32(v * 0x5bd1e995u + iteration * 0x1b873593u) & 1u) != 0;
        if (!centre && iteration > 0 && (!propagate || eligible)) {
          u64 cand[kLabelCandidates];
          double rating[kLabelCandidates];
          const uint32_t found = rate_labels(
              v, node_hyperedges, node_offsets, hyperedge_nodes, hyperedge_offsets, u64{0},
              [&](uint32_t u) { return *label_word(u, iteration - 1); }, cand, rating);
          double best = 0;
          if (propagate)
            for (uint32_t c = 0; c < found; ++c)
              if (cand[c] == current) best = rating[c];
          for (uint32_t c = 0; c < found; ++c) {
            if (propagate && (cand[c] == current || counted(cand[c], iteration - 1) >= cap)) continue;
            // Propagation moves only for a strictly stronger tie.
            if (rating[c] > best || (rating[c] == best && cand[c] < label && (!propagate || label != current))) {
              best = rating[c];
              label = cand[c];
            }
          }
        }
        *label_word(v, iteration) = label;
        if (iteration >= kCoarseGrowRounds) {
          mine[kWordClusterCount + (iteration + 1) % 3] = 0;
          if (label != 0) atomicAdd(&counted(label, iteration), 1ull);
        }
      } else if (iteration == graph_round) {
        const uint32_t cv = cluster_of(v);
        atomicAdd(move_scratch_a + static_cast<u64>(cv) * kScratchWords + kWordClusterSize, 1ull);
        uint32_t cand[kCoarseLocal];
        u64 weight[kCoarseLocal];
        uint32_t found = 0;
        auto flush = [&]() {
          for (uint32_t c = 0; c < found; ++c) {
            const u64 key = (static_cast<u64>(cv) << 32 | cand[c]) + 1;
            u64 s = mix64(key) & (slots - 1);
            for (u64 probes = 0;; ++probes, s = (s + 1) & (slots - 1)) {
              if (probes == slots) {
                atomicOr(&state[kCoarseFull], 1ull);
                break;
              }
              u64* const slot = &flat[2 * s];
              u64 seen = load_volatile(slot);
              bool claimed = false;
              if (seen == 0) {
                seen = atomicCAS(slot, 0ull, key);
                claimed = seen == 0;
              }
              if (claimed || seen == key) {
                atomicAdd(&flat[2 * s + 1], weight[c]);
                // The used slots are listed, so the graph is gathered without a scan of the table.
                if (claimed) flat[2 * slots + atomicAdd(&state[kCoarseEntries], 1ull)] = s;
                break;
              }
            }
          }
          found = 0;
        };
        for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
          const uint32_t e = node_hyperedges[i];
          const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
          if (hi - lo < 2 || hi - lo > kCoarseEdgeLimit) continue;
          const u64 w = kCoarseWeightScale / (hi - lo - 1);
          for (uint32_t j = lo; j < hi; ++j) {
            const uint32_t u = hyperedge_nodes[j];
            if (u == v) continue;
            const uint32_t cu = cluster_of(u);
            if (cu == cv) continue;
            uint32_t c = 0;
            while (c < found && cand[c] != cu) ++c;
            if (c == found) {
              if (found == kCoarseLocal) {
                flush();
                c = 0;
              }
              cand[found] = cu;
              weight[found++] = 0;
            }
            weight[c] += w;
          }
        }
        flush();
      } else if (iteration == handover_round && state[kCoarseFull] == 0) {
        const u64 p = move_scratch_a[static_cast<u64>(cluster_of(v)) * kScratchWords + kWordClusterPart];
        if (p != 0 && static_cast<int>(p - 1) != a) {
          flag = 1;
          target = static_cast<int>(p - 1) | kForced;
          atomicAdd(&block_moves, 1u);
        }
      }
      // The handover places every node anew; without one, the best partition seen is restored when
      // refinement starts.
      start_record(v, a, iteration < handover_round || state[kCoarseFull] != 0, flag, target, block_moves);
    }
    const bool lead = start_totals(block_moves);
    if (!last_block) return;
    if (iteration == graph_round && load_volatile(&state[kCoarseFull]) == 0) {
      // The whole last block numbers the clusters, gathers the listed table slots into rows sorted
      // by column and partitions the graph.
      const Block b{threadIdx.x, blockDim.x < kBlockWorkers ? blockDim.x : kBlockWorkers, block_partial};
      u64 lo, hi;
      auto id_of = [&](u64 rep) { return move_scratch_a[rep * kScratchWords + kWordClusterId] - 1; };
      // A cluster is represented by its centre (or a node left on its own).
      auto represents = [&](u64 v) { return cluster_of(static_cast<uint32_t>(v)) == v; };
      const u64 n = block_scan(
          b, num_nodes, [&](u64 v) -> u64 { return represents(v); },
          [&](u64 v, u64 upto) {
            if (represents(v)) move_scratch_a[v * kScratchWords + kWordClusterId] = upto;
          });
      const u64 list = 2 * slots, entries = load_volatile(&state[kCoarseEntries]);
      CoarseGraph g = {};
      g.f = flat;
      g.n = n;
      g.off = list + slots;
      g.col = g.off + n + 1;
      g.wt = g.col + entries;
      g.cw = g.wt + entries;
      g.part = g.cw + n;
      g.perm = g.part + n;
      g.tmp = g.perm + n;
      g.stamp = g.tmp + n;
      g.pre = g.stamp + n;
      g.stride = n;
      g.side = g.pre + n + 1;
      g.gain = g.side + kCoarseTries * n;
      g.lock = g.gain + kCoarseTries * n;
      g.seq = g.lock + kCoarseTries * n;
      g.ext = g.seq + kCoarseTries * n;
      g.trial = g.ext + kCoarseTries * n;
      g.heap = g.trial + kStartMaxParts * kCoarseTries * kTrialWords;
      g.heap_cap = kCoarseTries * n;
      if (n > kKeyNodeMask || g.heap + g.heap_cap > flat_words) {
        if (lead) state[kCoarseFull] = 1;
      } else {
        b.range(num_nodes, lo, hi);
        for (u64 v = lo; v < hi; ++v)
          if (represents(v)) flat[g.cw + id_of(v)] = move_scratch_a[v * kScratchWords + kWordClusterSize];
        // Listed slot i holds the pair (key >> 32, key & 0xffffffff) + 1: its row is the first.
        auto pair_of = [&](u64 i) { return flat[2 * flat[list + i]] - 1; };
        block_bucket(
            b, flat, entries, n, g.off, g.tmp, [&](u64 i) { return id_of(pair_of(i) >> 32); },
            [&](u64 i, u64 at) {
              flat[g.col + at] = id_of(pair_of(i) & 0xffffffffu);
              flat[g.wt + at] = flat[2 * flat[list + i] + 1];
            });
        // The rows' order came from the atomics; sorted, it is the same on every run.
        b.range(n, lo, hi);
        for (u64 c = lo; c < hi; ++c) sort_row(flat, g.col, g.wt, flat[g.off + c], flat[g.off + c + 1]);
        __syncthreads();
        coarse_partition(b, &start_shared, g, k, max_part_size, flat_words, node_graph);
        b.range(num_nodes, lo, hi);
        for (u64 v = lo; v < hi; ++v)
          if (represents(v)) move_scratch_a[v * kScratchWords + kWordClusterPart] = flat[g.part + id_of(v)] + 1;
      }
    }
    if (lead) start_close();
    return;
  }

  // ---- group rounds ------------------------------------------------------------------------------
  const uint32_t first_refine = coarse_start ? handover_round + 1 : 0;
  const bool grouping = table_fits && k >= 2 && k <= kStartMaxParts && iteration >= first_refine;
  auto is_group_round = [&](uint32_t r) { return grouping && r > first_refine + 1; };
  const bool group_round = is_group_round(iteration);
  // A node's group: its label when the label is still in the node's part, else the node itself.
  auto group_of = [&](uint32_t u, int pu) -> uint32_t {
    const uint32_t l = static_cast<uint32_t>(*dense_word(move_scratch_a, u, kDenseLabel + (iteration & 1u)));
    return l != u && l < num_nodes && partition[l] == pu ? l : u;
  };

  // ---- this node's move -------------------------------------------------------------------------
  // The last block looks at every proposal again (its word sits above the part table).
  const bool second_look = k <= kStartMaxParts;
  if (tid < num_nodes) {
    const uint32_t v = tid;
    const int a = partition[v];
    mine[kSlot0 - stage] = static_cast<uint32_t>(a);
    int flag = 0, target = a, priority = 0;
    u64 fallback = 0;
    if (table_fits && a >= 0 && static_cast<uint32_t>(a) < k) {
      for (uint32_t p = 0; p < k; ++p) mine[p] = 0;
      // mine[p]: high word the last hyperedge (ordinal + 1) that counted p, low word how many did.
      int benefit = 0, counted = 0;
      uint32_t ordinal = 0;
      for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
        const uint32_t e = node_hyperedges[i];
        const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
        if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
        ++ordinal;
        ++counted;
        uint32_t others_in_a = 0;
        for (uint32_t j = lo; j < hi; ++j) {
          const uint32_t u = hyperedge_nodes[j];
          if (u == v) continue;
          const int p = partition[u];
          if (p == a) {
            ++others_in_a;
          } else if (p >= 0 && static_cast<uint32_t>(p) < k) {
            const u64 entry = mine[p];
            if ((entry >> 32) != ordinal) mine[p] = (static_cast<u64>(ordinal) << 32) | ((entry & 0xffffffffu) + 1);
          }
        }
        if (others_in_a == 0) ++benefit;
      }
      // gain(b) = hyperedges that lose part a - hyperedges that gain part b.
      const bool overfull = part_sizes[a] > static_cast<int>(max_part_size);
      // Half the nodes, a different half each round, may move: a node's neighbours mostly stay put
      // while it moves, so simultaneous moves rarely undo each other.
      const bool eligible = (mix32(v * 0x9e3779b1u + iteration * 0x85ebca6bu) & 1u) != 0;
      int best_gain = 0, best_part = -1, best_room = 0, top_gain = -0x7fffffff;
      int balance_gain = 0, balance_part = -1;
      for (uint32_t b = 0; b < k; ++b) {
        if (static_cast<int>(b) == a) continue;
        const int touching = static_cast<int>(mine[b] & 0xffffffffu);
        const int gain = benefit - (counted - touching);
        const int room = part_sizes[b] < static_cast<int>(max_part_size);
        if (overfull && room && (balance_part < 0 || gain > balance_gain)) {
          balance_gain = gain;
          balance_part = static_cast<int>(b);
        }
        if (gain > top_gain) top_gain = gain;
        if (gain < 0 && !(second_look && kLossShare * -gain < counted - benefit)) continue;
        // Zero-gain moves that even out part sizes keep refinement from freezing at full parts.
        if (gain == 0 && !(room && part_sizes[b] + 1 < part_sizes[a])) continue;
        if (best_part < 0 || gain > best_gain || (gain == best_gain && room > best_room)) {
          best_gain = gain;
          best_part = static_cast<int>(b);
          best_room = room;
        }
      }
      // A loss only where no move is free.
      if (best_gain < 0 && top_gain >= 0) best_part = -1;
      if (best_part >= 0 && eligible) {
        flag = 1;
        target = best_part;
        priority = best_gain;
        atomicAdd(&block_histogram[best_gain < 0                                     ? 0
                                   : best_gain < static_cast<int>(kHistogramBuckets) ? best_gain
                                                                                     : kHistogramBuckets - 1],
                  1u);
      } else if (balance_part >= 0 &&
                 mix32(v * 0x7feb352du + iteration * 0x846ca68bu) % static_cast<uint32_t>(part_sizes[a]) <
                     2u * (static_cast<uint32_t>(part_sizes[a]) - max_part_size)) {
        // About twice the surplus propose: the host applies them in gain order, and more would empty
        // the part's boundary at a loss.
        flag = 1;
        target = balance_part;
        priority = balance_gain;
      }
      if (best_part >= 0 && best_gain >= 0) {
        fallback = (1ull << 63) | (static_cast<u64>(static_cast<uint32_t>(best_gain)) << 32) |
                   static_cast<uint32_t>(best_part);
        atomicAdd(&block_fallbacks, 1u);
      }
    }
    if (group_round && a >= 0 && static_cast<uint32_t>(a) < k) {
      // Exact gains of the whole group, summed at the group's node: each hyperedge counted once per
      // group, by its member of least index.
      const uint32_t g = group_of(v, a);
      u64* const table = move_scratch_a + static_cast<u64>(g) * kScratchWords + kGroupTable;
      atomicAdd(&table[k + kGroupSize], 1ull);
      for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
        const uint32_t e = node_hyperedges[i];
        const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
        if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
        bool first = true;
        uint32_t outside = 0;
        for (uint32_t j = lo; j < hi && first; ++j) {
          const uint32_t u = hyperedge_nodes[j];
          if (u == v || partition[u] != a) continue;
          if (group_of(u, a) != g)
            ++outside;
          else if (u < v)
            first = false;
        }
        if (!first) continue;
        atomicAdd(&table[k + kGroupCounted], 1ull);
        if (outside == 0) atomicAdd(&table[k + kGroupBenefit], 1ull);
        const u64 stamp = (3ull << 62) | (static_cast<u64>(iteration) << 32) | e;
        for (uint32_t j = lo; j < hi; ++j) {
          const int p = partition[hyperedge_nodes[j]];
          if (p == a || p < 0 || static_cast<uint32_t>(p) >= k || mine[p] == stamp) continue;
          mine[p] = stamp;
          atomicAdd(&table[p], 1ull);
        }
      }
    }
    if (iteration < kLastIteration && is_group_round(iteration + 1) && a >= 0) {
      // Labels for the next round.
      const uint32_t next = iteration + 1;
      // Centres stay for kLabelEpoch rounds; within an epoch a node may also join the centre its
      // neighbour joined, so groups grow a hop a round.
      const uint32_t epoch = (next - first_refine) / kLabelEpoch;
      const bool grow = (next - first_refine) % kLabelEpoch != 0 && group_round;
      // Larger parts take larger groups: fewer centres.
      uint32_t base = 0;
      while (base < 12 && (max_part_size >> (base + 1)) != 0) ++base;
      base = base > kLabelBaseLog + 2 ? base - kLabelBaseLog : 2u;
      const uint32_t shift = base + epoch % 2u;
      const uint32_t salt = epoch * 0x85ebca6bu + 0x27d4eb2fu;
      auto centre = [&](uint32_t u) { return (mix32(u * 0x9e3779b1u + salt) & ((1u << shift) - 1u)) == 0; };
      uint32_t label = v;
      if (!centre(v)) {
        // The centre most strongly tied to v: sum of 1 / (|e| - 1) over shared hyperedges; the first
        // kLabelCandidates centres met are the candidates.
        uint32_t cand[kLabelCandidates];
        double rating[kLabelCandidates];
        // A neighbour in v's part counts for itself if it is a centre, else (while groups grow) for
        // the centre it joined.
        constexpr uint32_t kNone = 0xffffffffu;
        auto centre_of = [&](uint32_t u) -> uint32_t {
          if (partition[u] != a) return kNone;
          if (centre(u)) return u;
          if (!grow) return kNone;
          u = static_cast<uint32_t>(*dense_word(move_scratch_a, u, kDenseLabel + (iteration & 1u)));
          return u == v || u >= num_nodes || partition[u] != a || !centre(u) ? kNone : u;
        };
        const uint32_t found = rate_labels(v, node_hyperedges, node_offsets, hyperedge_nodes, hyperedge_offsets, kNone,
                                           centre_of, cand, rating);
        double best = 0;
        for (uint32_t c = 0; c < found; ++c)
          if (rating[c] > best || (rating[c] == best && cand[c] < label)) {
            best = rating[c];
            label = cand[c];
          }
      }
      *dense_word(move_scratch_a, v, kDenseLabel + (next & 1u)) = label;
    }
    mine[kFallback] = fallback;
    move_nodes[v] = static_cast<int>(v);
    move_parts[v] = target;
    move_priorities[v] = priority;
    move_flags[v] = flag;
    if (flag) atomicAdd(&block_proposals, 1u);
  }

  // ---- score of the current partition -----------------------------------------------------------
  publish_totals(table_fits, block_proposals);
  if (!last_block) return;

  // ---- last block: keep the best partition, choose what the host gets -----------------------------
  enum Action { kActKeep, kActFilter, kActFallback, kActRestore, kActStop };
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
        seen += load_volatile(&move_scratch_a[kHistogram + b]);
        cut = b;
        if (seen >= wanted) break;
      }
    }
    state[kLevel] = level;
    state[kStall] = stall;
    action = chosen;
    threshold = cut;
    final_count = chosen == kActKeep ? static_cast<uint32_t>(proposals) : 0u;
  }
  __syncthreads();
  const int chosen = action;
  const uint32_t best_slot = static_cast<uint32_t>(load_volatile(&state[kBestSlot]));
  if (chosen == kActFilter || chosen == kActFallback || chosen == kActRestore) {
    uint32_t mine_count = 0;
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      u64* const slot = move_scratch_a + static_cast<u64>(v) * kScratchWords;
      if (chosen == kActFilter) {
        const int gain = load_volatile(&move_priorities[v]);
        if (load_volatile(&move_flags[v]) > 0) {
          // Losses pass only out of an overfull part (balancing moves).
          if (gain < threshold && !(gain < 0 && part_sizes[partition[v]] > static_cast<int>(max_part_size)))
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
    if (mine_count) atomicAdd(&final_count, mine_count);
  }
  __syncthreads();
  if ((chosen == kActKeep || chosen == kActFilter) && second_look) {
    // Second look: each proposal's gain with the proposals ahead of it in the host's order (higher
    // priority, then lower index) already made. A move whose gain came from a neighbour that moves
    // first is dropped; balancing moves out of an overfull part stay.
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      u64& dropped = move_scratch_a[static_cast<u64>(v) * kScratchWords + kWordDropped];
      dropped = 0;
      if (load_volatile(&move_flags[v]) <= 0) continue;
      const int pv = load_volatile(&move_priorities[v]);
      const int a = partition[v], b = load_volatile(&move_parts[v]);
      if ((b & kForced) || (pv < 0 && part_sizes[a] > static_cast<int>(max_part_size))) continue;
      int gain = 0;
      for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
        const uint32_t e = node_hyperedges[i];
        const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
        if (hi - lo < 2 || hi - lo > kGainEdgeLimit) continue;
        bool in_a = false, in_b = false;
        for (uint32_t j = lo; j < hi && !(in_a && in_b); ++j) {
          const uint32_t u = hyperedge_nodes[j];
          if (u == v) continue;
          int p = partition[u];
          if (load_volatile(&move_flags[u]) > 0) {
            const int pu = load_volatile(&move_priorities[u]);
            if (pu > pv || (pu == pv && u < v)) p = load_volatile(&move_parts[u]) & ~kForced;
          }
          in_a |= p == a;
          in_b |= p == b;
        }
        gain += static_cast<int>(!in_a) - static_cast<int>(!in_b);
      }
      if (gain < 0) dropped = 1;
    }
    __syncthreads();
    uint32_t kept = 0;
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      if (load_volatile(&move_flags[v]) <= 0) continue;
      if (move_scratch_a[static_cast<u64>(v) * kScratchWords + kWordDropped])
        move_flags[v] = 0;
      else
        ++kept;
    }
    if (threadIdx.x == 0) final_count = 0;
    __syncthreads();
    if (kept) atomicAdd(&final_count, kept);
    __syncthreads();
  }
  __shared__ uint32_t group_moves, group_count;
  if (threadIdx.x == 0) group_moves = group_count = 0;
  __syncthreads();
  if (group_round) {
    // Each group's best move; seven in eight groups, by hash, may move. A full target is no bar: parts
    // have little slack, and the host pairs moves that cross between full parts (a round that loses
    // is undone). The tables are cleared for the next group round either way.
    const bool use = chosen == kActKeep || chosen == kActFilter || chosen == kActFallback;
    uint32_t found = 0;
    for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
      u64* const table = move_scratch_a + static_cast<u64>(v) * kScratchWords + kGroupTable;
      const u64 size = load_volatile(&table[k + kGroupSize]);
      if (size == 0) continue;
      const int a = partition[v];
      const bool eligible = (mix32(v * 0x2545f491u + iteration * 0x9e3779b9u) & 7u) != 0;
      if (use && eligible && a >= 0 && static_cast<uint32_t>(a) < k) {
        const long long counted = static_cast<long long>(load_volatile(&table[k + kGroupCounted]));
        const long long benefit = static_cast<long long>(load_volatile(&table[k + kGroupBenefit]));
        long long best_gain = 0;
        int best_part = -1;
        for (uint32_t b = 0; b < k; ++b) {
          if (static_cast<int>(b) == a) continue;
          const long long gain = benefit - (counted - static_cast<long long>(load_volatile(&table[b])));
          if (gain > best_gain) {
            best_gain = gain;
            best_part = static_cast<int>(b);
          }
        }
        if (best_part >= 0) {
          if (best_gain > 0x7fffffffll) best_gain = 0x7fffffffll;
          table[k + kGroupMove] = (static_cast<u64>(iteration + 1) << 48) | (static_cast<u64>(best_gain) << 16) |
                                  static_cast<uint32_t>(best_part);
          ++found;
        }
      }
      for (uint32_t b = 0; b < k; ++b) table[b] = 0;
      table[k + kGroupCounted] = 0;
      table[k + kGroupBenefit] = 0;
      table[k + kGroupSize] = 0;
    }
    if (found) atomicAdd(&group_moves, found);
    __syncthreads();
    if (group_moves > 0) {
      uint32_t count = 0;
      for (uint32_t v = threadIdx.x; v < num_nodes; v += blockDim.x) {
        const int a = partition[v];
        const uint32_t g = group_of(v, a);
        const u64 m =
            load_volatile(move_scratch_a + static_cast<u64>(g) * kScratchWords + kGroupTable + k + kGroupMove);
        const bool moves = (m >> 48) == iteration + 1;
        if (!moves && load_volatile(&move_flags[v]) > 0) {
          const int gain = load_volatile(&move_priorities[v]);
          move_priorities[v] = (gain < (1 << 18) ? (gain > -(1 << 18) ? gain : -(1 << 18)) : (1 << 18) - 1) * 4096;
          ++count;
          continue;
        }
        move_flags[v] = moves ? 1 : 0;
        if (moves) {
          move_parts[v] = static_cast<int>(m & 0xffffu);
          // A group's nodes share one priority, so the host keeps them together in its order.
          const uint32_t gain = static_cast<uint32_t>((m >> 16) & 0x7fffffffu);
          move_priorities[v] =
              static_cast<int>(((gain < (1u << 18) ? gain : (1u << 18) - 1u) << 12) | (mix32(g ^ 0x51ed270bu) >> 20));
          ++count;
        }
      }
      if (count) atomicAdd(&group_count, count);
    }
    __syncthreads();
  }
  if (threadIdx.x == 0) {
    move_count[0] = chosen == kActStop ? 0 : static_cast<int>(group_moves > 0 ? group_count : final_count);
    state[kMetric] = 0;
    state[kProposals] = 0;
    state[kFallbacks] = 0;
    for (uint32_t b = 0; b < kHistogramBuckets; ++b) move_scratch_a[kHistogram + b] = 0;
    __threadfence();
    state[kTicket] = 0;
  }
}
KAV_KERNEL_WITH_BARRIERS(compute_refinement_moves);
