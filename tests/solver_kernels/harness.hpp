// Hypergraphs for the partitioner's kernels, and a host driver that runs the kernels on simgpu in the
// order and with the host steps of the solver: clustering, preferences, stable sort by priority,
// initial assignment, up to kMaxIterations rounds of propose / stable sort / apply, final balancing.
#pragma once

#include <cuda.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kav/kernels/solver/rounds.h"
#include "sim_fixture.hpp"
#include "simgpu/control.hpp"
#include "support/metric.hpp"

namespace solver_kernels {

// Both adjacency directions in the challenge's compressed layout.
struct Hypergraph {
  // The members of hyperedge e are hyperedge_nodes from hyperedge_offsets[e] up to
  // hyperedge_offsets[e + 1], and node_offsets indexes node_hyperedges the same way. A maximum
  // part size of 0 is only a placeholder until build sets it.
  uint32_t num_nodes = 0, num_parts = 64, max_part_size = 0;
  std::vector<uint32_t> hyperedge_offsets{0}, hyperedge_nodes, node_offsets, node_hyperedges;
  // Relies on the leading 0 in the offsets: without it the subtraction would wrap around for an
  // empty graph.
  uint32_t num_hyperedges() const { return static_cast<uint32_t>(hyperedge_offsets.size() - 1); }
};

// The challenge's bound: ceil(num_nodes / num_parts * 1.03) in single precision.
inline uint32_t part_bound(uint32_t n, uint32_t k) {
  // For 1000 nodes in 64 parts: 15.625 * 1.03 is about 16.09, which rounds up to 17.
  return static_cast<uint32_t>(std::ceil(static_cast<float>(n) / static_cast<float>(k) * 1.03f));
}

// Every node in edges must be below n, because it indexes the per-node lists. A max_part of 0
// selects the challenge's bound; another value lets a test set a tighter or looser one.
inline Hypergraph build(uint32_t n, const std::vector<std::vector<uint32_t>>& edges, uint32_t k,
                        uint32_t max_part = 0) {
  Hypergraph h;
  h.num_nodes = n;
  h.num_parts = k;
  h.max_part_size = max_part ? max_part : part_bound(n, k);
  std::vector<std::vector<uint32_t>> of_node(n);
  // Hyperedges are visited in ascending order, so each node's list comes out ascending. With 3
  // nodes and hyperedges {0, 2} and {2, 1}, node_offsets becomes 0, 1, 2, 4 and node_hyperedges 0,
  // 1, 0, 1.
  for (uint32_t e = 0; e < edges.size(); ++e) {
    for (uint32_t v : edges[e]) {
      h.hyperedge_nodes.push_back(v);
      of_node[v].push_back(e);
    }
    h.hyperedge_offsets.push_back(static_cast<uint32_t>(h.hyperedge_nodes.size()));
  }
  h.node_offsets.push_back(0);
  for (auto& l : of_node) {
    h.node_hyperedges.insert(h.node_hyperedges.end(), l.begin(), l.end());
    h.node_offsets.push_back(static_cast<uint32_t>(h.node_hyperedges.size()));
  }
  return h;
}

// Nodes on a hidden torus grid, renumbered at random; each hyperedge draws a power-law size and a
// power-law reach around a random centre, with some members drawn anywhere. uniform = true draws
// every member anywhere (no structure to find).
inline Hypergraph synthesize(uint32_t n, uint32_t m, uint64_t seed, bool uniform = false, uint32_t k = 64,
                             uint32_t max_size = 120) {
  std::mt19937_64 rng(seed);
  // The top 53 bits scaled by 2^-53 give a value from 0 up to but never 1.
  auto unit = [&] { return static_cast<double>(rng() >> 11) * 0x1.0p-53; };
  // Rounded up, so the grid can have more cells than nodes: 10 nodes give side 4, and cells 10 to
  // 15 name no node.
  const uint32_t side = static_cast<uint32_t>(std::ceil(std::sqrt(static_cast<double>(n))));
  std::vector<uint32_t> label(n);
  std::iota(label.begin(), label.end(), 0u);
  // A shuffle written out by hand, so the numbering for a seed does not depend on the standard
  // library's std::shuffle. It needs n of at least 1, since n - 1 is unsigned.
  for (uint32_t i = n - 1; i > 0; --i) std::swap(label[i], label[rng() % (i + 1)]);
  std::vector<std::vector<uint32_t>> edges;
  for (uint32_t e = 0; e < m; ++e) {
    // Sizes and reaches: inverse transforms of x^-2.5 on [2, max_size] and x^-2 on [1, side / 3].
    const double a = 2.0, b = max_size;
    // A draw near 0 gives a size near 2 and a draw near 1 approaches max_size. With max_size 120 a
    // draw of 0.5 gives about 3.17, cut to 3, so most hyperedges are small.
    const double size_draw = std::pow(std::pow(a, -1.5) - unit() * (std::pow(a, -1.5) - std::pow(b, -1.5)), -1.0 / 1.5);
    const uint32_t size = std::min<uint32_t>(static_cast<uint32_t>(size_draw), n);
    const double reach = 1.0 / (1.0 - unit() * (1.0 - 3.0 / side));
    const uint32_t centre = static_cast<uint32_t>(rng() % n);
    const int cx = static_cast<int>(centre % side), cy = static_cast<int>(centre / side);
    std::set<uint32_t> members;
    // Repeated nodes and empty cells add nothing, and a small reach may offer fewer distinct nodes
    // than wanted, so the tries are capped: 80 for a size of 4. The hyperedge then stays smaller
    // than drawn.
    for (uint32_t tries = 0; members.size() < size && tries < 20 * size; ++tries) {
      uint32_t node;
      if (uniform || unit() < 0.1) {
        node = static_cast<uint32_t>(rng() % n);
      } else {
        // The radius grows with the square root of the size, so the square's area keeps pace with
        // the members wanted: size 16 at reach 2 gives radius 4, a square of 9 by 9 cells.
        const int r = std::max(1, static_cast<int>(reach * std::sqrt(static_cast<double>(size)) / 2));
        const int dx = static_cast<int>(rng() % (2 * r + 1)) - r, dy = static_cast<int>(rng() % (2 * r + 1)) - r;
        // The remainder of a negative number is negative in C++, hence the added side and second
        // remainder: on side 10, column 1 moved by -3 gives -2, then 8.
        const int x = ((cx + dx) % static_cast<int>(side) + static_cast<int>(side)) % static_cast<int>(side);
        const int y = ((cy + dy) % static_cast<int>(side) + static_cast<int>(side)) % static_cast<int>(side);
        node = static_cast<uint32_t>(y) * side + static_cast<uint32_t>(x);
        if (node >= n) continue;
      }
      members.insert(label[node]);
    }
    // A hyperedge with a single member can never be cut, so it is dropped and the graph may have
    // fewer than m hyperedges.
    if (members.size() >= 2) edges.emplace_back(members.begin(), members.end());
  }
  return build(n, edges, k);
}

inline uint64_t connectivity(const Hypergraph& h, const std::vector<int>& partition) {
  return kav_test::connectivity_metric(h.hyperedge_offsets, h.hyperedge_nodes, partition);
}

// Empty text when every node has a part and every part holds 1 to max_part_size nodes.
inline std::string infeasibility(const Hypergraph& h, const std::vector<int>& partition) {
  // The length is checked before the loop indexes by node, and each part before it indexes sizes.
  // Only the first problem found is reported.
  if (partition.size() != h.num_nodes) return "wrong length";
  std::vector<uint32_t> sizes(h.num_parts, 0);
  for (uint32_t v = 0; v < h.num_nodes; ++v) {
    if (partition[v] < 0 || static_cast<uint32_t>(partition[v]) >= h.num_parts)
      return "node " + std::to_string(v) + " in part " + std::to_string(partition[v]);
    ++sizes[partition[v]];
  }
  for (uint32_t p = 0; p < h.num_parts; ++p)
    if (sizes[p] < 1 || sizes[p] > h.max_part_size)
      return "part " + std::to_string(p) + " holds " + std::to_string(sizes[p]);
  return "";
}

inline std::vector<int> random_balanced(uint32_t n, uint32_t k, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<int> p(n);
  // Part sizes differ by at most one, and the swaps below keep them: 10 nodes in 4 parts give
  // sizes 3, 3, 2, 2.
  for (uint32_t v = 0; v < n; ++v) p[v] = static_cast<int>(v % k);
  for (uint32_t i = n - 1; i > 0; --i) std::swap(p[i], p[rng() % (i + 1)]);
  return p;
}

// ASSERT_EQ returns from the enclosing function on failure, so this fits only in functions that
// return void.
#define SK_CU(expr) ASSERT_EQ(CUDA_SUCCESS, (expr)) << #expr

// A device buffer that frees itself.
struct DeviceBuffer {
  CUdeviceptr ptr = 0;
  size_t bytes = 0;
  DeviceBuffer() = default;
  // An allocation of zero bytes is an error in CUDA, so an empty buffer gets 4 bytes. The memory
  // starts zeroed. The checks are EXPECT because ASSERT cannot be used in a constructor.
  explicit DeviceBuffer(size_t b) : bytes(b ? b : 4) {
    EXPECT_EQ(CUDA_SUCCESS, cuMemAlloc_v2(&ptr, bytes));
    EXPECT_EQ(CUDA_SUCCESS, cuMemsetD8_v2(ptr, 0, bytes));
  }
  // Delegates to the size constructor, so an empty vector still yields a valid device address to
  // pass to a kernel.
  template <class T>
  explicit DeviceBuffer(const std::vector<T>& v) : DeviceBuffer(v.size() * sizeof(T)) {
    if (!v.empty()) EXPECT_EQ(CUDA_SUCCESS, cuMemcpyHtoD_v2(ptr, v.data(), v.size() * sizeof(T)));
  }
  // A copy would free the same device memory twice. Deleting the copies also leaves no implicit
  // move, so buffers are passed by reference or by their ptr.
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  ~DeviceBuffer() {
    if (ptr) cuMemFree_v2(ptr);
  }
  // Reads n elements from the start of the buffer; n * sizeof(T) must not exceed bytes.
  template <class T>
  std::vector<T> read(size_t n) const {
    std::vector<T> v(n);
    if (n) EXPECT_EQ(CUDA_SUCCESS, cuMemcpyDtoH_v2(v.data(), ptr, n * sizeof(T)));
    return v;
  }
  template <class T>
  void write(const std::vector<T>& v) {
    if (!v.empty()) EXPECT_EQ(CUDA_SUCCESS, cuMemcpyHtoD_v2(ptr, v.data(), v.size() * sizeof(T)));
  }
};

// Indices ordered by descending signed key, ties by ascending index (the host's stable sorts).
inline std::vector<uint32_t> by_priority(const std::vector<int>& key, const std::vector<uint32_t>& among) {
  // Ties keep the order of among, so it must be ascending for ties to go by index. Keys 3, 7, 3, 7
  // over indices 0 to 3 give 1, 3, 0, 2.
  std::vector<uint32_t> order = among;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key[a] > key[b]; });
  return order;
}

