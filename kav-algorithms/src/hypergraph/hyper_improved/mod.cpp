// solve_challenge: six kernels of the host's module, with host-side ordering between them.
//
// Release order is carried by declaration order: every object of a call is a local (or a member of a
// local record) declared at the point where it is created, so an early return or a fault unwinding out
// of the call releases exactly what exists, newest first, and the stream and module references last.
#include <driver_types.h>

#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/driver_error.hpp"
#include "devkin/launch.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/algorithms/hypergraph/hyper_improved/host_steps.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/fault.hpp"
#include "kav/kernels/solver/rounds.h"
#include "kav/stable_sort.hpp"
#include "kav/try.hpp"

// solve reads this field from a record that the caller filled in. A header with another layout
// would make it read a different field without any error, so a mismatch stops the build instead.
static_assert(offsetof(cudaDeviceProp, maxThreadsPerBlock) == 320, "device properties in the CUDA 12 layout");

namespace kav_algorithms::hypergraph::hyper_improved {

namespace {

using devkin::Shared;
using devkin::driver::CudaFunction;
using devkin::driver::CudaModule;
using devkin::driver::CudaSlice;
using devkin::driver::CudaStream;
using devkin::driver::launch_and_wait;
using devkin::driver::LaunchArgs;
using devkin::driver::LaunchDims;
using kav_challenges::hypergraph::Challenge;
using kav_challenges::hypergraph::Solution;

// Passed to balance_final alone; the other kernels receive no lower bound.
constexpr std::uint32_t kMinPartSize = 1;
// The kernels know the cap too: their last round must leave no unscored moves.
using kav_solver_rounds::kMaxIterations;

// Out of line and cold, so that the checks stay a compare and a branch inside the per-node and per-move
// loops that make them, instead of a call each.
[[noreturn]] __attribute__((noinline, cold)) void index_out_of_bounds(std::uint64_t len, std::uint64_t index,
                                                                      kav::SourceLocation location) {
  kav::fault("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index),
             location);
}

// The default argument is evaluated where at is called, so a fault carries the location of the
// failing access and not of this helper. The index is 64-bit and unsigned, which leaves the upper
// bound as the one comparison needed.
template <class T>
inline __attribute__((always_inline)) const T& at(const std::vector<T>& v, std::uint64_t index,
                                                  kav::SourceLocation location = kav::SourceLocation::current()) {
  if (index >= v.size()) index_out_of_bounds(v.size(), index, location);
  return v[index];
}

// The grid extends in x only: 1000 nodes with a block size of 256 give 4 blocks, hence 1024
// threads, of which the last 24 have no node of their own.
LaunchDims grid_of(std::uint32_t blocks, std::uint32_t block_size) {
  return LaunchDims{{blocks, 1, 1}, {block_size, 1, 1}, 0};
}
// For the kernels that change partition and part_sizes from an ordered list, or rebalance them at
// the end: one thread does the whole job.
constexpr LaunchDims kSingleThread{{1, 1, 1}, {1, 1, 1}, 0};

// The six kernels, fetched in this order and released in reverse.
struct Kernels {
  // References to locals of solve, which own the handles. This record must not outlive that call,
  // and copying it duplicates no handle.
  CudaFunction& hyperedge_clustering;
  CudaFunction& compute_node_preferences;
  CudaFunction& execute_node_assignments;
  CudaFunction& compute_refinement_moves;
  CudaFunction& execute_refinement_moves;
  CudaFunction& balance_final;
};

// The buffers that live for the whole call, in allocation order.
struct Buffers {
  // As with the kernels, these only refer to locals of solve. Grouping them lets the phases share
  // one set of device buffers without passing on ownership.
  CudaSlice<std::int32_t>& hyperedge_clusters;
  CudaSlice<std::int32_t>& partition;
  CudaSlice<std::int32_t>& part_sizes;
  CudaSlice<std::int32_t>& pref_nodes;
  CudaSlice<std::int32_t>& pref_parts;
  CudaSlice<std::int32_t>& pref_aux;
  CudaSlice<std::int32_t>& pref_priorities;
  CudaSlice<std::int32_t>& move_nodes;
  CudaSlice<std::int32_t>& move_parts;
  CudaSlice<std::int32_t>& move_flags;
  CudaSlice<std::int32_t>& move_priorities;
  CudaSlice<std::int32_t>& move_count;
  CudaSlice<std::uint64_t>& move_scratch_a;
  CudaSlice<std::uint64_t>& move_scratch_b;
};

// What the preference phase creates, kept until the call ends; members are in creation order.
struct Preferences {
  std::vector<std::int32_t> pref_nodes;
  std::vector<std::int32_t> pref_parts;
  std::vector<std::int32_t> pref_priorities;
  std::vector<std::uint64_t> node_order;
  std::vector<std::int32_t> ordered_nodes;
  std::vector<std::int32_t> ordered_parts;
  CudaSlice<std::int32_t> ordered_pref_nodes;
  CudaSlice<std::int32_t> ordered_pref_parts;
};

// The refinement loop's host lists, reused by every iteration; members are in creation order.
struct RefinementLists {
  std::vector<RefinementMove> move_list;
  std::vector<std::int32_t> sorted_node_list;
  std::vector<std::int32_t> sorted_part_list;
};

// Everything the two phases have in common. The four references point at objects that solve keeps
// alive until both phases have returned, so a Call is cheap to pass but must not be stored.
struct Call {
  const Challenge& challenge;
  const CudaStream& stream;
  const Kernels& kernels;
  const Buffers& buffers;
  std::uint32_t block_size;
  std::uint32_t node_blocks;  // num_blocks of num_nodes
};

// Clustering, node preferences, their ordering and the initial assignment. Leaves the assignment in
// `partition` and `part_sizes`, and returns max_part_size as read for it.
kav::Result<std::uint32_t> assign_initial(const Call& call, std::uint64_t cluster_size, Preferences& prefs) {
  const Challenge& ch = call.challenge;
  const Buffers& b = call.buffers;
  const std::uint32_t num_hyperedges = ch.num_hyperedges;
  const std::uint32_t num_nodes = ch.num_nodes;
  const std::uint32_t num_parts = ch.num_parts;
  const auto cluster_arg = static_cast<std::uint32_t>(cluster_size);

  // The hyperedge kernel is sized by hyperedges, unlike the two kernels that use node_blocks.
  const std::uint32_t edge_blocks = num_blocks(num_hyperedges, call.block_size);
  // Has to come first: the preference kernel reads the hyperedge_clusters that this launch fills.
  // Arguments are pushed by position, so their order here must match the kernel's parameter list.
  KAV_TRY_VOID(launch_and_wait(call.stream, call.kernels.hyperedge_clustering, grid_of(edge_blocks, call.block_size),
                               [&](LaunchArgs& a) {
                                 a.push_scalar(num_hyperedges)
                                     .push_scalar(cluster_arg)
                                     .push_read(ch.hyperedge_nodes)
                                     .push_read(ch.hyperedge_offsets)
                                     .push_write(b.hyperedge_clusters);
                               }));

  // Fills four buffers of one element per node. Three of them are read back below; pref_aux stays
  // on the device.
  KAV_TRY_VOID(launch_and_wait(call.stream, call.kernels.compute_node_preferences,
                               grid_of(call.node_blocks, call.block_size), [&](LaunchArgs& a) {
                                 a.push_scalar(num_nodes)
                                     .push_scalar(num_parts)
                                     .push_scalar(cluster_arg)
                                     .push_read(ch.node_hyperedges)
                                     .push_read(ch.node_offsets)
                                     .push_read(b.hyperedge_clusters)
                                     .push_read(ch.hyperedge_offsets)
                                     .push_write(b.pref_nodes)
                                     .push_write(b.pref_parts)
                                     .push_write(b.pref_aux)
                                     .push_write(b.pref_priorities);
                               }));

  {
    // The inner scope ends the temporary as soon as its contents have moved into prefs, where they
    // last until solve returns.
    KAV_TRY(nodes, call.stream.memcpy_dtov(b.pref_nodes));
    prefs.pref_nodes = std::move(nodes);
  }
  {
    KAV_TRY(parts, call.stream.memcpy_dtov(b.pref_parts));
    prefs.pref_parts = std::move(parts);
  }
  {
    KAV_TRY(priorities, call.stream.memcpy_dtov(b.pref_priorities));
    prefs.pref_priorities = std::move(priorities);
  }

  // Starts as the identity permutation, so that sorting it by priority leaves in position k the
  // slot to be handled k-th. With priorities 5, 9, 5 it goes from 0, 1, 2 to 1, 0, 2; slots 0 and
  // 2 tie and keep their order.
  prefs.node_order.resize(num_nodes);
  for (std::uint32_t i = 0; i < num_nodes; ++i) prefs.node_order[i] = i;
  sort_node_order(prefs.node_order, prefs.pref_priorities);

  prefs.ordered_nodes.resize(num_nodes);
  // The same permutation is applied to nodes and parts, so entry k of both lists describes one
  // proposal. With the order 1, 0, 2, parts 3, 1, 4 become 1, 3, 4.
  for (std::uint32_t k = 0; k < num_nodes; ++k) prefs.ordered_nodes[k] = at(prefs.pref_nodes, prefs.node_order[k]);
  prefs.ordered_parts.resize(num_nodes);
  for (std::uint32_t k = 0; k < num_nodes; ++k) prefs.ordered_parts[k] = at(prefs.pref_parts, prefs.node_order[k]);

  {
    // The move replaces the empty slice that prefs was created with. The device copy then belongs
    // to prefs and outlives this function.
    KAV_TRY(uploaded, call.stream.memcpy_stod(prefs.ordered_nodes));
    prefs.ordered_pref_nodes = std::move(uploaded);
  }
  {
    KAV_TRY(uploaded, call.stream.memcpy_stod(prefs.ordered_parts));
    prefs.ordered_pref_parts = std::move(uploaded);
  }

  // Read once and returned, so that refinement and final balancing work with the same limit as
  // this assignment.
  const std::uint32_t max_part_size = ch.max_part_size;
  // Reads the lists in sorted order, which is why both uploads must precede it. What it leaves in
  // partition and part_sizes is the starting state for refine.
  KAV_TRY_VOID(launch_and_wait(call.stream, call.kernels.execute_node_assignments, kSingleThread, [&](LaunchArgs& a) {
    a.push_scalar(num_nodes)
        .push_scalar(num_parts)
        .push_scalar(max_part_size)
        .push_read(prefs.ordered_pref_nodes)
        .push_read(prefs.ordered_pref_parts)
        .push_write(b.partition)
        .push_write(b.part_sizes);
  }));
  return max_part_size;
}

// Element 0 of a one-element buffer, read back into a host copy that is released at once.
kav::Result<std::int32_t> read_count(const CudaStream& stream, const CudaSlice<std::int32_t>& buffer) {
  KAV_TRY(copy, stream.memcpy_dtov(buffer));
  // The checked access turns an empty copy into a fault rather than a read past the end.
  return at(copy, 0);
}

// Up to kMaxIterations rounds of proposing moves, ordering them and applying them.
kav::Result<void> refine(const Call& call, std::uint32_t max_part_size, RefinementLists& lists) {
  const Challenge& ch = call.challenge;
  const Buffers& b = call.buffers;
  const std::uint32_t num_nodes = ch.num_nodes;
  const std::uint32_t num_parts = ch.num_parts;
  const std::uint32_t num_hyperedges = ch.num_hyperedges;

  // One slot per node is the upper limit, because move_flags has num_nodes elements and a slot is
  // listed at most once. Reserving that much here spares the rounds any reallocation.
  lists.move_list.reserve(num_nodes);
  lists.sorted_node_list.reserve(num_nodes);
  lists.sorted_part_list.reserve(num_nodes);
  // Zero-based number of the round, handed to the proposal kernel. It is raised only once a round
  // has candidates to apply.
  std::uint32_t iteration = 0;

  for (;;) {
    // Proposes from the current partition and part_sizes, so each round sees the moves applied by
    // the one before. The move buffers are reused between rounds and not cleared by the host.
    KAV_TRY_VOID(launch_and_wait(call.stream, call.kernels.compute_refinement_moves,
                                 grid_of(call.node_blocks, call.block_size), [&](LaunchArgs& a) {
                                   a.push_scalar(num_nodes)
                                       .push_scalar(num_parts)
                                       .push_scalar(max_part_size)
                                       .push_scalar(num_hyperedges)
                                       .push_read(ch.node_hyperedges)
                                       .push_read(ch.node_offsets)
                                       .push_read(ch.hyperedge_nodes)
                                       .push_read(ch.hyperedge_offsets)
                                       .push_read(b.partition)
                                       .push_read(b.part_sizes)
                                       .push_write(b.move_nodes)
                                       .push_write(b.move_parts)
                                       .push_write(b.move_flags)
                                       .push_write(b.move_priorities)
                                       .push_write(b.move_count)
                                       .push_scalar(iteration)
                                       .push_write(b.move_scratch_a)
                                       .push_write(b.move_scratch_b);
                                 }));

    // A zero count ends refinement as a success before the larger per-node buffers are copied
    // back.
    KAV_TRY(move_count, read_count(call.stream, b.move_count));
    if (move_count == 0) return {};

    KAV_TRY(flags, call.stream.memcpy_dtov(b.move_flags));
    const std::vector<std::uint64_t> candidates = flagged_slots(flags);
    // A second way out, judged by the flags themselves. It also guarantees that the uploads
    // further down have at least one element.
    if (candidates.empty()) return {};

    KAV_TRY(nodes, call.stream.memcpy_dtov(b.move_nodes));
    KAV_TRY(parts, call.stream.memcpy_dtov(b.move_parts));
    KAV_TRY(priorities, call.stream.memcpy_dtov(b.move_priorities));
    // Counted after the launch, so the kernel sees 0 in the first round and kMaxIterations - 1 in
    // the last, while the test at the end of the body compares the number of rounds done.
    ++iteration;

    // Clearing keeps the reserved capacity. Without it, moves from the previous round would be
    // applied again.
    lists.move_list.clear();
    for (const std::uint64_t i : candidates) {
      // A candidate is a slot number, not a node: the node comes from move_nodes at that slot,
      // alongside its part and priority.
      const std::int32_t node = at(nodes, i), part = at(parts, i), priority = at(priorities, i);
      lists.move_list.push_back(RefinementMove{node, part, priority});
    }
    // Candidates arrive in ascending slot order and the sort is stable, so equal priorities are
    // applied by slot. This keeps the order of the moves determined by the kernel's output alone.
    sort_moves(lists.move_list);

    lists.sorted_node_list.clear();
    lists.sorted_part_list.clear();
    // Splits the sorted records into two parallel arrays, the form in which the kernel takes them;
    // entry k of each must come from the same move.
    for (const RefinementMove& m : lists.move_list) lists.sorted_node_list.push_back(m.node);
    for (const RefinementMove& m : lists.move_list) lists.sorted_part_list.push_back(m.part);

    KAV_TRY(sorted_move_nodes, call.stream.memcpy_stod(lists.sorted_node_list));
    KAV_TRY(sorted_move_parts, call.stream.memcpy_stod(lists.sorted_part_list));
    // Allocated anew in every round so that the count starts from zero and cannot carry over an
    // earlier result.
    KAV_TRY(applied_moves, call.stream.alloc_zeros<std::int32_t>(1));

    // At most num_nodes, as one slot yields one move, so the narrowing loses nothing.
    const auto num_moves = static_cast<std::uint32_t>(lists.sorted_node_list.size());
    // Updates partition and part_sizes in place under the same size limit as the initial
    // assignment, and reports through applied_moves.
    KAV_TRY_VOID(launch_and_wait(call.stream, call.kernels.execute_refinement_moves, kSingleThread, [&](LaunchArgs& a) {
      a.push_scalar(num_moves)
          .push_read(sorted_move_nodes)
          .push_read(sorted_move_parts)
          .push_scalar(max_part_size)
          .push_write(b.partition)
          .push_write(b.part_sizes)
          .push_write(applied_moves);
    }));

    KAV_TRY(applied, read_count(call.stream, applied_moves));
    // With nothing applied, a further round would start from the same assignment, so refinement
    // ends here even if moves were proposed.
    if (applied == 0) return {};
    // Leaving the body releases this iteration's objects, newest first.
    if (iteration == kMaxIterations) return {};
  }
}

// Runs the phases in their fixed order: load kernels, allocate, assign, refine, balance, read
// back, save. A failing step returns its error at once, and save_solution is then not called.
kav::Result<void> solve(const Challenge& challenge, const kav_binary::SaveSolutionFn& save_solution,
                        const CudaModule& module, const CudaStream& stream, const cudaDeviceProp& device_properties) {
  const std::uint32_t block_size = block_size_for(device_properties.maxThreadsPerBlock);

  // The six names are looked up before any buffer is allocated, so a module lacking one of them
  // fails early. The strings must match the kernel names in the module.
  KAV_TRY(hyperedge_clustering, module.load_function("hyperedge_clustering"));
  KAV_TRY(compute_node_preferences, module.load_function("compute_node_preferences"));
  KAV_TRY(execute_node_assignments, module.load_function("execute_node_assignments"));
  KAV_TRY(compute_refinement_moves, module.load_function("compute_refinement_moves"));
  KAV_TRY(execute_refinement_moves, module.load_function("execute_refinement_moves"));
  KAV_TRY(balance_final, module.load_function("balance_final"));
  const Kernels kernels{hyperedge_clustering,     compute_node_preferences, execute_node_assignments,
                        compute_refinement_moves, execute_refinement_moves, balance_final};

  // Must stand before num_blocks, which divides by this value. Coming after the lookups, it lets a
  // missing kernel be reported first.
  if (block_size == 0) kav::fault("attempt to divide by zero");

  const std::uint32_t num_hyperedges = challenge.num_hyperedges;
  const std::uint32_t num_nodes = challenge.num_nodes;
  const std::uint64_t cluster_size = cluster_size_for(num_hyperedges);

  const std::uint32_t num_parts = challenge.num_parts;
  // Declaration order is allocation order and, reversed, release order. Buffers are sized by what
  // they are indexed with: hyperedges here, parts for part_sizes, nodes for the preference and
  // move arrays.
  KAV_TRY(hyperedge_clusters, stream.alloc_zeros<std::int32_t>(num_hyperedges));
  KAV_TRY(partition, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(part_sizes, stream.alloc_zeros<std::int32_t>(num_parts));
  KAV_TRY(pref_nodes, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(pref_parts, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(pref_aux, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(pref_priorities, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(move_nodes, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(move_parts, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(move_flags, stream.alloc_zeros<std::int32_t>(num_nodes));
  KAV_TRY(move_priorities, stream.alloc_zeros<std::int32_t>(num_nodes));
  // A single element, read back by read_count after every proposal launch.
  KAV_TRY(move_count, stream.alloc_zeros<std::int32_t>(1));
  const std::uint32_t node_blocks = num_blocks(num_nodes, block_size);
  // Covers whole blocks and not just nodes: 1000 nodes at block size 256 need 4 * 256 * 3000 =
  // 3072000 elements, so threads beyond the last node are counted too.
  const std::uint64_t scratch_len = move_scratch_len(num_nodes, block_size);
  KAV_TRY(move_scratch_a, stream.alloc_zeros<std::uint64_t>(scratch_len));
  // With 64 parts or fewer this is a one-element placeholder, which still gives the kernel a
  // buffer for its last parameter.
  KAV_TRY(move_scratch_b, stream.alloc_zeros<std::uint64_t>(move_scratch_b_len(num_parts, scratch_len)));
  const Buffers buffers{hyperedge_clusters, partition,       part_sizes,     pref_nodes,    pref_parts,
                        pref_aux,           pref_priorities, move_nodes,     move_parts,    move_flags,
                        move_priorities,    move_count,      move_scratch_a, move_scratch_b};

  const Call call{challenge, stream, kernels, buffers, block_size, node_blocks};
  // Declared here and not inside assign_initial, so the ordered lists and their device copies stay
  // alive through refinement and balancing.
  Preferences prefs;
  KAV_TRY(max_part_size, assign_initial(call, cluster_size, prefs));
  RefinementLists lists;
  // Its early exits are successes, so balancing follows whether refinement ran out of moves or
  // reached its cap. Only an error skips the rest.
  KAV_TRY_VOID(refine(call, max_part_size, lists));

  // Works on the partition as refinement left it, with both the lower and the upper size limit. It
  // must precede the read-back, which would otherwise deliver an unbalanced assignment.
  KAV_TRY_VOID(launch_and_wait(stream, balance_final, kSingleThread, [&](LaunchArgs& a) {
    a.push_scalar(num_nodes)
        .push_scalar(num_parts)
        .push_scalar(kMinPartSize)
        .push_scalar(max_part_size)
        .push_write(partition)
        .push_write(part_sizes);
  }));

  // The one place where the partition returns to the host; until now it has lived on the device
  // alone.
  KAV_TRY(final_partition, stream.memcpy_dtov(partition));
  Solution solution;
  // One request of exactly the length; each 32-bit pattern is kept, so -1 becomes 4294967295.
  solution.partition.assign(final_partition.begin(), final_partition.end());
  {
    // The callable's verdict does not change ours.
    const kav::ErrorPtr ignored = save_solution(solution);
  }
  return {};
}

}  // namespace

void sort_node_order(std::vector<std::uint64_t>& node_order, std::span<const std::int32_t> priorities) {
  kav::stable_sort(std::span<std::uint64_t>(node_order), [priorities](std::uint64_t a, std::uint64_t b) {
    const auto key = [priorities](std::uint64_t index, kav::SourceLocation location) {
      // Checked on every comparison because the indices come from the caller and the key array may
      // be shorter than they require.
      if (index >= priorities.size()) index_out_of_bounds(priorities.size(), index, location);
      return priorities[index];
    };
    // The key of b is fetched before that of a, so if both indices are out of range the fault
    // names b.
    const std::int32_t key_b = key(b, kav::SourceLocation::current()), key_a = key(a, kav::SourceLocation::current());
    // Strictly greater: equal keys compare false both ways, which a stable sort needs to leave
    // them in their given order.
    return key_a > key_b;
  });
}

// Every round reads all num_nodes flags, and few of them are set: each run of 32 flags becomes a bit
// mask in a loop the compiler vectorises, and only its set bits are visited.
std::vector<std::uint64_t> flagged_slots(std::span<const std::int32_t> flags) {
  // Equals the bit width of mask, so that flag k of a run has bit k to itself.
  constexpr std::size_t kRun = 32;
  std::vector<std::uint64_t> slots;
  const std::size_t n = flags.size();
  const std::int32_t* f = flags.data();
  std::size_t start = 0;
  // With 70 flags the runs start at 0 and 32, and slots 64 to 69 are left for the loop at the end.
  for (; start + kRun <= n; start += kRun) {
    std::uint32_t mask = 0;
    for (std::uint32_t k = 0; k < kRun; ++k) mask |= std::uint32_t{f[start + k] >= 1} << k;
    // Takes the lowest set bit and then clears it, which yields ascending slots. A mask of binary
    // 10100 in the run starting at 32 gives 34 and then 36.
    for (; mask != 0; mask &= mask - 1) slots.push_back(start + static_cast<std::size_t>(std::countr_zero(mask)));
  }
  // Handles the last n % 32 flags one by one with the same test; it continues from start, so the
  // order stays ascending.
  for (; start < n; ++start)
    if (f[start] >= 1) slots.push_back(start);
  return slots;
}

void sort_moves(std::vector<RefinementMove>& moves) {
  // Only priority is compared. Node and part do not break ties; the incoming order does.
  kav::stable_sort(std::span<RefinementMove>(moves),
                   [](const RefinementMove& a, const RefinementMove& b) { return a.priority > b.priority; });
}

kav::Result<void> solve_challenge(const Challenge& challenge, kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters, Shared<CudaModule> module_arg,
                                  Shared<CudaStream> stream_arg, const cudaDeviceProp& device_properties) {
  // Given up after everything the call creates: the stream first, then the module.
  const Shared<CudaModule> module = std::move(module_arg);
  const Shared<CudaStream> stream = std::move(stream_arg);
  // solve borrows the objects through plain references, and the two locals above hold them until
  // it has returned and released its own buffers and handles.
  return solve(challenge, save_solution, *module, *stream, device_properties);
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
