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
#include "kav/kernels/portable.cuh"
#include "kav/kernels/solver/block_bucket.cuh"
#include "kav/kernels/solver/block_scan.cuh"
#include "kav/kernels/solver/node_heap.cuh"
#include "kav/kernels/solver/scratch.cuh"
#include "kav/kernels/solver/sorted_rows.cuh"

namespace hyper_improved {

// Gains consider hyperedges up to this size: larger ones touch nearly every part, so one move almost
// never changes them, and skipping them keeps a launch linear in the pins. The score counts them all.
constexpr uint32_t kGainEdgeLimit = 256;
// A part value with this bit is a restoring move: applied whatever the room, since together the
// restoring moves give back a partition that was feasible.
constexpr int kForced = 1 << 30;
// The host runs at most 100 rounds: the last one must not leave moves that were never scored.
constexpr uint32_t kLastIteration = 99;
// Rounds without a better score before refinement stops.
constexpr uint32_t kMaxStall = 16;
// After an undone round only the top 1/2^level of moves by gain are admitted.
constexpr uint32_t kMaxLevel = 4;
// Score of a node above max_part_size: more than most balancing moves cost, far less than a start.
constexpr u64 kOverloadPenalty = 64;
// A node may propose a small loss, below 1/kLossShare of its hyperedges that keep another member in
// its part: together with its neighbours' moves it often gains, and the last block's second look
// drops the moves that still lose. A round may then score above the best so far; it is undone only
// past 1/2^kWanderShift above it (or in the last round), so refinement can cross a small hill.
constexpr int kLossShare = 4;
constexpr uint32_t kWanderShift = 5;

// Instances with fewer nodes than kStartMinNodes keep the clustered start alone.
constexpr uint32_t kStartMinNodes = 1024;

// Group moves: from the third refinement round on, whole groups of nodes move at once, so a region
// on the wrong side of a cut can cross it even when each node alone would lose. Each round labels the
// nodes for the next one: a share of the nodes (smaller for larger parts) are centres, kept for
// kLabelEpoch rounds; every other node names the centre of its part it is tied to most strongly,
// directly or through a neighbour's label, so groups grow a hop a round. The labels live in the dense
// words (two, by round parity); the group tables above the dense window.
constexpr uint32_t kLabelEdgeLimit = 256;
constexpr uint32_t kLabelCandidates = 16;
constexpr uint32_t kLabelEpoch = 8;
constexpr uint32_t kLabelBaseLog = 6;

__device__ __forceinline__ uint32_t mix32(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// v's ties to the labels its neighbours carry: the sum of 1 / (|e| - 1) over shared hyperedges of up
// to kLabelEdgeLimit pins, for the first kLabelCandidates labels met (`label_of` gives a neighbour's
// label, or `none` to pass it by). Returns how many candidates were found.
template <class L, class LabelOf>
__device__ inline uint32_t rate_labels(uint32_t v, const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                                       const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets, L none,
                                       LabelOf label_of, L (&cand)[kLabelCandidates],
                                       double (&rating)[kLabelCandidates]) {
  uint32_t found = 0;
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const uint32_t e = node_hyperedges[i];
    const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
    if (hi - lo < 2 || hi - lo > kLabelEdgeLimit) continue;
    const double w = 1.0 / static_cast<double>(hi - lo - 1);
    for (uint32_t j = lo; j < hi; ++j) {
      const uint32_t u = hyperedge_nodes[j];
      if (u == v) continue;
      const L l = label_of(u);
      if (l == none) continue;
      uint32_t c = 0;
      while (c < found && cand[c] != l) ++c;
      if (c == found) {
        if (found == kLabelCandidates) continue;
        cand[found] = l;
        rating[found++] = 0;
      }
      rating[c] += w;
    }
  }
  return found;
}

// Hyperedges above this size form no clusters: they would merge far-apart nodes. Larger instances
// have larger parts and take larger clusters, so the limit grows with the hyperedge count; cluster
// sizes below 8 count as 8.
__device__ __forceinline__ uint32_t cluster_edge_limit(uint32_t num_hyperedges, uint32_t cluster_size) {
  const uint32_t c = cluster_size < 8 ? 8u : (cluster_size > 32 ? 32u : cluster_size);
  const uint32_t by_size = num_hyperedges / 200;
  const uint32_t limit = by_size > 8u * c ? by_size : 8u * c;
  return limit < 2048u ? limit : 2048u;
}

// Orders nodes as cluster centres: by hash, then by index, so the order is total.
__device__ __forceinline__ bool centre_before(uint32_t a, uint32_t b) {
  uint32_t ha = mix32(a ^ 0x9e3779b9u), hb = mix32(b ^ 0x9e3779b9u);
  return ha != hb ? ha < hb : a < b;
}

template <class T>
__device__ __forceinline__ T load_volatile(const T* p) {
  return *const_cast<const volatile T*>(p);
}

}  // namespace hyper_improved

using namespace hyper_improved;

// hyperedge_clusters[e]: the centre of hyperedge e, or -1 when e is too small or too large to say.
extern "C" __global__ void hyperedge_clustering(uint32_t num_hyperedges, uint32_t cluster_size,
                                                const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets,
                                                int* hyperedge_clusters) {
  const uint32_t e = blockIdx.x * blockDim.x + threadIdx.x;
  if (e >= num_hyperedges) return;
  const uint32_t lo = hyperedge_offsets[e], hi = hyperedge_offsets[e + 1];
  if (hi - lo < 2 || hi - lo > cluster_edge_limit(num_hyperedges, cluster_size)) {
    hyperedge_clusters[e] = -1;
    return;
  }
  uint32_t centre = hyperedge_nodes[lo];
  for (uint32_t i = lo + 1; i < hi; ++i)
    if (centre_before(hyperedge_nodes[i], centre)) centre = hyperedge_nodes[i];
  hyperedge_clusters[e] = static_cast<int>(centre);
}
KAV_KERNEL(hyperedge_clustering);

// One record per node: (node, its cluster, number of clustering hyperedges, a hash of the cluster).
extern "C" __global__ void compute_node_preferences(uint32_t num_nodes, uint32_t num_parts, uint32_t cluster_size,
                                                    const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                                                    const int* hyperedge_clusters, const uint32_t* hyperedge_offsets,
                                                    int* pref_nodes, int* pref_parts, int* pref_aux,
                                                    int* pref_priorities) {
  (void)num_parts;
  (void)cluster_size;
  (void)hyperedge_offsets;
  const uint32_t v = blockIdx.x * blockDim.x + threadIdx.x;
  if (v >= num_nodes) return;
  uint32_t centre = v;
  int linked = 0;
  for (uint32_t i = node_offsets[v]; i < node_offsets[v + 1]; ++i) {
    const int c = hyperedge_clusters[node_hyperedges[i]];
    if (c < 0) continue;
    ++linked;
    if (centre_before(static_cast<uint32_t>(c), centre)) centre = static_cast<uint32_t>(c);
  }
  pref_nodes[v] = static_cast<int>(v);
  pref_parts[v] = static_cast<int>(centre);
  pref_aux[v] = linked;
  pref_priorities[v] = static_cast<int>(mix32(centre ^ 0x85ebca6bu) >> 1);
}
KAV_KERNEL(compute_node_preferences);