// Snapshots after the initial assignment, after the rounds and after balancing. rounds counts the
// rounds that reached the apply kernel, while launches counts every kernel run: three full rounds
// and a fourth proposal without moves make 3 + 7 + 1 = 11.
struct Solve {
  std::vector<int> initial, refined, final_partition;
  uint32_t rounds = 0, launches = 0;
};

// The simulated device's own fixture (context, kernel module, reset), with the solver's phases on top.
class KernelSim : public Sim {
 protected:
  // Launches and waits; device buffers go by address, scalars by value.
  template <class... A>
  void launch(const char* name, uint32_t grid, uint32_t block, A... args) {
    // Nothing converts the arguments: the driver reads as many bytes at each address as the kernel
    // declares, so each argument's type must have its parameter's width. The extra entry keeps the
    // array valid when there are no arguments.
    void* params[sizeof...(A) + 1] = {static_cast<void*>(&args)...};
    ASSERT_EQ(CUDA_SUCCESS, cuLaunchKernel(kernel(name), grid, 1, 1, block, 1, 1, 0, nullptr, params, nullptr)) << name;
    // Waiting here makes results ready for the next read and ties an execution error to this
    // kernel's name. A failure leaves only launch, not its caller.
    ASSERT_EQ(CUDA_SUCCESS, cuCtxSynchronize()) << name;
  }

