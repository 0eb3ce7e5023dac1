// The generator's own 64-part partition of a hypergraph instance: recursive bisection in five levels.
//
// Parts are numbered as the nodes of a binary tree while the levels run: the root is 1 and the halves
// of part h are 2h and 2h + 1, so a block finds its part's nodes by their number alone.
// initialize_partitioning puts every node into the root, greedy_bipartition at level L splits every
// part of depth L - 1, and finalize_bipartition turns the depth-6 tree numbers 64..127 into 0..63.
// finalize_bipartition sees no adjacency, so the last level (5) splits each part twice and every cut
// is chosen by connectivity.
//
// Only nodes that some hyperedge contains count towards the balance: the others are dropped from the
// instance before part sizes matter. Every split halves the counted nodes of its part exactly (the
// first half gets the odd one), so each final part holds floor(n / 64) or ceil(n / 64) of them.
//
// One split is done by one block of 1024 threads, which owns the part's nodes for the launch:
//  1. growth: starting from a seed, the first half grows in rounds, each taking the best-connected
//     candidates (their hyperedges already touched by the half versus those they would open);
//  2. refinement: rounds of exchanges between the halves, best pairs first by the exact change in
//     cut hyperedges; a round that does not lower the cut is undone and retried with fewer pairs.
// Per-hyperedge state lives in the launch's bit buffers (one bit per hyperedge per block, four
// bit sets per split, two of them borrowed from the idle odd block of the pair); per-node state lives
// in the node's own baseline_partition entry until the final number is written; partition_snapshot
// says which part a node was in before the launch.
//
// Determinism: a node is written by the one block that owns its part, bit sets change only by
// atomicOr (whose result does not depend on order), histograms only by atomicAdd, and every choice
// between equal candidates follows a fixed order of the nodes, found by scans over per-thread ranges
// of consecutive positions in it. That order scatters the node numbers, which before the shuffle
// follow the generator's hidden layout: the baseline must find the structure from the hyperedges.
#include "kav/kernels/portable.cuh"