// Fills part 0, 1, ... in record order, each to an even share of the nodes left. A cluster that
// reaches the share may finish in its part up to halfway into the slack, if later parts can still
// get one node each. pref_parts carries the cluster of each record.
extern "C" __global__ void execute_node_assignments(uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size,
                                                    const int* ordered_pref_nodes, const int* ordered_pref_parts,
                                                    int* partition, int* part_sizes) {
  if (blockIdx.x != 0 || threadIdx.x != 0 || num_parts == 0) return;
  const uint32_t k = num_parts;
  uint32_t part = 0, size = 0;
  auto share = [&](uint32_t remaining, uint32_t parts_left) {
    uint32_t s = (remaining + parts_left - 1) / parts_left;
    return s < max_part_size ? s : max_part_size;
  };
  uint32_t target = share(num_nodes, k);
  uint32_t stretch = target + (max_part_size > target ? (max_part_size - target) / 2 : 0);
  int previous_cluster = -1;
  for (uint32_t i = 0; i < num_nodes; ++i) {
    const int node = ordered_pref_nodes[i];
    const int cluster = ordered_pref_parts[i];
    if (node < 0 || static_cast<uint32_t>(node) >= num_nodes) continue;
    if (size >= target && part + 1 < k) {
      const uint32_t remaining = num_nodes - i;
      const bool finish_cluster =
          i > 0 && cluster == previous_cluster && size < stretch && remaining - 1 >= k - part - 1;
      if (!finish_cluster) {
        part_sizes[part] = static_cast<int>(size);
        ++part;
        size = 0;
        target = share(remaining, k - part);
        stretch = target + (max_part_size > target ? (max_part_size - target) / 2 : 0);
      }
    }
    partition[node] = static_cast<int>(part);
    ++size;
    previous_cluster = cluster;
  }
  part_sizes[part] = static_cast<int>(size);
  for (uint32_t p = part + 1; p < k; ++p) part_sizes[p] = 0;
}
KAV_KERNEL(execute_node_assignments);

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

