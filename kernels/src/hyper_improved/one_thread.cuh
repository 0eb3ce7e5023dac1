// The one-thread kernels: the first assignment, the moves in gain order, the final repair.
#pragma once

#include "common.cuh"
#include "kav/kernels/portable.cuh"

// Fills part 0, 1, ... in record order, each to an even share of the nodes left. A cluster that
// reaches the share may finish in its part up to halfway into the slack, if later parts can still
// get one node each. pref_parts carries the cluster of each record.
extern "C" __global__ void execute_node_assignments(uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size,
                                                    const int* ordered_pref_nodes, const int* ordered_pref_parts,
                                                    int* partition, int* part_sizes) {
  using namespace hyper_improved;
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

// Applies the moves in the given (gain) order. A move needs room in its target and must not empty its
// source; a restoring move is applied as it is. A move that finds its target full waits: a later move
// out of that part may make room (a second pass), or a blocked move the other way between the same
// two parts makes a swap. applied_moves[0]: how many were applied.
extern "C" __global__ void execute_refinement_moves(uint32_t num_moves, const int* sorted_move_nodes,
                                                    const int* sorted_move_parts, uint32_t max_part_size,
                                                    int* partition, int* part_sizes, int* applied_moves) {
  using namespace hyper_improved;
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
  using namespace hyper_improved;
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
