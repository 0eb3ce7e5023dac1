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
// The phases' code is in hyper_improved/ (one header a phase) and the block collectives and the
// scratch layout in kav/kernels/solver/; compute_refinement_moves below calls them in order.
//
// Determinism: atomics only add integers or hand out the last-block ticket; every choice breaks ties
// by index, and the last block's decision depends only on the sums.
#include "hyper_improved/gains.cuh"
#include "hyper_improved/groups.cuh"
#include "hyper_improved/initial.cuh"
#include "hyper_improved/launch.cuh"
#include "hyper_improved/one_thread.cuh"
#include "hyper_improved/scoring.cuh"
#include "hyper_improved/second_look.cuh"
#include "hyper_improved/start_rounds.cuh"
#include "kav/kernels/portable.cuh"

// The host launches blocks of at most kBlockWorkers threads. Two blocks a multiprocessor hold the
// registers where the refinement rounds need them; the start's code alone would take about 176 a
// thread, and spills a little instead (it runs in one block of one round).
extern "C" __global__ void __launch_bounds__(hyper_improved::kBlockWorkers, 2)
    compute_refinement_moves(uint32_t num_nodes, uint32_t num_parts, uint32_t max_part_size, uint32_t num_hyperedges,
                             const uint32_t* node_hyperedges, const uint32_t* node_offsets,
                             const uint32_t* hyperedge_nodes, const uint32_t* hyperedge_offsets, const int* partition,
                             const int* part_sizes, int* move_nodes, int* move_parts, int* move_flags,
                             int* move_priorities, int* move_count, uint32_t iteration,
                             unsigned long long* move_scratch_a, unsigned long long* move_scratch_b) {
  using namespace hyper_improved;
  (void)move_scratch_b;
  __shared__ BlockShared shared;
  const uint32_t tid = blockIdx.x * blockDim.x + threadIdx.x;
  const Rows rows{move_scratch_a};
  u64* const state = rows.state();
  const Launch l{num_nodes,
                 num_parts,
                 max_part_size,
                 num_hyperedges,
                 node_hyperedges,
                 node_offsets,
                 hyperedge_nodes,
                 hyperedge_offsets,
                 partition,
                 part_sizes,
                 move_nodes,
                 move_parts,
                 move_flags,
                 move_priorities,
                 move_count,
                 iteration,
                 rows,
                 shared,
                 tid,
                 gridDim.x * blockDim.x,
                 num_parts >= 1 && num_parts <= kMaxParts,
                 rows.row(tid),
                 state,
                 static_cast<uint32_t>(state[kStage])};
  l.clear_block_totals();
  const StartPlan plan = l.start_plan();
  if (plan.coarse_start && iteration <= plan.handover_round) {
    l.start_round(plan);
    return;
  }
  // A refinement round: every node proposes, every block scores its share, the last block decides.
  const GroupPlan groups = l.group_plan(plan);
  if (tid < num_nodes) l.node_round(groups);
  l.publish_totals(l.table_fits, shared.block_proposals);
  if (!shared.last_block) return;
  const int chosen = l.decide();
  l.apply_action(chosen);
  if ((chosen == kActKeep || chosen == kActFilter) && l.has_second_look()) l.second_look();
  l.move_groups(groups, chosen);
  l.close_round(chosen);
}
KAV_KERNEL_WITH_BARRIERS(compute_refinement_moves);
