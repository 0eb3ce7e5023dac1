// The partitioner's six kernels on simgpu: exact gains, the rules of the two single-thread kernels,
// feasibility repair, and whole solves (quality, monotone refinement, determinism).
#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "harness.hpp"

namespace solver_kernels {
namespace {

// Connectivity change of moving v to part b, from the metric's definition.
int64_t brute_gain(const Hypergraph& h, std::vector<int> partition, uint32_t v, int b) {
  auto local = [&](const std::vector<int>& p) {
    int64_t total = 0;
    for (uint32_t i = h.node_offsets[v]; i < h.node_offsets[v + 1]; ++i) {
      const uint32_t e = h.node_hyperedges[i];
      std::set<int> parts;
      for (uint32_t j = h.hyperedge_offsets[e]; j < h.hyperedge_offsets[e + 1]; ++j)
        parts.insert(p[h.hyperedge_nodes[j]]);
      total += static_cast<int64_t>(parts.size()) - 1;
    }
    return total;
  };
  const int64_t before = local(partition);
  partition[v] = b;
  return before - local(partition);
}

class Kernels : public KernelSim {
 protected:
  struct Round {
    std::vector<int> flags, nodes, parts, priorities;
    int count = 0;
  };
  // The proposals of rounds 0 and 1 on a partition that stays as it is.
  std::vector<Round> first_rounds(const Hypergraph& h, const std::vector<int>& partition) {
    const uint32_t block = 64, n = h.num_nodes;
    std::vector<int> sizes(h.num_parts, 0);
    for (int p : partition) ++sizes[p];
    Device d(h);
    DeviceBuffer part_d(partition), sizes_d(sizes);
    Moves mv(n, h.num_parts, blocks(n, block), block);
    std::vector<Round> rounds;
    for (uint32_t iteration : {0u, 1u}) {
      propose(h, d, part_d, sizes_d, mv, iteration, block);
      rounds.push_back({mv.flags.read<int>(n), mv.nodes.read<int>(n), mv.parts.read<int>(n), mv.priorities.read<int>(n),
                        mv.count.read<int>(1)[0]});
    }
    return rounds;
  }
};

// A proposal is the node's best move by exact gain (a zero-gain one only toward a smaller part), and
// each round about half the nodes that have a gainful move propose it, a different half each round.
TEST_F(Kernels, ProposalsCarryTheExactBestGainForHalfTheNodesEachRound) {
  const Hypergraph h = synthesize(600, 700, 7, false, 8, 40);
  std::vector<int> partition = random_balanced(h.num_nodes, h.num_parts, 3);
  for (uint32_t v = 0; v < 20; ++v) partition[v] = 0;  // part 0 larger, so zero-gain moves exist
  std::vector<int> sizes(h.num_parts, 0);
  for (int p : partition) ++sizes[p];
  std::vector<int64_t> best(h.num_nodes, INT64_MIN);
  for (uint32_t v = 0; v < h.num_nodes; ++v)
    for (int b = 0; b < static_cast<int>(h.num_parts); ++b)
      if (b != partition[v]) best[v] = std::max(best[v], brute_gain(h, partition, v, b));
  const auto rounds = first_rounds(h, partition);
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    const auto &flags = rounds[r].flags, &nodes = rounds[r].nodes, &parts = rounds[r].parts;
    const auto& prio = rounds[r].priorities;
    int flagged = 0, gainful = 0, gainful_flagged = 0;
    for (uint32_t v = 0; v < h.num_nodes; ++v) {
      if (best[v] > 0) ++gainful;
      if (flags[v] < 1) continue;
      ++flagged;
      if (best[v] > 0) ++gainful_flagged;
      ASSERT_EQ(static_cast<int>(v), nodes[v]);
      ASSERT_NE(partition[v], parts[v]) << "node " << v;
      EXPECT_EQ(brute_gain(h, partition, v, parts[v]), prio[v]) << "node " << v;
      EXPECT_EQ(best[v], prio[v]) << "node " << v;
      if (prio[v] == 0) EXPECT_LT(sizes[parts[v]] + 1, sizes[partition[v]]) << "node " << v;
    }
    EXPECT_EQ(flagged, rounds[r].count);
    EXPECT_GT(gainful, 100);
    EXPECT_GT(gainful_flagged, gainful * 3 / 10);
    EXPECT_LT(gainful_flagged, gainful * 7 / 10);
  }
  EXPECT_NE(rounds[0].flags, rounds[1].flags);
}

// A part over the cap sends out about twice its surplus as balancing moves (non-positive gain), not
// its whole boundary: the host applies every one that finds room, and each costs.
TEST_F(Kernels, AnOverfullPartProposesBalancingMovesForAboutItsSurplus) {
  Hypergraph h = synthesize(600, 700, 7, false, 8, 40);
  std::vector<int> partition = random_balanced(h.num_nodes, h.num_parts, 3);
  std::vector<int> sizes(h.num_parts, 0);
  for (int p : partition) ++sizes[p];
  h.max_part_size = static_cast<uint32_t>(*std::max_element(sizes.begin() + 1, sizes.end()));
  // Part 0 takes nodes until it is 3 over the cap.
  for (uint32_t v = 0; sizes[0] < static_cast<int>(h.max_part_size) + 3; ++v)
    if (partition[v] != 0) {
      --sizes[partition[v]];
      partition[v] = 0;
      ++sizes[0];
    }
  const auto rounds = first_rounds(h, partition);
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE(r);
    const auto &flags = rounds[r].flags, &prio = rounds[r].priorities;
    int balancing = 0, leaving = 0;
    for (uint32_t v = 0; v < h.num_nodes; ++v) {
      if (partition[v] != 0 || flags[v] < 1) continue;
      ++leaving;
      if (prio[v] <= 0) ++balancing;
    }
    EXPECT_GE(leaving, 1) << "the part must be able to drain";
    EXPECT_LE(balancing, 4 * 3 + 2) << "of " << sizes[0] << " nodes";
  }
}