// ---- multilevel start -------------------------------------------------------------------------
// Refinement only reaches a good partition from a start that is right at large scale: local moves
// cannot unfold one that is not. So the first rounds build a start the way multilevel partitioners
// do. Where parts hold more than kNodeGraphPerPart nodes (or the nodes' graph might not fit),
// rounds 0 .. kCoarseGrowRounds cluster the nodes: one node in 2^s is a centre, and every other
// node takes the label its neighbours carry most strongly (sum of 1 / (|e| - 1)), so clusters grow
// a hop a round; rounds of label propagation may follow. Smaller instances skip the
// clusters: every node is its own (round 0 alone). The next round adds up the cluster graph (clique
// expansion of the hyperedges up to kCoarseEdgeLimit pins, in fixed point) in a hash table, and its
// last block coarsens that graph level by level (see coarse_partition), bisects the coarsest
// recursively (greedy growing from a few seeds, then Fiduccia-Mattheyses passes, each side capped
// at its parts' share of max_part_size) and runs k-way passes over the result, then refines it and
// every finer level, from the coarser level's parts, with the block's parallel k-way refinement
// (see coarse_refine). The round after hands the host the partition.
constexpr uint32_t kCoarseGrowRounds = 6;
// While parts hold up to kNodeGraphPerPart nodes, the contraction's levels over the graph of the
// nodes themselves group them better than label growth from random centres does: 5 % less cut at
// 10 000 hyperedges, 2 to 4 % at 20 000 to 50 000. At 100 000 the clusters start as well, at a
// tenth of the last block's work.
constexpr uint32_t kNodeGraphPerPart = 1024;
// Clusters: one centre in 2^s, s the least that leaves kCoarseCentresPerPart centres a part, at most
// kCoarseMaxShift, so clusters of up to 32 nodes; where even those leave more (parts of more than
// 1024 nodes), kCoarseFineShift, 16-node clusters whose graph the last block coarsens further.
constexpr uint32_t kCoarseCentresPerPart = 32;
constexpr uint32_t kCoarseMaxShift = 5;
constexpr uint32_t kCoarseFineShift = 4;
// Then, for clusters of at least 2^kCoarsePropagateShift nodes, kCoarsePropagateRounds rounds of
// size-capped label propagation: half the nodes (by hash) move to the neighbouring cluster they are
// tied to more strongly than to their own while it holds fewer than max(max_part_size / 16,
// 2^(s + 1)) nodes (its size as the last round counted it), so cluster borders follow weak ties
// rather than hop distance. Smaller clusters have little border to move, and refinement gets the
// rounds.
constexpr uint32_t kCoarsePropagateShift = 3;
constexpr uint32_t kCoarsePropagateRounds = 8;
constexpr uint32_t kCoarseEdgeLimit = 64;
constexpr uint32_t kCoarseTries = 4;
constexpr uint32_t kCoarsePasses = 4;
// An FM pass gives up after this many moves past its best prefix, or 1/kCoarseWindowShare of the
// graph's nodes if more: a hill on a large level takes more moves to cross.
constexpr uint32_t kCoarseWindow = 100;
constexpr uint32_t kCoarseWindowShare = 64;
// Distinct neighbouring clusters a node sums locally before it adds them to the table.
constexpr uint32_t kCoarseLocal = 32;
// Fixed point of the cluster graph's weights: 1 / (|e| - 1) is this over |e| - 1.
constexpr u64 kCoarseWeightScale = 1u << 16;
__device__ __forceinline__ u64 mix64(u64 x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

// Recursive bisection of the cluster graph (CSR in off/col/wt, weights cw) into parts
// [0, k); writes part[c]. Arrays are flat-word offsets.
struct CoarseGraph {
  Flat f;
  u64 n, off, col, wt, cw, part, perm, tmp, stamp, pre;
  // Each try of a split has its own side, gain, lock, seq, ext and heap, `stride` words apart (the
  // finest level's n; heap_cap words of heaps in all), and four words of trial[] (see TrialWord).
  u64 side, gain, lock, seq, ext, stride, heap, heap_cap, trial;
};
// A split: clusters perm[lo, hi) into parts [k0, k0 + kn). `mark` stamps its clusters; it is the
// split's number in depth-first order, so the seeds do not depend on how the splits are scheduled.
struct BisectTask {
  u64 lo, hi, mark;
  uint32_t k0, kn;
};
// What the last block's threads share while they partition the cluster graph: the moves of a k-way
// pass and the splits of one depth of the bisection with their children.
struct StartShared {
  u64 moved;
  // The parallel refinement's part weights, the weights entering each part, and per-round sums
  // (double-buffered so a round's sum is cleared while the last one is still read).
  u64 size[kStartMaxParts], inflow[kStartMaxParts], cut[2], moves[2];
  BisectTask cur[kStartMaxParts], next[2 * kStartMaxParts];
  uint32_t count;
};
// A try's words in trial[]: its sides' weights, its cut and whether its passes go on.
enum TrialWord : uint32_t { kTrialWeight0, kTrialWeight1, kTrialCut, kTrialActive, kTrialWords };
// A split leaves its clusters in one part when it has one part or too few clusters to split
// further (its other parts stay empty for balance_final).
__device__ __forceinline__ bool bisect_leaf(const BisectTask& t) { return t.kn == 1 || t.hi - t.lo <= 1; }
// The arrays of a split's try tr.
__device__ inline CoarseGraph try_arrays(const CoarseGraph& split, uint32_t tr) {
  CoarseGraph g = split;
  g.side += tr * g.stride;
  g.gain += tr * g.stride;
  g.lock += tr * g.stride;
  g.seq += tr * g.stride;
  g.ext += tr * g.stride;
  return g;
}
// Room on each side of a split: its parts' share of max_part_size.
__device__ inline void split_caps(const BisectTask& t, uint32_t max_part_size, long long cap[2]) {
  cap[0] = static_cast<long long>(max_part_size) * (t.kn / 2);
  cap[1] = static_cast<long long>(max_part_size) * (t.kn - t.kn / 2);
}
// What the cut loses when u changes side: its ties across minus its ties within, among the clusters
// stamped `mark` (its split); `across` gets the ties across.
__device__ inline long long move_gain(const CoarseGraph& g, u64 u, u64 mark, long long& across) {
  Flat f = g.f;
  long long gain = 0;
  across = 0;
  for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
    const u64 v = f[g.col + e];
    if (f[g.stamp + v] != mark) continue;
    const long long w = static_cast<long long>(f[g.wt + e]);
    if (f[g.side + v] != f[g.side + u]) {
      gain += w;
      across += w;
    } else {
      gain -= w;
    }
  }
  return gain;
}
// The start of a try, by one thread: sets the sides of the split's clusters (stamped `mark` by the
// block before), by greedy growing of side 0 from a seed (by connection to the grown set).
// trial[at...] gets the sides' weights. The tries of a split, and the splits of one depth, write
// disjoint words and read other splits' clusters only through their stamps, so they all run side by
// side.
__device__ inline void bisect_start(const CoarseGraph& split, const BisectTask& t, uint32_t tr, u64 heap_base, u64 at) {
  const CoarseGraph g = try_arrays(split, tr);
  Flat f = g.f;
  f[at + kTrialActive] = 0;
  if (bisect_leaf(t)) {
    if (tr == 0)
      for (u64 i = t.lo; i < t.hi; ++i) f[g.part + f[g.perm + i]] = t.k0;
    return;
  }
  const uint32_t h = t.kn / 2;
  const u64 mark = t.mark;
  long long total = 0;
  for (u64 i = t.lo; i < t.hi; ++i) {
    total += static_cast<long long>(f[g.cw + f[g.perm + i]]);
  }
  const long long target = total * h / t.kn;
  long long w0 = 0;
  for (u64 i = t.lo; i < t.hi; ++i) {
    const u64 u = f[g.perm + i];
    f[g.side + u] = 1;
    f[g.gain + u] = 0;
    f[g.lock + u] = 0;
  }
  const u64 len = t.hi - t.lo;
  u64 scan = t.lo;
  // The locks are free until the passes: they place the nodes' keys.
  NodeHeap heap{f, heap_base, 0, g.lock};
  heap.set(heap_key(0, static_cast<uint32_t>(f[g.perm + t.lo + mix64(mark * 0x9e3779b97f4a7c15ull + tr) % len])));
  while (w0 < target) {
    if (heap.size == 0) {
      // The rest is not connected to the grown set: start again from the next node that fits.
      while (scan < t.hi &&
             (f[g.side + f[g.perm + scan]] == 0 || w0 + static_cast<long long>(f[g.cw + f[g.perm + scan]]) > target))
        ++scan;
      if (scan == t.hi) break;
      heap.set(heap_key(0, static_cast<uint32_t>(f[g.perm + scan])));
    }
    const uint32_t u = key_node(heap.pop());
    if (w0 + static_cast<long long>(f[g.cw + u]) > target) continue;
    f[g.side + u] = 0;
    w0 += static_cast<long long>(f[g.cw + u]);
    for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
      const u64 v = f[g.col + e];
      if (f[g.stamp + v] != mark || f[g.side + v] == 0) continue;
      f[g.gain + v] += f[g.wt + e];
      heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
    }
  }
  f[at + kTrialWeight0] = static_cast<u64>(w0);
  f[at + kTrialWeight1] = static_cast<u64>(total - w0);
  f[at + kTrialActive] = 1;
}
// One Fiduccia-Mattheyses pass of a try, by one thread, from the gains and cleared locks the block
// left: moves the best-gain unlocked node whose side has room, keeps the best prefix and returns its
// gain. The ties across are read before the pass: its heap places the keys in ext[].
__device__ inline long long bisect_pass(const CoarseGraph& g, const BisectTask& t, u64 heap_base,
                                        const long long cap[2], u64 window, long long weight[2]) {
  Flat f = g.f;
  const u64 mark = t.mark;
  NodeHeap heap{f, heap_base, 0, g.ext};
  for (u64 i = t.lo; i < t.hi; ++i) {
    const u64 u = f[g.perm + i];
    heap.place(heap.size++, heap_key(static_cast<long long>(f[g.gain + u]), static_cast<uint32_t>(u)));
  }
  heap.heapify();
  long long run = 0, best = 0;
  u64 moves = 0, best_moves = 0;
  while (heap.size > 0 && moves - best_moves <= window) {
    const uint32_t u = key_node(heap.pop());
    const u64 s = f[g.side + u];
    const long long wu = static_cast<long long>(f[g.cw + u]);
    if (weight[1 - s] + wu > cap[1 - s]) continue;
    f[g.lock + u] = 1;
    f[g.side + u] = 1 - s;
    weight[s] -= wu;
    weight[1 - s] += wu;
    run += static_cast<long long>(f[g.gain + u]);
    f[g.seq + t.lo + moves++] = u;
    if (run > best) {
      best = run;
      best_moves = moves;
    }
    for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
      const u64 v = f[g.col + e];
      if (f[g.stamp + v] != mark || f[g.lock + v]) continue;
      const long long w = static_cast<long long>(f[g.wt + e]);
      f[g.gain + v] = static_cast<u64>(static_cast<long long>(f[g.gain + v]) + (f[g.side + v] == s ? 2 * w : -2 * w));
      heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
    }
  }
  while (moves > best_moves) {
    const u64 u = f[g.seq + t.lo + --moves];
    const u64 s = f[g.side + u];
    const long long wu = static_cast<long long>(f[g.cw + u]);
    f[g.side + u] = 1 - s;
    weight[s] -= wu;
    weight[1 - s] += wu;
  }
  return best;
}
// The end of a try, by one thread: an overfull side gives up its best-gain nodes that fit on the
// other side; `cut` follows.
__device__ inline void bisect_balance(const CoarseGraph& g, const BisectTask& t, u64 heap_base, const long long cap[2],
                                      long long weight[2], long long& cut) {
  Flat f = g.f;
  const u64 mark = t.mark;
  // The locks are free after the passes: they place the nodes' keys.
  NodeHeap heap{f, heap_base, 0, g.lock};
  for (uint32_t s = 0; s < 2; ++s) {
    if (weight[s] <= cap[s]) continue;
    heap.size = 0;
    for (u64 i = t.lo; i < t.hi; ++i) {
      const u64 u = f[g.perm + i];
      if (f[g.side + u] != s) continue;
      long long across;
      const long long gsum = move_gain(g, u, mark, across);
      f[g.gain + u] = static_cast<u64>(gsum);
      heap.place(heap.size++, heap_key(gsum, static_cast<uint32_t>(u)));
    }
    heap.heapify();
    while (weight[s] > cap[s] && heap.size > 0) {
      const uint32_t u = key_node(heap.pop());
      const long long wu = static_cast<long long>(f[g.cw + u]);
      if (weight[1 - s] + wu > cap[1 - s]) continue;
      f[g.side + u] = 1 - s;
      weight[s] -= wu;
      weight[1 - s] += wu;
      cut -= static_cast<long long>(f[g.gain + u]);
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 v = f[g.col + e];
        if (f[g.stamp + v] != mark || f[g.side + v] != s) continue;
        f[g.gain + v] =
            static_cast<u64>(static_cast<long long>(f[g.gain + v]) + 2 * static_cast<long long>(f[g.wt + e]));
        heap.set(heap_key(static_cast<long long>(f[g.gain + v]), static_cast<uint32_t>(v)));
      }
    }
  }
}
// The end of a split: the try of least overload, then least cut (the first of equals), orders perm
// side 0 first, each side in its order; the children (kn == 0 for none) go to children[0] and [1].
// trial(tr) is the flat word of try tr's trial words.
template <class Trial>
__device__ inline void bisect_finish(const CoarseGraph& g, const BisectTask& t, uint32_t max_part_size, Trial trial,
                                     BisectTask* children) {
  children[0].kn = children[1].kn = 0;
  if (bisect_leaf(t)) return;
  Flat f = g.f;
  long long cap[2];
  split_caps(t, max_part_size, cap);
  auto over = [&](uint32_t tr) {
    long long o = 0;
    for (uint32_t s = 0; s < 2; ++s) {
      const long long w = static_cast<long long>(f[trial(tr) + kTrialWeight0 + s]);
      if (w > cap[s]) o += w - cap[s];
    }
    return o;
  };
  uint32_t best = 0;
  for (uint32_t tr = 1; tr < kCoarseTries; ++tr)
    if (over(tr) < over(best) || (over(tr) == over(best) && f[trial(tr) + kTrialCut] < f[trial(best) + kTrialCut]))
      best = tr;
  const u64 side = g.side + best * g.stride;
  u64 mid = t.lo;
  for (u64 i = t.lo; i < t.hi; ++i)
    if (f[side + f[g.perm + i]] == 0) f[g.tmp + mid++] = f[g.perm + i];
  u64 j = mid;
  for (u64 i = t.lo; i < t.hi; ++i)
    if (f[side + f[g.perm + i]] != 0) f[g.tmp + j++] = f[g.perm + i];
  for (u64 i = t.lo; i < t.hi; ++i) f[g.perm + i] = f[g.tmp + i];
  // Depth-first, the left split came next, then the right one after the left's h - 1 splits.
  const uint32_t h = t.kn / 2;
  children[0] = {t.lo, mid, t.mark + 1, t.k0, h};
  children[1] = {mid, t.hi, t.mark + h, t.k0 + h, t.kn - h};
}
// The bisection depth by depth. The block's threads take the tries of the splits of one depth; the
// Fiduccia-Mattheyses passes of all of them go in step, the whole block computing the gains that
// start each pass, so a thread only orders them and makes the moves.
__device__ inline void coarse_bisect(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                     uint32_t max_part_size) {
  Flat f = g.f;
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (u64 i = lo; i < hi; ++i) f[g.perm + i] = i;
  const u64 window = g.n / kCoarseWindowShare > kCoarseWindow ? g.n / kCoarseWindowShare : kCoarseWindow;
  auto trial_of = [&](uint32_t t) {
    return [&g, t](uint32_t tr) { return g.trial + (static_cast<u64>(t) * kCoarseTries + tr) * kTrialWords; };
  };
  if (b.j == 0) {
    sh->cur[0] = {0, g.n, 1, 0, k};
    sh->count = 1;
  }
  __syncthreads();
  for (;;) {
    const uint32_t count = sh->count;
    if (count == 0) break;
    // Each try of each split, one thread each. A split's heap holds at most one key a cluster, so
    // its clusters' positions in perm keep the splits' heaps apart.
    auto each_try = [&](auto&& run) {
      for (uint32_t i = b.j; b.j < b.workers && i < count * kCoarseTries; i += b.workers) {
        const uint32_t t = i / kCoarseTries, tr = i % kCoarseTries;
        const BisectTask task = sh->cur[t];
        run(task, tr, g.heap + tr * g.stride + task.lo, trial_of(t)(tr));
      }
    };
    // The split that divides position i, count if none: the splits of a depth are in order of lo,
    // so it is the first whose hi is above i.
    auto split_at = [&](u64 i) {
      uint32_t a = 0, z = count;
      while (a < z) {
        const uint32_t m = (a + z) / 2;
        if (sh->cur[m].hi <= i) {
          a = m + 1;
        } else {
          z = m;
        }
      }
      return a == count || sh->cur[a].lo > i || bisect_leaf(sh->cur[a]) ? count : a;
    };
    for (u64 i = lo; i < hi; ++i) {
      const uint32_t a = split_at(i);
      if (a != count) f[g.stamp + f[g.perm + i]] = sh->cur[a].mark;
    }
    __syncthreads();
    each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) { bisect_start(g, task, tr, heap, at); });
    __syncthreads();
    for (uint32_t pass = 0; pass < kCoarsePasses; ++pass) {
      // The gains of every try still going, by the whole block.
      for (u64 i = lo; i < hi; ++i) {
        const uint32_t a = split_at(i);
        if (a == count) continue;
        const u64 u = f[g.perm + i], mark = sh->cur[a].mark;
        for (uint32_t tr = 0; tr < kCoarseTries; ++tr) {
          if (!f[trial_of(a)(tr) + kTrialActive]) continue;
          const CoarseGraph gt = try_arrays(g, tr);
          long long across;
          f[gt.gain + u] = static_cast<u64>(move_gain(gt, u, mark, across));
          f[gt.lock + u] = 0;
          // The first pass's ties across give the try's cut, which its moves then keep.
          if (pass == 0) f[gt.ext + u] = static_cast<u64>(across);
        }
      }
      __syncthreads();
      bool going = false;
      each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) {
        if (!f[at + kTrialActive]) return;
        const CoarseGraph gt = try_arrays(g, tr);
        if (pass == 0) {
          u64 across = 0;
          for (u64 i = task.lo; i < task.hi; ++i) across += f[gt.ext + f[g.perm + i]];
          f[at + kTrialCut] = across / 2;
        }
        long long cap[2],
            weight[2] = {static_cast<long long>(f[at + kTrialWeight0]), static_cast<long long>(f[at + kTrialWeight1])};
        split_caps(task, max_part_size, cap);
        const long long best = bisect_pass(gt, task, heap, cap, window, weight);
        f[at + kTrialWeight0] = static_cast<u64>(weight[0]);
        f[at + kTrialWeight1] = static_cast<u64>(weight[1]);
        f[at + kTrialCut] -= static_cast<u64>(best);
        f[at + kTrialActive] = best > 0;
        going = going || best > 0;
      });
      if (!__syncthreads_or(going)) break;
    }
    each_try([&](const BisectTask& task, uint32_t tr, u64 heap, u64 at) {
      if (bisect_leaf(task)) return;
      long long cap[2],
          weight[2] = {static_cast<long long>(f[at + kTrialWeight0]), static_cast<long long>(f[at + kTrialWeight1])};
      long long cut = static_cast<long long>(f[at + kTrialCut]);
      split_caps(task, max_part_size, cap);
      bisect_balance(try_arrays(g, tr), task, heap, cap, weight, cut);
      f[at + kTrialWeight0] = static_cast<u64>(weight[0]);
      f[at + kTrialWeight1] = static_cast<u64>(weight[1]);
      f[at + kTrialCut] = static_cast<u64>(cut);
    });
    __syncthreads();
    for (uint32_t t = b.j; b.j < b.workers && t < count; t += b.workers)
      bisect_finish(g, sh->cur[t], max_part_size, trial_of(t), &sh->next[2 * t]);
    __syncthreads();
    if (b.j == 0) {
      uint32_t c = 0;
      for (uint32_t t = 0; t < 2 * count; ++t)
        if (sh->next[t].kn != 0) sh->cur[c++] = sh->next[t];
      sh->count = c;
    }
    __syncthreads();
  }
}