  // Rounds up so that every item gets a thread: 1000 items in blocks of 256 need 4 blocks, and the
  // last has idle threads.
  static uint32_t blocks(uint32_t n, uint32_t block) { return (n + block - 1) / block; }

  // The challenge's buffers on the device.
  struct Device {
    DeviceBuffer hyperedge_offsets, hyperedge_nodes, node_offsets, node_hyperedges;
    explicit Device(const Hypergraph& h)
        : hyperedge_offsets(h.hyperedge_offsets),
          hyperedge_nodes(h.hyperedge_nodes),
          node_offsets(h.node_offsets),
          node_hyperedges(h.node_hyperedges) {}
  };

  // The refinement kernel's buffers, sized as the solver sizes them.
  struct Moves {
    // scratch_a holds 3000 words of 8 bytes for each thread, so 4 blocks of 256 take 24576000
    // bytes. The product is formed in 64 bits because it would pass 32 bits from 178957 threads
    // on. scratch_b shrinks to a single word for up to 64 parts.
    DeviceBuffer nodes, parts, flags, priorities, count, scratch_a, scratch_b;
    Moves(uint32_t n, uint32_t k, uint32_t grid, uint32_t block)
        : nodes(n * 4ull),
          parts(n * 4ull),
          flags(n * 4ull),
          priorities(n * 4ull),
          count(4),
          scratch_a(uint64_t{grid} * block * 3000 * 8),
          scratch_b((k > 64 ? uint64_t{grid} * block * 3000 : 1) * 8) {}
  };