// A node whose every move loses proposes the loss when it is under a quarter of the hyperedges that
// hold the node in its part (here 1 of 6), never a larger one (2 of 7).
TEST_F(Kernels, ANodeProposesALossOnlyWhenItIsSmallBesideWhatHoldsIt) {
  // Gadget i, centre c = 16i in part 0: five hyperedges {c, s, t} (s in part 0, t in part 1), which
  // the move leaves cut, and `losing` hyperedges {c, w} (w in part 0), which it cuts. Each t is held
  // in part 1 by a hyperedge {t, z}, so that no t gains by joining c.
  constexpr uint32_t kGadgets = 32, kNodes = 16;
  std::vector<std::vector<uint32_t>> edges;
  std::vector<int> partition(kGadgets * kNodes, 0);
  for (uint32_t i = 0; i < kGadgets; ++i) {
    const uint32_t c = kNodes * i, losing = i % 2 ? 2 : 1;
    for (uint32_t j = 0; j < 5; ++j) {
      edges.push_back({c, c + 1 + j, c + 6 + j});
      edges.push_back({c + 6 + j, c + 13});
      partition[c + 6 + j] = 1;
    }
    partition[c + 13] = 1;
    for (uint32_t j = 0; j < losing; ++j) edges.push_back({c, c + 11 + j});
  }
  const Hypergraph h = build(kGadgets * kNodes, edges, 2, kGadgets * kNodes);
  int small_losses = 0;
  for (const Round& round : first_rounds(h, partition)) {
    const auto &flags = round.flags, &prio = round.priorities, &parts = round.parts;
    for (uint32_t i = 0; i < kGadgets; ++i) {
      const uint32_t c = kNodes * i;
      if (flags[c] < 1) continue;
      EXPECT_EQ(0u, i % 2) << "gadget " << i << " proposes a loss of 2";
      EXPECT_EQ(-1, prio[c]);
      EXPECT_EQ(1, parts[c]);
      ++small_losses;
    }
  }
  EXPECT_GT(small_losses, static_cast<int>(kGadgets) / 4);
}