// A cluster's ties to the parts its neighbours are in. Only those parts are read and cleared, so a
// look costs the cluster's entries rather than parts.
struct PartTies {
  long long conn[kStartMaxParts];
  uint32_t touched[kStartMaxParts];
  __device__ explicit PartTies(uint32_t k) {
    for (uint32_t p = 0; p < k; ++p) conn[p] = 0;
  }
  // Adds up c's ties; returns how many parts they touch (touched[0, count)). The caller clears
  // conn[] of those parts before the next look.
  __device__ uint32_t look(const CoarseGraph& g, u64 c) {
    Flat f = g.f;
    uint32_t count = 0;
    for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e) {
      const uint32_t p = static_cast<uint32_t>(f[g.part + f[g.col + e]]);
      if (conn[p] == 0) touched[count++] = p;
      conn[p] += static_cast<long long>(f[g.wt + e]);
    }
    return count;
  }
};
// k-way passes over the bisected cluster graph: each cluster in order moves to the part it is tied
// to most strongly when that cuts less and the part has room, so cuts of different bisection levels
// can trade clusters. The block screens every cluster in parallel first: one whose own part is its
// strongest tie stays unless a neighbour moves before it, so the lead thread only revisits the others
// and the neighbours of its moves, and the passes end as the sequential ones would.
constexpr uint32_t kCoarseKwayPasses = 8;
__device__ inline void coarse_kway(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                   uint32_t max_part_size) {
  Flat f = g.f;
  // The first try's locks are free between bisections: they flag the clusters to revisit.
  const u64 revisit = g.lock;
  PartTies ties(k);
  long long* conn = ties.conn;
  const uint32_t* touched = ties.touched;
  auto tie = [&](u64 c) { return ties.look(g, c); };
  long long size[kStartMaxParts];
  if (b.j == 0) {
    for (uint32_t p = 0; p < k; ++p) size[p] = 0;
    for (u64 c = 0; c < g.n; ++c) size[f[g.part + c]] += static_cast<long long>(f[g.cw + c]);
  }
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (uint32_t pass = 0; pass < kCoarseKwayPasses; ++pass) {
    for (u64 c = lo; c < hi; ++c) {
      const uint32_t count = tie(c);
      const long long own = conn[f[g.part + c]];
      bool stronger = false;
      for (uint32_t i = 0; i < count; ++i) {
        stronger = stronger || conn[touched[i]] > own;
        conn[touched[i]] = 0;
      }
      f[revisit + c] = stronger;
    }
    __syncthreads();
    if (b.j == 0) {
      u64 moved = 0;
      for (u64 c = 0; c < g.n; ++c) {
        if (!f[revisit + c]) continue;
        const uint32_t count = tie(c);
        const uint32_t a = static_cast<uint32_t>(f[g.part + c]);
        const long long w = static_cast<long long>(f[g.cw + c]);
        // The most strongly tied part with room (ties to the lower index), if above the own part's tie.
        uint32_t best = a;
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t p = touched[i];
          if (p == a || conn[p] <= conn[a] || size[p] + w > static_cast<long long>(max_part_size)) continue;
          if (best == a || conn[p] > conn[best] || (conn[p] == conn[best] && p < best)) best = p;
        }
        for (uint32_t i = 0; i < count; ++i) conn[touched[i]] = 0;
        if (best != a) {
          size[a] -= w;
          size[best] += w;
          f[g.part + c] = best;
          ++moved;
          for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e)
            if (f[g.col + e] > c) f[revisit + f[g.col + e]] = 1;
        }
      }
      sh->moved = moved;
    }
    __syncthreads();
    const u64 moved = sh->moved;
    if (moved == 0) break;
  }
}

