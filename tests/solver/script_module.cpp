// The scripted solver kernels (see script.hpp). Only thread 0 of block 0 acts, so the blocks of a launch
// never race.
#include <cstring>
#include <initializer_list>

#include "kav/kernels/portable.cuh"
#include "script.hpp"

using solver_script::Launch;
using solver_script::Script;

namespace {

// The script lives in a library of its own, which the module links: the test keeps that one loaded
// across driver resets, while the module, with its thread-local state, is unloaded as usual.
Script& g_script = *solver_script_state();

// LeakSanitizer (clang 14) finds a dlopen'ed library's dynamic TLS block by a guess at the C library's
// block header that can fail for small blocks, and its tracer then crashes at exit. A block of more
// than a page, as the kernel module's own shared arrays make it, is found right.
alignas(16) __attribute__((used)) thread_local unsigned char g_tls_pad[4096];

// Kernels return at once unless this holds, so each launch is recorded once and advances its
// counters once, whatever its grid and block size.
bool acting() { return blockIdx.x == 0 && threadIdx.x == 0; }

// Widens any kernel argument to 64 bits: pointers become their address and scalars are converted,
// so that one array can hold a whole argument list for comparison.
template <class T>
std::uint64_t arg_value(T v) {
  if constexpr (std::is_pointer_v<T>)
    return reinterpret_cast<std::uintptr_t>(v);
  else
    return static_cast<std::uint64_t>(v);
}

// Logs one launch with its name, shape and arguments in call order. The returned entry stays open
// for the caller to add the node and part lists.
template <class... A>
Launch& record(const char* name, A... args) {
  // launch_count keeps the true total while the slot wraps, so launch 512 would overwrite slot 0.
  // The longest scripted run, 100 rounds, takes 3 + 200 + 1 = 204 slots.
  Launch& l = g_script.launches[g_script.launch_count++ % solver_script::kMaxLaunches];
  std::memset(&l, 0, sizeof l);
  // Copies at most 31 characters; the memset above has already set the terminating zero.
  std::strncpy(l.name, name, sizeof l.name - 1);
  l.grid = gridDim.x;
  l.block = blockDim.x;
  // The fold below appends the arguments left to right. args has 18 places, exactly what
  // compute_refinement_moves, the longest list, fills.
  l.argc = 0;
  ((l.args[l.argc++] = arg_value(args)), ...);
  return l;
}

// Copies the lists during the launch, because the solver frees the uploaded buffers before the
// test looks. list_len holds the full n, while at most 64 entries are copied.
void keep_lists(Launch& l, std::uint32_t n, const int* nodes, const int* parts) {
  l.list_len = n;
  for (std::uint32_t i = 0; i < n && i < solver_script::kMaxNodes; ++i) {
    l.list_nodes[i] = nodes[i];
    l.list_parts[i] = parts[i];
  }
}

}  // namespace

extern "C" __global__ void hyperedge_clustering(uint32_t num_hyperedges, uint32_t cluster_size,
                                                const int* hyperedge_nodes, const int* hyperedge_offsets,
                                                int* hyperedge_clusters) {
  // This kernel only records its launch and leaves hyperedge_clusters untouched, as no scripted
  // kernel reads the clusters.
  if (!acting()) return;
  record("hyperedge_clustering", num_hyperedges, cluster_size, hyperedge_nodes, hyperedge_offsets, hyperedge_clusters);
}
KAV_KERNEL(hyperedge_clustering);

extern "C" __global__ void compute_node_preferences(uint32_t num_nodes, uint32_t num_parts, uint32_t cluster_size,
                                                    const int* node_hyperedges, const int* node_offsets,
                                                    const int* hyperedge_clusters, const int* hyperedge_offsets,
                                                    int* pref_nodes, int* pref_parts, int* pref_aux,
                                                    int* pref_priorities) {
  if (!acting()) return;
  record("compute_node_preferences", num_nodes, num_parts, cluster_size, node_hyperedges, node_offsets,
         hyperedge_clusters, hyperedge_offsets, pref_nodes, pref_parts, pref_aux, pref_priorities);
  // Bounded by the script's arrays as well as by num_nodes, so a larger challenge cannot read past
  // the 64 scripted entries.
  for (uint32_t i = 0; i < num_nodes && i < solver_script::kMaxNodes; ++i) {
    pref_nodes[i] = g_script.pref_nodes[i];
    pref_parts[i] = g_script.pref_parts[i];
    pref_aux[i] = -7;
    pref_priorities[i] = g_script.pref_priorities[i];
  }
}
KAV_KERNEL(compute_node_preferences);