// Two neighbours that each gain by moving to the other's part would, moved together, only lose: the
// second one in the host's order (equal gain, higher index) withdraws, whenever the first proposes.
TEST_F(Kernels, AProposalThatOnlyGainsWhileItsNeighbourStaysIsWithdrawn) {
  // Gadget i: x = 4i in part 0, y = 4i + 1 in part 1, three hyperedges {x, y}, and one anchor each
  // in its own part. Alone, either move gains 3 - 1; both together lose 2.
  constexpr uint32_t kGadgets = 64;
  std::vector<std::vector<uint32_t>> edges;
  std::vector<int> partition;
  for (uint32_t i = 0; i < kGadgets; ++i) {
    const uint32_t x = 4 * i, y = x + 1;
    for (int r = 0; r < 3; ++r) edges.push_back({x, y});
    edges.push_back({x, x + 2});
    edges.push_back({y, y + 2});
    partition.insert(partition.end(), {0, 1, 0, 1});
  }
  const Hypergraph h = build(4 * kGadgets, edges, 2);
  int alone = 0;
  for (const Round& round : first_rounds(h, partition)) {
    const auto &flags = round.flags, &prio = round.priorities;
    int flagged = 0;
    for (uint32_t i = 0; i < kGadgets; ++i) {
      const bool x = flags[4 * i] > 0, y = flags[4 * i + 1] > 0;
      EXPECT_FALSE(x && y) << "gadget " << i;
      if (x) EXPECT_EQ(2, prio[4 * i]);
      if (y) EXPECT_EQ(2, prio[4 * i + 1]);
      alone += x != y;
    }
    for (int f : flags) flagged += f > 0;
    EXPECT_EQ(flagged, round.count);
  }
  EXPECT_GT(alone, static_cast<int>(kGadgets) / 2);
}

// From the third round on, groups of nodes (labelled the round before) move together: all of a
// group's nodes carry its target and one priority, whose high bits are the exact change of the metric
// when the whole group moves. Node moves left beside them carry no low bits.
TEST_F(Kernels, GroupMovesCarryTheExactGainOfMovingTheWholeGroup) {
  const Hypergraph h = synthesize(600, 700, 7, false, 8, 40);
  const uint32_t block = 64, grid = blocks(h.num_nodes, block);
  const std::vector<int> partition = random_balanced(h.num_nodes, h.num_parts, 3);
  std::vector<int> sizes(h.num_parts, 0);
  for (int p : partition) ++sizes[p];
  Device d(h);
  DeviceBuffer part_d(partition), sizes_d(sizes);
  Moves mv(h.num_nodes, h.num_parts, grid, block);
  for (uint32_t iteration : {0u, 1u, 2u}) propose(h, d, part_d, sizes_d, mv, iteration, block);
  const auto flags = mv.flags.read<int>(h.num_nodes), parts = mv.parts.read<int>(h.num_nodes);
  const auto prio = mv.priorities.read<int>(h.num_nodes);
  std::map<std::pair<int, int>, std::vector<uint32_t>> groups;  // (target, priority) -> nodes
  for (uint32_t v = 0; v < h.num_nodes; ++v)
    if (flags[v] >= 1 && (prio[v] & 4095) != 0) groups[{parts[v], prio[v]}].push_back(v);
  const uint64_t before = connectivity(h, partition);
  uint32_t larger = 0;
  for (const auto& [key, nodes] : groups) {
    std::vector<int> moved = partition;
    for (uint32_t v : nodes) {
      EXPECT_EQ(partition[v], partition[nodes[0]]) << "a group lies in one part";
      moved[v] = key.first;
    }
    EXPECT_EQ(static_cast<int64_t>(before) - static_cast<int64_t>(connectivity(h, moved)), key.second >> 12)
        << nodes.size() << " nodes to part " << key.first;
    EXPECT_GT(key.second >> 12, 0);
    if (nodes.size() > 1) ++larger;
  }
  EXPECT_GE(larger, 10u) << groups.size() << " groups move";
}