// Parallel k-way refinement of a level's parts by the whole block, as GPU graph refiners do it. In
// a round every cluster names the part with room it is tied to most strongly. It is a candidate if
// that gains, or loses less than 1/slack of its tie to its own part. A candidate moves if it does
// not lose once the candidates ranked above it (more gain, then lower index) have moved, and a part
// takes its arrivals best-ranked first while they fit. Clusters that moved sit out the next round,
// so pairs do not swap back and forth. A round in which a part is over its cap moves the cheapest
// clusters out of it instead, until such a round can move none. The best partition seen (least
// overload, then least cut) is kept. A round reads only what the last barrier published, so no
// thread order shows in it.
// Rounds at most, and rounds in a row without a better partition before it stops. Slack on the
// finest level and on the coarser ones: losing moves get through when neighbours move with them,
// and a cluster of the finest level is small enough to lose little. On the levels of the nodes' own
// graph a move may lose up to its whole tie to its own part: that cut about 1 % less from 10 000 to
// 30 000 hyperedges, where on clusters it cut more.
constexpr uint32_t kRefineRounds = 48, kRefineStall = 6;
constexpr long long kRefineSlack = 2, kRefineFineSlack = 4, kNodeGraphSlack = 1;
__device__ inline void coarse_refine(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                     uint32_t max_part_size, long long slack) {
  Flat f = g.f;
  // The first try's arrays are free between bisections.
  const u64 dest = g.side, gain = g.gain, lock = g.lock, moving = g.seq, best = g.ext;
  const u64 starts = g.trial, cursor = g.trial + kStartMaxParts + 1;
  const long long cap = static_cast<long long>(max_part_size);
  PartTies ties(k);
  long long* conn = ties.conn;
  const uint32_t* touched = ties.touched;
  auto tie = [&](u64 c) { return ties.look(g, c); };
  auto weight = [&](uint32_t p) { return static_cast<long long>(sh->size[p]); };
  u64 lo, hi;
  b.range(g.n, lo, hi);
  if (b.j == 0) {
    for (uint32_t p = 0; p < k; ++p) sh->size[p] = sh->inflow[p] = 0;
    sh->cut[0] = sh->cut[1] = sh->moves[0] = sh->moves[1] = 0;
  }
  for (u64 c = lo; c < hi; ++c) f[lock + c] = 0;
  __syncthreads();
  for (u64 c = lo; c < hi; ++c) atomicAdd(&sh->size[f[g.part + c]], f[g.cw + c]);
  __syncthreads();
  long long best_over = -1, best_cut = 0;
  uint32_t stall = 0, idle = 0;
  // Set once a balancing round could move nothing: the overload then stays, and the rounds go back
  // to cutting less.
  bool stuck = false, was_balancing = false;
  bool kept = false;
  // The round's moves that key(c) ties to a part, best-ranked first: the part keeps each for which
  // fits(part, weight kept so far, w) holds and drops the others.
  auto take_ranked = [&](auto&& key, auto&& fits) {
    block_bucket(b, f, g.n, k, starts, cursor, key, [&](u64 c, u64 at) {
      f[g.tmp + at] = ~heap_key(static_cast<long long>(f[gain + c]), static_cast<uint32_t>(c));
      f[g.perm + at] = c;
    });
    for (uint32_t p = b.j; b.j < b.workers && p < k; p += b.workers) {
      sort_row(f, g.tmp, g.perm, f[starts + p], f[starts + p + 1]);
      long long run = 0;
      for (u64 i = f[starts + p]; i < f[starts + p + 1]; ++i) {
        const u64 c = f[g.perm + i];
        const long long w = static_cast<long long>(f[g.cw + c]);
        if (fits(p, run, w)) {
          run += w;
        } else {
          f[moving + c] = 0;
        }
      }
    }
    __syncthreads();
  };
  for (uint32_t round = 0;; ++round) {
    long long over = 0;
    for (uint32_t p = 0; p < k; ++p)
      if (weight(p) > cap) over += weight(p) - cap;
    // Every thread reads the last round's moves, as all its sums, after the barrier that ended it.
    const u64 last_moves = round > 0 ? sh->moves[(round - 1) & 1] : 1;
    if (was_balancing && last_moves == 0) stuck = true;
    // Two rounds in a row without a move: the second had no clusters sitting out, so a third would
    // repeat it.
    idle = last_moves == 0 ? idle + 1 : 0;
    const bool balancing = over > 0 && !stuck;
    was_balancing = balancing;
    // Each cluster's strongest tie with room, and the cut.
    u64 cut = 0;
    for (u64 c = lo; c < hi; ++c) {
      const uint32_t count = tie(c);
      const uint32_t a = static_cast<uint32_t>(f[g.part + c]);
      const long long w = static_cast<long long>(f[g.cw + c]);
      uint32_t to = a;
      long long total = 0;
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t p = touched[i];
        total += conn[p];
        if (p == a || weight(p) + w > cap || (balancing && weight(p) >= cap)) continue;
        if (to == a || conn[p] > conn[to] || (conn[p] == conn[to] && p < to)) to = p;
      }
      cut += static_cast<u64>(total - conn[a]);
      const long long gc = to == a ? 0 : conn[to] - conn[a];
      bool candidate = to != a;
      if (balancing) {
        candidate = candidate && weight(a) > cap;
      } else {
        candidate = candidate && !f[lock + c] && (gc > 0 || -gc * slack < conn[a]);
      }
      for (uint32_t i = 0; i < count; ++i) conn[touched[i]] = 0;
      f[dest + c] = candidate ? to : k;
      f[gain + c] = static_cast<u64>(gc);
    }
    atomicAdd(&sh->cut[round & 1], cut);
    __syncthreads();
    const long long now = static_cast<long long>(sh->cut[round & 1] / 2);
    const bool better = best_over < 0 || over < best_over || (over == best_over && now < best_cut);
    if (better) {
      best_over = over;
      best_cut = now;
      stall = 0;
    } else {
      ++stall;
    }
    kept = better;
    if (round == kRefineRounds || stall > kRefineStall || idle >= 2) break;
    if (b.j == 0) sh->cut[(round + 1) & 1] = sh->moves[round & 1] = 0;
    // Candidates that do not lose after the ones ranked above them move.
    for (u64 c = lo; c < hi; ++c) {
      if (better) f[best + c] = f[g.part + c];
      f[moving + c] = 0;
      const u64 d = f[dest + c];
      if (d == k) continue;
      if (balancing) {
        f[moving + c] = 1;
        continue;
      }
      const u64 a = f[g.part + c];
      const u64 key = heap_key(static_cast<long long>(f[gain + c]), static_cast<uint32_t>(c));
      long long to_d = 0, to_a = 0;
      for (u64 e = f[g.off + c]; e < f[g.off + c + 1]; ++e) {
        const u64 v = f[g.col + e];
        u64 pv = f[g.part + v];
        if (f[dest + v] != k && heap_key(static_cast<long long>(f[gain + v]), static_cast<uint32_t>(v)) > key)
          pv = f[dest + v];
        const long long w = static_cast<long long>(f[g.wt + e]);
        if (pv == d) to_d += w;
        if (pv == a) to_a += w;
      }
      f[moving + c] = to_d >= to_a;
    }
    __syncthreads();
    // An overfull part gives up its cheapest clusters, just enough of them.
    if (balancing)
      take_ranked([&](u64 c) { return f[moving + c] ? f[g.part + c] : kNoKey; },
                  [&](uint32_t p, long long run, long long) { return weight(p) - run > cap; });
    for (u64 c = lo; c < hi; ++c)
      if (f[moving + c]) atomicAdd(&sh->inflow[f[dest + c]], f[g.cw + c]);
    __syncthreads();
    bool full = false;
    for (uint32_t p = 0; p < k; ++p) full = full || weight(p) + static_cast<long long>(sh->inflow[p]) > cap;
    // Every thread has read the weights before the moves change them.
    full = __syncthreads_or(full);
    // A part that would overflow takes its best-ranked arrivals while they fit.
    if (full)
      take_ranked(
          [&](u64 c) {
            const u64 d = f[dest + c];
            return f[moving + c] && weight(d) + static_cast<long long>(sh->inflow[d]) > cap ? d : kNoKey;
          },
          [&](uint32_t p, long long run, long long w) { return weight(p) + run + w <= cap; });
    u64 moves = 0;
    for (u64 c = lo; c < hi; ++c) {
      f[lock + c] = f[moving + c];
      if (!f[moving + c]) continue;
      const u64 a = f[g.part + c], d = f[dest + c];
      atomicAdd(&sh->size[a], ~f[g.cw + c] + 1);
      atomicAdd(&sh->size[d], f[g.cw + c]);
      f[g.part + c] = d;
      ++moves;
    }
    atomicAdd(&sh->moves[round & 1], moves);
    __syncthreads();
    if (b.j == 0)
      for (uint32_t p = 0; p < k; ++p) sh->inflow[p] = 0;
  }
  if (!kept)
    for (u64 c = lo; c < hi; ++c) f[g.part + c] = f[best + c];
  __syncthreads();
}