  void propose(const Hypergraph& h, Device& d, DeviceBuffer& partition, DeviceBuffer& sizes, Moves& mv,
               uint32_t iteration, uint32_t block) {
    // The grid is computed as solve computes it for Moves. A smaller block value in one place than
    // in the other would make the thread count and the scratch size disagree.
    launch("compute_refinement_moves", blocks(h.num_nodes, block), block, h.num_nodes, h.num_parts, h.max_part_size,
           h.num_hyperedges(), d.node_hyperedges.ptr, d.node_offsets.ptr, d.hyperedge_nodes.ptr,
           d.hyperedge_offsets.ptr, partition.ptr, sizes.ptr, mv.nodes.ptr, mv.parts.ptr, mv.flags.ptr,
           mv.priorities.ptr, mv.count.ptr, iteration, mv.scratch_a.ptr, mv.scratch_b.ptr);
  }

  // The whole solve, phase by phase as the solver's host runs it.
  Solve solve(const Hypergraph& h, uint32_t cluster_size = 2, uint32_t block = 256) {
    Solve run;
    const uint32_t n = h.num_nodes, k = h.num_parts, m = h.num_hyperedges();
    Device d(h);
    DeviceBuffer clusters(m * 4ull), partition(n * 4ull), sizes(k * 4ull);
    DeviceBuffer pref_nodes(n * 4ull), pref_parts(n * 4ull), pref_aux(n * 4ull), pref_priorities(n * 4ull);
    const uint32_t grid = blocks(n, block);
    Moves mv(n, k, grid, block);

    launch("hyperedge_clustering", blocks(m, block), block, m, cluster_size, d.hyperedge_nodes.ptr,
           d.hyperedge_offsets.ptr, clusters.ptr);
    launch("compute_node_preferences", grid, block, n, k, cluster_size, d.node_hyperedges.ptr, d.node_offsets.ptr,
           clusters.ptr, d.hyperedge_offsets.ptr, pref_nodes.ptr, pref_parts.ptr, pref_aux.ptr, pref_priorities.ptr);
    const auto nodes = pref_nodes.read<int>(n), parts = pref_parts.read<int>(n), prio = pref_priorities.read<int>(n);
    std::vector<uint32_t> all(n);
    std::iota(all.begin(), all.end(), 0u);
    std::vector<int> ordered_nodes, ordered_parts;
    // Nodes and parts are reordered together, so entry i of both arrays still describes one
    // preference. The assignment kernel then runs with a single thread over the sorted lists.
    for (uint32_t i : by_priority(prio, all)) ordered_nodes.push_back(nodes[i]), ordered_parts.push_back(parts[i]);
    DeviceBuffer ordered_nodes_d(ordered_nodes), ordered_parts_d(ordered_parts);
    launch("execute_node_assignments", 1, 1, n, k, h.max_part_size, ordered_nodes_d.ptr, ordered_parts_d.ptr,
           partition.ptr, sizes.ptr);
    run.launches = 3;
    run.initial = partition.read<int>(n);

    // The header has no increment: the counter moves only once a proposal has produced candidates,
    // after the kernel has been given the old value.
    for (uint32_t iteration = 0; iteration < kav_solver_rounds::kMaxIterations;) {
      propose(h, d, partition, sizes, mv, iteration, block);
      ++run.launches;
      if (mv.count.read<int>(1)[0] == 0) break;
      const auto flags = mv.flags.read<int>(n);
      std::vector<uint32_t> candidates;
      // Collected in ascending order, which by_priority needs for its ties.
      for (uint32_t i = 0; i < n; ++i)
        if (flags[i] >= 1) candidates.push_back(i);
      if (candidates.empty()) break;
      const auto mn = mv.nodes.read<int>(n), mp = mv.parts.read<int>(n), mprio = mv.priorities.read<int>(n);
      ++iteration;
      std::vector<int> sn, sp;
      for (uint32_t i : by_priority(mprio, candidates)) sn.push_back(mn[i]), sp.push_back(mp[i]);
      // Allocated anew each round because the number of candidates changes; applied starts at
      // zero.
      DeviceBuffer snd(sn), spd(sp), applied(4);
      launch("execute_refinement_moves", 1, 1, static_cast<uint32_t>(sn.size()), snd.ptr, spd.ptr, h.max_part_size,
             partition.ptr, sizes.ptr, applied.ptr);
      ++run.launches;
      run.rounds = iteration;
      // With no move applied, another round would have nothing new to build on. This round is
      // still counted in rounds.
      if (applied.read<int>(1)[0] == 0) break;
    }
    run.refined = partition.read<int>(n);
    // Balancing runs however the loop ended, even when no round took place, so final_partition
    // always comes from after this step.
    launch("balance_final", 1, 1, n, k, 1u, h.max_part_size, partition.ptr, sizes.ptr);
    ++run.launches;
    run.final_partition = partition.read<int>(n);
    return run;
  }
};

}  // namespace solver_kernels