TEST_F(Kernels, MovesApplyInOrderWithinTheBounds) {
  constexpr int kForced = 1 << 30;
  struct Case {
    const char* what;
    std::vector<int> partition, sizes, nodes, parts;
    uint32_t max_part;
    std::vector<int> want_partition, want_sizes;
    int want_applied;
  };
  const Case cases[] = {
      {"both fit", {0, 0, 1, 1}, {2, 2, 0}, {0, 2}, {2, 2}, 2, {2, 0, 2, 1}, {1, 1, 2}, 2},
      {"the second finds its target full",
       {0, 0, 1, 1, 2},
       {2, 2, 1},
       {0, 2},
       {2, 2},
       2,
       {2, 0, 1, 1, 2},
       {1, 2, 2},
       1},
      {"a move out frees room for a later move in",
       {0, 0, 1, 1, 2},
       {2, 2, 1},
       {0, 2},
       {2, 0},
       2,
       {2, 0, 0, 1, 2},
       {2, 1, 2},
       2},
      {"a later move out lets a blocked move in",
       {0, 0, 1, 1, 2},
       {2, 2, 1},
       {0, 2},
       {1, 2},
       2,
       {1, 0, 2, 1, 2},
       {1, 2, 2},
       2},
      {"blocked moves the other way swap", {0, 0, 1, 1}, {2, 2}, {0, 2}, {1, 0}, 2, {1, 0, 0, 1}, {2, 2}, 2},
      {"a part keeps its last node", {0, 1, 1}, {1, 2}, {0}, {1}, 3, {0, 1, 1}, {1, 2}, 0},
      {"a move to the current part is no move", {0, 1}, {1, 1}, {1}, {1}, 2, {0, 1}, {1, 1}, 0},
      {"restoring moves ignore the bounds",
       {0, 1, 1},
       {1, 2},
       {0, 2},
       {1 | kForced, 0 | kForced},
       2,
       {1, 1, 0},
       {1, 2},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceBuffer part_d(c.partition), sizes_d(c.sizes), nodes_d(c.nodes), parts_d(c.parts), applied(4);
    launch("execute_refinement_moves", 1, 1, static_cast<uint32_t>(c.nodes.size()), nodes_d.ptr, parts_d.ptr,
           c.max_part, part_d.ptr, sizes_d.ptr, applied.ptr);
    EXPECT_EQ(c.want_partition, part_d.read<int>(c.partition.size()));
    EXPECT_EQ(c.want_sizes, sizes_d.read<int>(c.sizes.size()));
    EXPECT_EQ(c.want_applied, applied.read<int>(1)[0]);
  }
}

TEST_F(Kernels, FinalBalancingRepairsAnyStateAndKeepsAFeasibleOne) {
  struct Case {
    const char* what;
    uint32_t parts, max_part;
    std::vector<int> partition;
  };
  const Case cases[] = {
      {"feasible", 3, 3, {2, 0, 1, 1, 0, 2, 2}},
      {"all in one part", 3, 3, {0, 0, 0, 0, 0, 0, 0}},
      {"parts out of range", 3, 3, {-1, 5, 1, 1, 1 << 30, 2, 2}},
      {"empty parts and an overfull one", 4, 2, {1, 1, 1, 1, 1, 1, 3}},
      {"exactly full", 2, 2, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Hypergraph h;
    h.num_nodes = static_cast<uint32_t>(c.partition.size());
    h.num_parts = c.parts;
    h.max_part_size = c.max_part;
    DeviceBuffer part_d(c.partition), sizes_d(std::vector<int>(c.parts, 7));  // stale sizes must not matter
    launch("balance_final", 1, 1, h.num_nodes, c.parts, 1u, c.max_part, part_d.ptr, sizes_d.ptr);
    const auto out = part_d.read<int>(h.num_nodes);
    EXPECT_EQ("", infeasibility(h, out));
    std::vector<int> counted(c.parts, 0);
    for (int p : out)
      if (p >= 0 && p < static_cast<int>(c.parts)) ++counted[p];
    EXPECT_EQ(counted, sizes_d.read<int>(c.parts));
    if (std::string(c.what) == "feasible") EXPECT_EQ(c.partition, out);
  }
  // Fewer nodes than parts: no feasible partition, but every node still gets a valid part.
  DeviceBuffer part_d(std::vector<int>{-1, 9}), sizes_d(std::vector<int>(4, 0));
  launch("balance_final", 1, 1, 2u, 4u, 1u, 1u, part_d.ptr, sizes_d.ptr);
  for (int p : part_d.read<int>(2)) EXPECT_TRUE(p >= 0 && p < 4) << p;
}

// Two groups of eight nodes, densely tied inside and joined by one hyperedge: two parts of at most
// nine must separate them, which costs exactly that one hyperedge.
TEST_F(Kernels, SeparatesTwoObviousCommunities) {
  std::vector<std::vector<uint32_t>> edges;
  const uint32_t group[2][8] = {{0, 3, 5, 6, 9, 10, 12, 15}, {1, 2, 4, 7, 8, 11, 13, 14}};
  for (auto& g : group)
    for (uint32_t i = 0; i < 8; ++i) {
      edges.push_back({g[i], g[(i + 1) % 8]});
      edges.push_back({g[i], g[(i + 3) % 8], g[(i + 5) % 8]});
    }
  edges.push_back({0, 1});
  const Hypergraph h = build(16, edges, 2);
  const Solve run = solve(h, 2, 4);
  EXPECT_EQ("", infeasibility(h, run.final_partition));
  EXPECT_EQ(1u, connectivity(h, run.final_partition));
}

struct Instance {
  const char* what;
  uint32_t nodes, hyperedges;
  bool uniform;
  double most_of_random;  // the final metric must stay below this fraction of a random partition's
};

// Whole solves: feasible, refinement never worse than the initial assignment, structure found.
TEST_F(Kernels, SolvesAreFeasibleMonotoneAndBeatRandom) {
  const Instance instances[] = {
      {"structured", 6000, 6000, false, 0.5},
      {"unstructured", 3000, 3000, true, 0.97},
  };
  for (const Instance& in : instances) {
    SCOPED_TRACE(in.what);
    const Hypergraph h = synthesize(in.nodes, in.hyperedges, 11, in.uniform);
    const Solve run = solve(h);
    const uint64_t random = connectivity(h, random_balanced(h.num_nodes, h.num_parts, 5));
    const uint64_t initial = connectivity(h, run.initial), refined = connectivity(h, run.refined);
    const uint64_t final_metric = connectivity(h, run.final_partition);
    EXPECT_EQ("", infeasibility(h, run.initial));
    EXPECT_EQ("", infeasibility(h, run.final_partition));
    EXPECT_EQ(refined, final_metric) << "balancing changed a feasible partition";
    EXPECT_LE(final_metric, initial);
    EXPECT_LT(final_metric, in.most_of_random * random) << "random " << random;
    RecordProperty(std::string(in.what) + "_metric", std::to_string(final_metric));
    std::printf("%s: random %llu initial %llu final %llu, %u rounds, %u launches\n", in.what,
                static_cast<unsigned long long>(random), static_cast<unsigned long long>(initial),
                static_cast<unsigned long long>(final_metric), run.rounds, run.launches);
  }
}

// Nodes on a hidden ring (numbers shuffled), hyperedges drawn from short windows with a few far
// members: cutting the ring into k arcs is a good partition that local moves from a clustered start
// do not find. The solve must come close to it, so the global order has to be recovered by the
// multilevel start: on the graph of the nodes (small parts) and on that of clusters, also where
// large hyperedges (`wide`, of 48 pins) would make more pairs than the nodes' graph has room for.
TEST_F(Kernels, RingInstancesAreCutNearlyAsWellAsTheirArcs) {
  struct Ring {
    const char* what;
    uint32_t n, m, k, wide;
  };
  for (const Ring ring : {Ring{"multilevel start on the nodes' graph", 4000, 4400, 16, 0},
                          Ring{"multilevel start on clusters", 4000, 4400, 2, 0},
                          Ring{"multilevel start on clusters, more levels", 9000, 9900, 2, 0},
                          Ring{"multilevel start on clusters, the nodes' graph too dense", 4000, 4400, 16, 300}}) {
    SCOPED_TRACE(ring.what);
    const uint32_t n = ring.n, k = ring.k;
    std::mt19937_64 rng(5);
    std::vector<uint32_t> label(n);
    std::iota(label.begin(), label.end(), 0u);
    for (uint32_t i = n - 1; i > 0; --i) std::swap(label[i], label[rng() % (i + 1)]);
    std::vector<std::vector<uint32_t>> edges;
    for (uint32_t e = 0; e < ring.m; ++e) {
      const uint32_t anchor = static_cast<uint32_t>(rng() % n), size = 2 + static_cast<uint32_t>(rng() % 5);
      std::set<uint32_t> members;
      while (members.size() < size) {
        const uint64_t draw = rng() % 100;
        const uint32_t window = draw < 2 ? n : draw < 30 ? 300 : 16;
        members.insert(label[(anchor + n + static_cast<uint32_t>(rng() % window) - window / 2) % n]);
      }
      edges.emplace_back(members.begin(), members.end());
    }
    for (uint32_t e = 0; e < ring.wide; ++e) {
      const uint32_t anchor = static_cast<uint32_t>(rng() % n);
      std::set<uint32_t> members;
      while (members.size() < 48) members.insert(label[(anchor + static_cast<uint32_t>(rng() % n)) % n]);
      edges.emplace_back(members.begin(), members.end());
    }
    const Hypergraph h = build(n, edges, k);
    // Judged on the ring's own hyperedges: the wide ones cost nearly as much in any partition.
    const Hypergraph own =
        ring.wide ? build(n, std::vector<std::vector<uint32_t>>(edges.begin(), edges.begin() + ring.m), k) : h;
    std::vector<int> arcs(n);
    for (uint32_t position = 0; position < n; ++position)
      arcs[label[position]] = static_cast<int>(static_cast<uint64_t>(position) * k / n);
    const Solve run = solve(h);
    const uint64_t arc_metric = connectivity(own, arcs), initial = connectivity(own, run.initial);
    const uint64_t final_metric = connectivity(own, run.final_partition);
    EXPECT_EQ("", infeasibility(h, run.final_partition));
    EXPECT_GT(initial, 2 * arc_metric) << "the clustered start alone should be far from the arcs";
    EXPECT_LT(final_metric, arc_metric * 115 / 100) << "arcs " << arc_metric << ", initial " << initial;
    std::printf("%s: arcs %llu initial %llu final %llu\n", ring.what, static_cast<unsigned long long>(arc_metric),
                static_cast<unsigned long long>(initial), static_cast<unsigned long long>(final_metric));
  }
}

// The multilevel start alike on 64 parts (on the nodes' graph) and on 2 parts of 1500 and 4500
// nodes (on clusters). The threads of a block also run in other orders between barriers,
// as a GPU may run them: a word one thread writes and another reads between two barriers changes the
// result. `wide` hyperedges of 48 pins on a ring of short ones make about 352 000 pin pairs, between
// what the nodes' graph may hold with blocks of 100 and of 256 threads: the start's path must not
// depend on the block size.
TEST_F(Kernels, SameResultWithAnyWorkerCountBlockSizeAndThreadOrder) {
  const char* outer = getenv("SIMGPU_FIBER_ORDER");
  const bool had_order = outer != nullptr;
  const std::string saved_order = had_order ? outer : "";
  struct Case {
    uint32_t nodes, parts, wide;
  };
  auto ring = [](uint32_t n, uint32_t k, uint32_t wide) {
    std::mt19937_64 rng(5);
    std::vector<std::vector<uint32_t>> edges;
    for (uint32_t e = 0; e < n * 11 / 10; ++e) {
      const uint32_t anchor = static_cast<uint32_t>(rng() % n), size = 2 + static_cast<uint32_t>(rng() % 5);
      std::set<uint32_t> members;
      while (members.size() < size) members.insert((anchor + n + static_cast<uint32_t>(rng() % 16) - 8) % n);
      edges.emplace_back(members.begin(), members.end());
    }
    for (uint32_t e = 0; e < wide; ++e) {
      const uint32_t anchor = static_cast<uint32_t>(rng() % n);
      std::set<uint32_t> members;
      while (members.size() < 48) members.insert((anchor + static_cast<uint32_t>(rng() % 600)) % n);
      edges.emplace_back(members.begin(), members.end());
    }
    return build(n, edges, k);
  };
  for (const Case c : {Case{3000, 64, 0}, Case{3000, 2, 0}, Case{9000, 2, 0}, Case{4100, 8, 128}}) {
    SCOPED_TRACE(testing::Message() << c.nodes << " nodes, " << c.parts << " parts, " << c.wide << " wide");
    const Hypergraph h =
        c.wide ? ring(c.nodes, c.parts, c.wide) : synthesize(c.nodes, c.nodes * 16 / 15, 21, false, c.parts);
    sim.simgpu_set_worker_threads(1);
    setenv("SIMGPU_FIBER_ORDER", "forward", 1);
    const Solve reference = solve(h, 2, 256);
    struct Setting {
      uint32_t workers, block;
      const char* order;
    };
    for (Setting s : {Setting{4, 256, "forward"}, Setting{9, 32, "forward"}, Setting{2, 100, "forward"},
                      Setting{4, 256, "reverse"}, Setting{3, 100, "shuffle:11"}}) {
      SCOPED_TRACE(testing::Message() << s.workers << " workers, blocks of " << s.block << ", " << s.order);
      sim.simgpu_set_worker_threads(s.workers);
      setenv("SIMGPU_FIBER_ORDER", s.order, 1);
      const Solve run = solve(h, 2, s.block);
      EXPECT_EQ(reference.initial, run.initial);
      EXPECT_EQ(reference.final_partition, run.final_partition);
      EXPECT_EQ(reference.rounds, run.rounds);
    }
  }
  if (had_order) {
    setenv("SIMGPU_FIBER_ORDER", saved_order.c_str(), 1);
  } else {
    unsetenv("SIMGPU_FIBER_ORDER");
  }
}

}  // namespace
}  // namespace solver_kernels