// One level of coarsening of the cluster graph, by the whole block. In each of kMatchRounds rounds,
// every node not yet taken names the neighbour of the highest rating w / (weight of u * weight of
// the neighbour's group) whose group stays within `cap` (ties to the lower index). Two free nodes
// that name each other pair; nodes that name a taken one join its group in node order while they
// fit. The rating keeps heavy groups from swallowing their neighbourhood, and joining taken
// neighbours lets nodes whose neighbours all paired shrink the graph too; between free nodes it is
// symmetric, so the strongest tie around always pairs. A round reads only the state the last one
// left, so the groups do not depend on the threads. The block then merges the groups' rows. Writes
// the fine node's coarse number to map[] and returns the contracted graph, placed from flat word
// `at`; it shares g's work arrays, which are sized for the larger graph. n == 0 if the graph shrank
// by less than an eighth or does not fit in `limit`.
// Two rounds (the first can only pair) shrink a level to about half. More let groups fill up to
// `cap` within one level, which leaves fewer levels to refine: on rings of a few thousand nodes they
// cut 20 to 35 % worse.
constexpr uint32_t kMatchRounds = 2;
__device__ inline CoarseGraph coarse_contract(const Block& b, StartShared* sh, const CoarseGraph& g, u64 map, u64 at,
                                              u64 limit, long long cap) {
  Flat f = g.f;
  CoarseGraph c = g;
  c.n = 0;
  if (map + g.n > limit) return c;
  constexpr u64 kNone = kNoKey;
  // map[u]: u's group (the node that founded it), kNone while free; weight[group]: the group's weight;
  // named[u]: the neighbour u names; joins[u]: the group u enters this round. The round's joiners of
  // group r are asking[starts[r] .. starts[r + 1]), their weights in asking_w[].
  const u64 weight = g.gain, named = g.tmp, starts = g.pre, joins = g.ext;
  const u64 asking = g.seq, asking_w = g.lock;
  u64 lo, hi;
  b.range(g.n, lo, hi);
  for (u64 u = lo; u < hi; ++u) {
    f[map + u] = kNone;
    f[weight + u] = f[g.cw + u];
  }
  __syncthreads();
  for (uint32_t round = 0; round < kMatchRounds; ++round) {
    for (u64 u = lo; u < hi; ++u) {
      f[named + u] = kNone;
      f[joins + u] = kNone;
      if (f[map + u] != kNone) continue;
      const double cu = static_cast<double>(f[g.cw + u]);
      u64 mate = kNone;
      double rating = 0;
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 v = f[g.col + e];
        if (v == u) continue;
        const u64 wv = f[map + v] != kNone ? f[weight + f[map + v]] : f[g.cw + v];
        if (static_cast<long long>(f[g.cw + u] + wv) > cap) continue;
        const double r = static_cast<double>(f[g.wt + e]) / (cu * static_cast<double>(wv));
        if (r > rating || (r == rating && mate != kNone && v < mate)) {
          rating = r;
          mate = v;
        }
      }
      f[named + u] = mate;
    }
    __syncthreads();
    auto asked = [&](u64 u) {
      const u64 v = f[named + u];
      return v != kNone && f[map + v] != kNone ? f[map + v] : kNone;
    };
    block_bucket(b, f, g.n, g.n, starts, g.stamp, asked, [&](u64 u, u64 slot) {
      f[asking + slot] = u;
      f[asking_w + slot] = f[g.cw + u];
    });
    // A group admits its joiners in node order while they fit; two free nodes that name each other
    // pair (the first one's weight takes the second's: nobody joins a free node).
    bool changed = false;
    for (u64 u = lo; u < hi; ++u) {
      const u64 start = f[starts + u], end = f[starts + u + 1];
      if (end > start) {
        sort_row(f, asking, asking_w, start, end);
        for (u64 i = start; i < end; ++i) {
          if (static_cast<long long>(f[weight + u] + f[asking_w + i]) > cap) continue;
          f[weight + u] += f[asking_w + i];
          f[joins + f[asking + i]] = u;
          changed = true;
        }
      }
      const u64 v = f[named + u];
      if (v != kNone && f[map + v] == kNone && f[named + v] == u) {
        f[joins + u] = u < v ? u : v;
        if (u < v) f[weight + u] += f[g.cw + v];
        changed = true;
      }
    }
    __syncthreads();
    for (u64 u = lo; u < hi; ++u)
      if (f[joins + u] != kNone) f[map + u] = f[joins + u];
    if (!__syncthreads_or(changed)) break;
  }
  // Groups are numbered in the order of their founders; free nodes stay on their own.
  auto first = [&](u64 u) { return f[map + u] == kNone || f[map + u] == u; };
  const u64 nc = block_scan(
      b, g.n, [&](u64 u) -> u64 { return first(u); },
      [&](u64 u, u64 upto) {
        if (first(u)) f[joins + u] = upto - 1;
      });
  for (u64 u = lo; u < hi; ++u)
    if (!first(u)) f[named + u] = f[joins + f[map + u]];
  __syncthreads();
  for (u64 u = lo; u < hi; ++u) f[map + u] = first(u) ? f[joins + u] : f[named + u];
  __syncthreads();
  if (nc * 8 > g.n * 7) return c;
  const u64 entries = f[g.off + g.n];
  c.off = at;
  c.cw = c.off + nc + 1;
  c.part = c.cw + nc;
  c.col = c.part + nc;
  c.wt = c.col + entries;
  // Each group's row is gathered, sorted and merged in [rows, rows + 2 * entries) first.
  const u64 rows = c.wt + entries, rows_wt = rows + entries;
  if (rows_wt + entries > limit) return c;
  c.n = nc;
  // Members of group r: seq[tmp[r] .. tmp[r + 1]).
  if (b.j == 0) {
    f[g.pre] = 0;
    f[c.off] = 0;
  }
  block_bucket(
      b, f, g.n, nc, g.tmp, g.perm, [&](u64 u) { return f[map + u]; }, [&](u64 u, u64 slot) { f[g.seq + slot] = u; });
  // Room for a group's row: its members' entries (prefix sums in pre[]).
  block_scan(
      b, nc,
      [&](u64 r) -> u64 {
        u64 d = 0;
        for (u64 i = f[g.tmp + r]; i < f[g.tmp + r + 1]; ++i)
          d += f[g.off + f[g.seq + i] + 1] - f[g.off + f[g.seq + i]];
        return d;
      },
      [&](u64 r, u64 upto) { f[g.pre + r + 1] = upto; });
  // A group's ties to other groups, sorted so that equal ones sit together and merge; the
  // members' order, which the atomics chose, no longer matters. gain[r]: the merged length.
  b.range(nc, lo, hi);
  for (u64 r = lo; r < hi; ++r) {
    const u64 first = f[g.pre + r];
    u64 end = first, weight = 0;
    for (u64 i = f[g.tmp + r]; i < f[g.tmp + r + 1]; ++i) {
      const u64 u = f[g.seq + i];
      weight += f[g.cw + u];
      for (u64 e = f[g.off + u]; e < f[g.off + u + 1]; ++e) {
        const u64 cv = f[map + f[g.col + e]];
        if (cv == r) continue;
        f[rows + end] = cv;
        f[rows_wt + end++] = f[g.wt + e];
      }
    }
    sort_row(f, rows, rows_wt, first, end);
    u64 out = first;
    for (u64 i = first; i < end; ++i) {
      if (out > first && f[rows + out - 1] == f[rows + i]) {
        f[rows_wt + out - 1] += f[rows_wt + i];
      } else {
        f[rows + out] = f[rows + i];
        f[rows_wt + out++] = f[rows_wt + i];
      }
    }
    f[g.gain + r] = out - first;
    f[c.cw + r] = weight;
  }
  __syncthreads();
  block_scan(
      b, nc, [&](u64 r) -> u64 { return f[g.gain + r]; }, [&](u64 r, u64 upto) { f[c.off + r + 1] = upto; });
  b.range(nc, lo, hi);
  for (u64 r = lo; r < hi; ++r)
    for (u64 i = 0; i < f[g.gain + r]; ++i) {
      f[c.col + f[c.off + r] + i] = f[rows + f[g.pre + r] + i];
      f[c.wt + f[c.off + r] + i] = f[rows_wt + f[g.pre + r] + i];
    }
  __syncthreads();
  return c;
}