extern "C" __global__ void execute_node_assignments(uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size,
                                                    const int* ordered_pref_nodes, const int* ordered_pref_parts,
                                                    int* partition, int* part_sizes) {
  if (!acting()) return;
  Launch& l = record("execute_node_assignments", num_nodes, num_parts, max_part_size, ordered_pref_nodes,
                     ordered_pref_parts, partition, part_sizes);
  // The lists arrive already ordered by the host, so keeping them here lets a test check the sort;
  // partition and part_sizes are not written.
  keep_lists(l, num_nodes, ordered_pref_nodes, ordered_pref_parts);
}
KAV_KERNEL(execute_node_assignments);

extern "C" __global__ void compute_refinement_moves(
    uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size, uint32_t num_hyperedges, const int* node_hyperedges,
    const int* node_offsets, const int* hyperedge_nodes, const int* hyperedge_offsets, const int* partition,
    const int* part_sizes, int* move_nodes, int* move_parts, int* move_flags, int* move_priorities, int* move_count,
    uint32_t iteration, unsigned long long* move_scratch_a, unsigned long long* move_scratch_b) {
  if (!acting()) return;
  record("compute_refinement_moves", num_nodes, num_parts, max_part_size, num_hyperedges, node_hyperedges, node_offsets,
         hyperedge_nodes, hyperedge_offsets, partition, part_sizes, move_nodes, move_parts, move_flags, move_priorities,
         move_count, iteration, move_scratch_a, move_scratch_b);
  // Counted before the early returns below, so k is the number of earlier launches even when a
  // step writes nothing.
  const uint32_t k = g_script.compute_calls++;
  // A launch beyond the hundred steps is still recorded above, so a loop that ran too long would
  // show up in the launch list.
  if (k >= solver_script::kMaxSteps) return;
  const solver_script::Step& s = g_script.steps[k];
  // Leaves the count and flags of the previous round in place, which lets a test see how the
  // solver treats stale entries.
  if (!s.write) return;
  // The count is scripted apart from the flags, so the two may disagree: a step can report 1 move
  // and flag 4.
  move_count[0] = s.count;
  for (uint32_t i = 0; i < num_nodes && i < solver_script::kMaxNodes; ++i) {
    move_flags[i] = s.flags[i];
    move_nodes[i] = s.nodes[i];
    move_parts[i] = s.parts[i];
    move_priorities[i] = s.priorities[i];
  }
}
KAV_KERNEL(compute_refinement_moves);

extern "C" __global__ void execute_refinement_moves(uint32_t num_moves, const int* sorted_move_nodes,
                                                    const int* sorted_move_parts, uint32_t max_part_size,
                                                    int* partition, int* part_sizes, int* applied_moves) {
  if (!acting()) return;
  Launch& l = record("execute_refinement_moves", num_moves, sorted_move_nodes, sorted_move_parts, max_part_size,
                     partition, part_sizes, applied_moves);
  keep_lists(l, num_moves, sorted_move_nodes, sorted_move_parts);
  const uint32_t k = g_script.execute_calls++;
  // Past the script's end it reports 0 applied moves, which the solver takes as a reason to leave
  // its loop.
  applied_moves[0] = k < solver_script::kMaxSteps ? g_script.applied[k] : 0;
}
KAV_KERNEL(execute_refinement_moves);

extern "C" __global__ void balance_final(uint32_t num_nodes, uint32_t num_parts, uint32_t min_part_size,
                                         uint32_t max_part_size, int* partition, int* part_sizes) {
  if (!acting()) return;
  record("balance_final", num_nodes, num_parts, min_part_size, max_part_size, partition, part_sizes);
  // Replaces the partition outright, so the saved result depends on the script alone and not on
  // the moves before it.
  for (uint32_t i = 0; i < num_nodes && i < solver_script::kMaxNodes; ++i) partition[i] = g_script.final_partition[i];
}
KAV_KERNEL(balance_final);

extern "C" __global__ void finalize_kernel(unsigned long long* fuel_used, unsigned long long* finalize_aux,
                                           unsigned long long* fuel_exhausted) {
  if (!acting()) return;
  // Incremented first, so the first step is 1 and an exhaust_at_finalize of 0 can never match.
  // This kernel does not call record, so launch_count counts solver kernels only.
  const uint32_t k = ++g_script.finalize_calls;
  fuel_exhausted[0] = k == g_script.exhaust_at_finalize ? 1 : 0;
}
KAV_KERNEL(finalize_kernel);