// The kernels are in the namespace too: the GPU module compiles every kernel source as one unit.
namespace kav_baseline {

constexpr uint32_t kMaxThreads = 1024;
constexpr uint32_t kBuckets = 1024;  // score keys of growth and refinement, 0 .. kBuckets - 1
constexpr uint32_t kFinalLevel = 5;
constexpr uint32_t kGrowRounds = 32;                  // growth takes about 1/kGrowRounds of the half per round
constexpr uint32_t kMaxGrowRounds = 4 * kGrowRounds;  // after that, rounds stop waiting for the region
constexpr uint32_t kRefineRounds = 12;
constexpr uint32_t kRefineTries = 4;

// A node's working entry in baseline_partition while its block splits its part.
constexpr uint32_t kSecondHalf = 1u;     // first split: in the second half
constexpr uint32_t kSecondQuarter = 2u;  // second split of the last level: in its second half
constexpr uint32_t kMoved = 4u;          // moved in the current refinement try
constexpr uint32_t kKeyShift = 8;        // the node's score key of the current round
constexpr uint32_t kLowBits = (1u << kKeyShift) - 1;

// Growth keys: 0 for nodes that are no candidate, 1..63 for candidates that touch none of the half's
// hyperedges (more hyperedges first: a new seed should open a large region), 64 and up by score, the
// hyperedges a candidate shares with the half less those it would open (a candidate that shares no
// hyperedge with another member scores 0: it costs nothing anywhere).
constexpr int kFrontierKey = 64;
constexpr int kScoreOffset = 480;
// Refinement keys: gain + kGainOffset, clamped.
constexpr int kGainOffset = int(kBuckets) / 2;

// Dynamic shared memory words (the launch gives 400 bytes): per-chunk totals of the scans, then
// values that thread 0 hands to the block.
constexpr uint32_t kChunkTotals = 0;  // 32 words
constexpr uint32_t kResult = 32;      // a scan total, or the node count of a growth round
constexpr uint32_t kThreshold = 33;   // two thresholds and two takes for the selections
constexpr uint32_t kTake = 35;
constexpr uint32_t kPairs = 37;

struct Block {
  uint32_t* shared;  // dynamic shared memory
  uint32_t* slots;   // one word per thread
  uint32_t* hist;    // 2 * kBuckets
};

__device__ __forceinline__ uint32_t clamp_key(int v, int lo, int hi) {
  return static_cast<uint32_t>(v < lo ? lo : (v > hi ? hi : v));
}

// Exclusive prefix sum of one value per thread, in thread order; `total` gets the sum of all.
__device__ uint32_t block_scan(const Block& b, uint32_t v, uint32_t& total) {
  const uint32_t t = threadIdx.x, n = blockDim.x, chunks = (n + 31) / 32;
  b.slots[t] = v;
  __syncthreads();
  if (t < chunks) {
    uint32_t s = 0;
    for (uint32_t i = t * 32; i < t * 32 + 32 && i < n; ++i) {
      const uint32_t x = b.slots[i];
      b.slots[i] = s;
      s += x;
    }
    b.shared[kChunkTotals + t] = s;
  }
  __syncthreads();
  if (t == 0) {
    uint32_t s = 0;
    for (uint32_t c = 0; c < chunks; ++c) {
      const uint32_t x = b.shared[kChunkTotals + c];
      b.shared[kChunkTotals + c] = s;
      s += x;
    }
    b.shared[kResult] = s;
  }
  __syncthreads();
  const uint32_t r = b.slots[t] + b.shared[kChunkTotals + t / 32];
  total = b.shared[kResult];
  __syncthreads();
  return r;
}

__device__ uint32_t block_sum(const Block& b, uint32_t v) {
  uint32_t total;
  block_scan(b, v, total);
  return total;
}

__device__ __forceinline__ bool has(const unsigned long long* set, uint32_t e) {
  return (set[e >> 6] >> (e & 63)) & 1ull;
}

// Counts one pin of hyperedge e, saturating at two: `one` holds the hyperedges with at least one pin
// counted, `two` those with at least two, whatever the order of the calls.
__device__ __forceinline__ void count_pin(unsigned long long* one, unsigned long long* two, uint32_t e) {
  const unsigned long long bit = 1ull << (e & 63);
  if (atomicOr(&one[e >> 6], bit) & bit) atomicOr(&two[e >> 6], bit);
}

// Among the keys counted in hist (one bucket per key), the `take` best: every key above `threshold`
// and the first `in_threshold` nodes of key `threshold` in the tie-break order. Returns the number
// available when fewer than `take` have a key of at least `lowest`.
__device__ uint32_t find_threshold(const uint32_t* hist, uint32_t take, uint32_t lowest, uint32_t& threshold,
                                   uint32_t& in_threshold) {
  uint32_t above = 0;
  for (uint32_t k = kBuckets; k-- > lowest;) {
    if (above + hist[k] >= take) {
      threshold = k;
      in_threshold = take - above;
      return take;
    }
    above += hist[k];
  }
  threshold = lowest;
  in_threshold = lowest < kBuckets ? hist[lowest] : 0;
  return above;
}

struct Graph {
  uint32_t num_nodes, num_hyperedges, words;
  uint32_t step;  // coprime to num_nodes: position q of the tie-break order is node q * step mod num_nodes
  const uint32_t* node_hyperedges;
  const uint32_t* node_offsets;
  const uint32_t* weights;   // partition_aux: non-zero for nodes that count
  const uint32_t* snapshot;  // the parts before this launch
  uint32_t* work;            // baseline_partition
};

// One bisection: of the nodes of tree part `code` in the snapshot, those whose `parent_bit` equals
// `parent_side` (parent_bit 0: all of them). `side_bit` marks the second half.
struct Split {
  uint32_t code, parent_bit, parent_side, side_bit;
  unsigned long long* set[4];
};

__device__ __forceinline__ bool member(const Graph& g, const Split& s, uint32_t v) {
  if (g.snapshot[v] != s.code || g.weights[v] == 0) return false;
  return s.parent_bit == 0 || ((g.work[v] & s.parent_bit) != 0) == (s.parent_side != 0);
}

__device__ __forceinline__ void thread_range(uint32_t n, uint32_t& lo, uint32_t& hi) {
  lo = static_cast<uint32_t>(uint64_t{n} * threadIdx.x / blockDim.x);
  hi = static_cast<uint32_t>(uint64_t{n} * (threadIdx.x + 1) / blockDim.x);
}

__device__ __forceinline__ void set_key(uint32_t* w, uint32_t key) { *w = (*w & kLowBits) | (key << kKeyShift); }
__device__ __forceinline__ uint32_t key_of(uint32_t w) { return w >> kKeyShift; }

__device__ void clear_sets(const Graph& g, const Split& s) {
  for (uint32_t i = threadIdx.x; i < g.words; i += blockDim.x)
    for (int k = 0; k < 4; ++k) s.set[k][i] = 0;
  __syncthreads();
}

// Hyperedge sets of the current halves: set 0/1 at least one/two pins in the first half, 2/3 in the
// second.
__device__ void count_halves(const Graph& g, const Split& s) {
  clear_sets(g, s);
  uint32_t lo, hi;
  thread_range(g.num_nodes, lo, hi);
  for (uint32_t v = lo; v < hi; ++v) {
    if (!member(g, s, v)) continue;
    const int half = (g.work[v] & s.side_bit) ? 2 : 0;
    for (uint32_t i = g.node_offsets[v]; i < g.node_offsets[v + 1]; ++i) {
      const uint32_t e = g.node_hyperedges[i];
      if (e < g.num_hyperedges) count_pin(s.set[half], s.set[half + 1], e);
    }
  }
  __syncthreads();
}

// Hyperedges with pins in both halves.
__device__ uint32_t cut_of(const Block& b, const Graph& g, const Split& s) {
  uint32_t c = 0;
  for (uint32_t i = threadIdx.x; i < g.words; i += blockDim.x) c += __popcll(s.set[0][i] & s.set[2][i]);
  return block_sum(b, c);
}

// Applies `fn` to the selected nodes: candidates (per `is_candidate`) whose key lies above `threshold`,
// and the first `in_threshold` of those with key `threshold` in the order of g.step. That order, not
// node numbers, settles ties, since node numbers may carry the instance's structure.
template <class Candidate, class Fn>
__device__ void for_selected(const Block& b, const Graph& g, uint32_t threshold, uint32_t in_threshold,
                             Candidate is_candidate, Fn fn) {
  uint32_t lo, hi;
  thread_range(g.num_nodes, lo, hi);
  const uint32_t first = lo < hi ? static_cast<uint32_t>(uint64_t{lo} * g.step % g.num_nodes) : 0;
  auto next = [&](uint32_t v) { return v >= g.num_nodes - g.step ? v - (g.num_nodes - g.step) : v + g.step; };
  uint32_t mine = 0;
  for (uint32_t q = lo, v = first; q < hi; ++q, v = next(v))
    if (is_candidate(v) && key_of(g.work[v]) == threshold) ++mine;
  uint32_t total;
  uint32_t rank = block_scan(b, mine, total);
  for (uint32_t q = lo, v = first; q < hi; ++q, v = next(v)) {
    if (!is_candidate(v)) continue;
    const uint32_t k = key_of(g.work[v]);
    if (k > threshold || (k == threshold && rank++ < in_threshold)) fn(v);
  }
  __syncthreads();
}

// Grows the first half from the members, which all start in the second half, to `target` nodes.
__device__ void grow(const Block& b, const Graph& g, const Split& s, uint32_t target) {
  // With every member in the second half, count_halves leaves set 0 empty and set 3 the hyperedges
  // with at least two member pins.
  count_halves(g, s);
  unsigned long long* touched = s.set[0];  // hyperedges with a pin in the first half
  const unsigned long long* shared2 = s.set[3];
  uint32_t lo, hi;
  thread_range(g.num_nodes, lo, hi);

  auto candidate = [&](uint32_t v) { return member(g, s, v) && (g.work[v] & s.side_bit); };
  const uint32_t batch = (target + kGrowRounds - 1) / kGrowRounds;
  uint32_t grown = 0;
  for (uint32_t round = 0; grown < target; ++round) {
    for (uint32_t k = threadIdx.x; k < kBuckets; k += blockDim.x) b.hist[k] = 0;
    __syncthreads();
    for (uint32_t v = lo; v < hi; ++v) {
      if (!candidate(v)) continue;
      int inside = 0, outside = 0;
      for (uint32_t i = g.node_offsets[v]; i < g.node_offsets[v + 1]; ++i) {
        const uint32_t e = g.node_hyperedges[i];
        if (e >= g.num_hyperedges || !has(shared2, e)) continue;  // a hyperedge no other member shares
        if (has(touched, e))
          ++inside;
        else
          ++outside;
      }
      const uint32_t key = inside == 0 && outside > 0 ? 1 + clamp_key(outside, 0, kFrontierKey - 2)
                                                      : kFrontierKey + clamp_key(inside - outside + kScoreOffset, 0,
                                                                                 int(kBuckets) - 1 - kFrontierKey);
      set_key(&g.work[v], key);
      atomicAdd(&b.hist[key], 1u);
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      uint32_t want = target - grown < batch ? target - grown : batch;
      uint32_t threshold, in_threshold;
      const uint32_t frontier = find_threshold(b.hist, want, kFrontierKey, threshold, in_threshold);
      if (frontier < want && round >= kMaxGrowRounds) {
        find_threshold(b.hist, want, 1, threshold, in_threshold);  // too many rounds: fill from anywhere
      } else if (frontier == 0) {
        want = 1;  // the half's region is closed: open a new one at the best remaining seed
        find_threshold(b.hist, want, 1, threshold, in_threshold);
      } else if (frontier < want) {
        want = frontier;
      }
      b.shared[kThreshold] = threshold;
      b.shared[kTake] = in_threshold;
      b.shared[kResult] = want;
    }
    __syncthreads();
    // Thread 0 writes these words again only after the barriers of the selection.
    const uint32_t threshold = b.shared[kThreshold], in_threshold = b.shared[kTake], want = b.shared[kResult];
    for_selected(b, g, threshold, in_threshold, candidate, [&](uint32_t v) {
      g.work[v] &= ~s.side_bit;
      for (uint32_t i = g.node_offsets[v]; i < g.node_offsets[v + 1]; ++i) {
        const uint32_t e = g.node_hyperedges[i];
        if (e < g.num_hyperedges) atomicOr(&touched[e >> 6], 1ull << (e & 63));
      }
    });
    grown += want;
  }
}

// Change in cut hyperedges if v moved to the other half, from the pin counts of count_halves.
__device__ int gain_of(const Graph& g, const Split& s, uint32_t v) {
  const int own = (g.work[v] & s.side_bit) ? 2 : 0, other = 2 - own;
  int gain = 0;
  for (uint32_t i = g.node_offsets[v]; i < g.node_offsets[v + 1]; ++i) {
    const uint32_t e = g.node_hyperedges[i];
    if (e >= g.num_hyperedges) continue;
    const bool others_here = has(s.set[own + 1], e), others_there = has(s.set[other], e);
    if (!others_here && others_there) ++gain;  // v was its half's only pin of a cut hyperedge
    if (others_here && !others_there) --gain;  // the hyperedge was whole in v's half
  }
  return gain;
}

// Exchanges between the halves while they lower the cut; the halves keep their sizes.
__device__ void refine(const Block& b, const Graph& g, const Split& s) {
  auto is_member = [&](uint32_t v) { return member(g, s, v); };
  uint32_t lo, hi;
  thread_range(g.num_nodes, lo, hi);
  count_halves(g, s);
  uint32_t cut = cut_of(b, g, s);
  for (uint32_t round = 0; round < kRefineRounds && cut > 0; ++round) {
    for (uint32_t k = threadIdx.x; k < 2 * kBuckets; k += blockDim.x) b.hist[k] = 0;
    __syncthreads();
    for (uint32_t v = lo; v < hi; ++v) {
      if (!is_member(v)) continue;
      const uint32_t key = clamp_key(gain_of(g, s, v) + kGainOffset, 0, int(kBuckets) - 1);
      g.work[v] &= ~kMoved;
      set_key(&g.work[v], key);
      atomicAdd(&b.hist[((g.work[v] & s.side_bit) ? kBuckets : 0) + key], 1u);
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      // Pair the best moves of the two halves while a pair gains.
      const uint32_t* ha = b.hist;
      const uint32_t* hb = b.hist + kBuckets;
      uint32_t ka = kBuckets - 1, kb = kBuckets - 1, left_a = ha[ka], left_b = hb[kb], pairs = 0;
      for (;;) {
        while (left_a == 0 && ka > 0) left_a = ha[--ka];
        while (left_b == 0 && kb > 0) left_b = hb[--kb];
        if (left_a == 0 || left_b == 0 || int(ka) + int(kb) - 2 * kGainOffset <= 0) break;
        const uint32_t n = left_a < left_b ? left_a : left_b;
        pairs += n;
        left_a -= n;
        left_b -= n;
      }
      b.shared[kPairs] = pairs;
    }
    __syncthreads();
    uint32_t pairs = b.shared[kPairs];
    bool improved = false;
    for (uint32_t attempt = 0; attempt < kRefineTries && pairs > 0 && !improved; ++attempt, pairs /= 2) {
      if (threadIdx.x == 0) {
        for (int half = 0; half < 2; ++half)
          find_threshold(b.hist + half * kBuckets, pairs, 0, b.shared[kThreshold + half], b.shared[kTake + half]);
      }
      __syncthreads();
      for (int half = 0; half < 2; ++half) {
        const uint32_t threshold = b.shared[kThreshold + half], in_threshold = b.shared[kTake + half];
        auto in_half = [&](uint32_t v) {
          return is_member(v) && ((g.work[v] & s.side_bit) != 0) == (half == 1) && !(g.work[v] & kMoved);
        };
        for_selected(b, g, threshold, in_threshold, in_half, [&](uint32_t v) { g.work[v] ^= s.side_bit | kMoved; });
      }
      count_halves(g, s);
      const uint32_t now = cut_of(b, g, s);
      if (now < cut) {
        cut = now;
        improved = true;
      } else {
        for (uint32_t v = lo; v < hi; ++v)
          if (is_member(v) && (g.work[v] & kMoved)) g.work[v] ^= s.side_bit | kMoved;
        __syncthreads();
      }
    }
    if (!improved) break;
  }
}

// Splits the members of `s` into halves: all start in the second half, the first grows to half of them
// (rounded up), then both are refined.
__device__ void bisect(const Block& b, const Graph& g, const Split& s) {
  uint32_t lo, hi, mine = 0;
  thread_range(g.num_nodes, lo, hi);
  for (uint32_t v = lo; v < hi; ++v)
    if (member(g, s, v)) {
      g.work[v] |= s.side_bit;
      ++mine;
    }
  const uint32_t n = block_sum(b, mine);
  if (n < 2) {
    for (uint32_t v = lo; v < hi; ++v)
      if (member(g, s, v)) g.work[v] &= ~s.side_bit;
    __syncthreads();
    return;
  }
  grow(b, g, s, (n + 1) / 2);
  refine(b, g, s);
}

__device__ uint32_t gcd(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// About 0.618 n and coprime to n, so that consecutive positions land far apart among the nodes.
__device__ uint32_t order_step(uint32_t n) {
  uint32_t step = static_cast<uint32_t>((uint64_t{n} * 2654435769u) >> 32);
  while (n > 1 && gcd(step, n) != 1) ++step;
  return step;
}

// Every node starts in the root part; partition_aux marks the nodes that count towards the balance.
extern "C" __global__ void initialize_partitioning(uint32_t num_nodes, const uint32_t* node_degrees,
                                                   uint32_t* baseline_partition, uint32_t* partition_aux) {
  const uint32_t v = blockIdx.x * blockDim.x + threadIdx.x;
  if (v >= num_nodes) return;
  baseline_partition[v] = 1;
  partition_aux[v] = node_degrees[v] > 0 ? 1u : 0u;
}
KAV_KERNEL(initialize_partitioning);

// Level L (1 to 5): block 2p splits tree part 2^(L-1) + p; odd blocks lend it their bit sets.
// The host launches kMaxThreads threads a block; the bound keeps the registers within what a GPU
// multiprocessor gives a block of that size (64 each; without the 1, ptxas settles on 32 and spills
// five times as much).
extern "C" __global__ void __launch_bounds__(kMaxThreads, 1)
    greedy_bipartition(uint32_t level, uint32_t num_nodes, uint32_t num_hyperedges, const uint32_t* node_hyperedges,
                       const uint32_t* node_offsets, const uint32_t* partition_aux, const uint32_t* node_degrees,
                       const uint32_t* partition_snapshot, uint32_t* baseline_partition,
                       unsigned long long* hyperedge_bits_0, unsigned long long* hyperedge_bits_1) {
  (void)node_degrees;  // partition_aux already says which nodes count
  KAV_DYNAMIC_SHARED(uint32_t, dynamic);
  __shared__ uint32_t slots[kMaxThreads];
  __shared__ uint32_t hist[2 * kBuckets];
  // Blocks beyond the level's parts have no bit sets of their own.
  if (level == 0 || level > 31 || (blockIdx.x & 1) || blockIdx.x >= (1u << level) || blockDim.x > kMaxThreads) return;
  const uint32_t p = blockIdx.x >> 1, code = (1u << (level - 1)) + p;
  const Block b{dynamic, slots, hist};
  const uint32_t words = (num_hyperedges + 63) >> 6;
  const Graph g{num_nodes,         num_hyperedges, words,         order_step(num_nodes),
                node_hyperedges,   node_offsets,   partition_aux, partition_snapshot,
                baseline_partition};
  unsigned long long* own0 = hyperedge_bits_0 + uint64_t{2 * p} * words;
  unsigned long long* own1 = hyperedge_bits_1 + uint64_t{2 * p} * words;
  Split first{code, 0, 0, kSecondHalf, {own0, own0 + words, own1, own1 + words}};

  uint32_t lo, hi;
  thread_range(num_nodes, lo, hi);
  for (uint32_t v = lo; v < hi; ++v)
    if (partition_snapshot[v] == code) baseline_partition[v] = 0;
  __syncthreads();
  bisect(b, g, first);
  const bool twice = level == kFinalLevel;
  if (twice) {
    for (uint32_t half = 0; half < 2; ++half) {
      Split second = first;
      second.parent_bit = kSecondHalf;
      second.parent_side = half;
      second.side_bit = kSecondQuarter;
      bisect(b, g, second);
    }
  }
  for (uint32_t v = lo; v < hi; ++v) {
    if (partition_snapshot[v] != code) continue;
    const uint32_t w = baseline_partition[v];
    const uint32_t child = 2 * code + (w & kSecondHalf);
    baseline_partition[v] = twice ? 2 * child + ((w & kSecondQuarter) ? 1 : 0) : child;
  }
}
KAV_KERNEL_WITH_BARRIERS(greedy_bipartition);

// Tree part numbers to part numbers: the last level's numbers num_parts .. 2 num_parts - 1 (num_parts
// being 64, a power of two) become 0 .. num_parts - 1 by taking them modulo num_parts, which also
// keeps any other number in range.
extern "C" __global__ void finalize_bipartition(uint32_t num_nodes, uint32_t num_parts, uint32_t* baseline_partition) {
  if (num_parts == 0) return;
  for (uint32_t v = blockIdx.x * blockDim.x + threadIdx.x; v < num_nodes; v += gridDim.x * blockDim.x)
    baseline_partition[v] %= num_parts;
}
KAV_KERNEL(finalize_bipartition);

}  // namespace kav_baseline