// The cluster graph is coarsened level by level (coarse_contract) until it holds at most
// kCoarsestPerPart nodes a part, as many as one level of bisection places well; the coarsest is
// bisected recursively and gets the k-way passes, and every level, the coarsest too, refines its
// parts with the block's parallel k-way refinement, so each level's cut is settled at its own
// scale. One level of bisection over the 30 000 or more clusters of a million nodes places them far
// worse. The graph of the nodes themselves (`node_graph`) is coarsened further, to
// kNodeCoarsestPerPart nodes a part (or while a level shrinks by an eighth, for up to kCoarseLevels
// levels), and its finest level is the refinement rounds' to refine.
constexpr uint32_t kCoarseLevels = 12;
constexpr uint32_t kCoarsestPerPart = 32, kNodeCoarsestPerPart = 8;
__device__ __noinline__ void coarse_partition(const Block& b, StartShared* sh, const CoarseGraph& g, uint32_t k,
                                              uint32_t max_part_size, u64 limit, bool node_graph) {
  CoarseGraph level[kCoarseLevels + 1];
  u64 map[kCoarseLevels];
  level[0] = g;
  uint32_t top = 0;
  u64 at = g.heap + g.heap_cap;
  // Groups of up to 1/8 of a part still leave the bisection room to balance, and coarsen a million
  // nodes to about kCoarsestPerPart clusters a part; at 1/16 the groups fill up near twice that.
  const long long cap = static_cast<long long>(max_part_size) / 8 > 1 ? static_cast<long long>(max_part_size) / 8 : 1;
  const u64 coarsest = static_cast<u64>(node_graph ? kNodeCoarsestPerPart : kCoarsestPerPart) * k;
  while (top < kCoarseLevels && level[top].n > coarsest) {
    map[top] = at;
    const CoarseGraph c = coarse_contract(b, sh, level[top], map[top], at + level[top].n, limit, cap);
    if (c.n == 0) break;
    level[++top] = c;
    at = c.wt + c.f[c.off + c.n];
  }
  coarse_bisect(b, sh, level[top], k, max_part_size);
  coarse_kway(b, sh, level[top], k, max_part_size);
  const long long slack = node_graph ? kNodeGraphSlack : kRefineSlack;
  coarse_refine(b, sh, level[top], k, max_part_size, slack);
  Flat f = g.f;
  while (top > 0) {
    --top;
    u64 lo, hi;
    b.range(level[top].n, lo, hi);
    for (u64 u = lo; u < hi; ++u) f[level[top].part + u] = f[level[top + 1].part + f[map[top] + u]];
    __syncthreads();
    if (top > 0 || !node_graph) coarse_refine(b, sh, level[top], k, max_part_size, top == 0 ? kRefineFineSlack : slack);
  }
}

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

// Applies the moves in the given (gain) order. A move needs room in its target and must not empty its
// source; a restoring move is applied as it is. A move that finds its target full waits: a later move
// out of that part may make room (a second pass), or a blocked move the other way between the same
// two parts makes a swap. applied_moves[0]: how many were applied.
extern "C" __global__ void execute_refinement_moves(uint32_t num_moves, const int* sorted_move_nodes,
                                                    const int* sorted_move_parts, uint32_t max_part_size,
                                                    int* partition, int* part_sizes, int* applied_moves) {
  if (blockIdx.x != 0 || threadIdx.x != 0) return;
  constexpr int kSwapParts = 64;
  // waiting[from * kSwapParts + to]: 1 + the index of a blocked move, 0 for none.
  uint32_t waiting[kSwapParts * kSwapParts];
  for (int i = 0; i < kSwapParts * kSwapParts; ++i) waiting[i] = 0;
  const int cap = static_cast<int>(max_part_size);
  int applied = 0;
  for (int pass = 0; pass < 2; ++pass) {
    const int before = applied;
    for (uint32_t i = 0; i < num_moves; ++i) {
      const int v = sorted_move_nodes[i];
      const int raw = sorted_move_parts[i];
      const bool forced = (raw & kForced) != 0;
      const int to = raw & ~kForced;
      if (v < 0 || to < 0) continue;
      const int from = partition[v];
      if (from == to) continue;
      if (!forced) {
        if (from >= 0 && part_sizes[from] <= 1) continue;
        if (part_sizes[to] >= cap) {
          if (from < 0 || from >= kSwapParts || to >= kSwapParts) continue;
          const uint32_t back = waiting[to * kSwapParts + from];
          if (back != 0) {
            // The blocked move the other way, if its node is still where it was, swaps with this one.
            waiting[to * kSwapParts + from] = 0;
            const int u = sorted_move_nodes[back - 1];
            if (partition[u] == to) {
              partition[u] = from;
              partition[v] = to;
              applied += 2;
              continue;
            }
          }
          if (waiting[from * kSwapParts + to] == 0) waiting[from * kSwapParts + to] = i + 1;
          continue;
        }
      }
      partition[v] = to;
      if (from >= 0) --part_sizes[from];
      ++part_sizes[to];
      ++applied;
    }
    if (applied == before) break;
  }
  applied_moves[0] = applied;
}
KAV_KERNEL(execute_refinement_moves);

// Leaves every node in a part below num_parts with every part between min_part_size and max_part_size
// nodes whenever num_parts * min_part_size <= num_nodes <= num_parts * max_part_size. A feasible input
// is left unchanged. part_sizes is recounted, not trusted.
extern "C" __global__ void balance_final(uint32_t num_nodes, uint32_t num_parts, uint32_t min_part_size,
                                         uint32_t max_part_size, int* partition, int* part_sizes) {
  if (blockIdx.x != 0 || threadIdx.x != 0 || num_parts == 0) return;
  const uint32_t k = num_parts;
  const int cap = static_cast<int>(max_part_size);
  const int floor_size = static_cast<int>(min_part_size < max_part_size ? min_part_size : max_part_size);
  for (uint32_t p = 0; p < k; ++p) part_sizes[p] = 0;
  for (uint32_t v = 0; v < num_nodes; ++v) {
    const int p = partition[v];
    if (p >= 0 && static_cast<uint32_t>(p) < k) ++part_sizes[p];
  }
  // Unassign nodes outside the parts and the surplus of overfull parts.
  for (uint32_t v = 0; v < num_nodes; ++v) {
    const int p = partition[v];
    if (p < 0 || static_cast<uint32_t>(p) >= k) {
      partition[v] = -1;
    } else if (part_sizes[p] > cap) {
      --part_sizes[p];
      partition[v] = -1;
    }
  }
  // Unassigned nodes fill parts below the floor first, then any part with room; with no room left
  // anywhere (too many nodes) they go to the last part.
  uint32_t low = 0, open = 0;
  for (uint32_t v = 0; v < num_nodes; ++v) {
    if (partition[v] >= 0) continue;
    while (low < k && part_sizes[low] >= floor_size) ++low;
    uint32_t to;
    if (low < k) {
      to = low;
    } else {
      while (open < k && part_sizes[open] >= cap) ++open;
      to = open < k ? open : k - 1;
    }
    partition[v] = static_cast<int>(to);
    ++part_sizes[to];
  }
  // Parts still below the floor take nodes from parts above it.
  low = 0;
  for (uint32_t v = 0; v < num_nodes; ++v) {
    while (low < k && part_sizes[low] >= floor_size) ++low;
    if (low == k) break;
    const int p = partition[v];
    if (part_sizes[p] > floor_size) {
      --part_sizes[p];
      partition[v] = static_cast<int>(low);
      ++part_sizes[low];
    }
  }
}
KAV_KERNEL(balance_final);
