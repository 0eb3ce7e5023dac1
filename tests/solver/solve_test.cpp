// solve_challenge on the simulated device with scripted kernels (script.hpp): what each kernel receives
// and in which order, the loop's exits, the save call, and what is released, in which order, when a
// driver call fails along the way.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/driver_error.hpp"
#include "getenv_probe.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/binary/save_solution.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/fault.hpp"
#include "script_host.hpp"
#include "simgpu/control.hpp"
#include "support/call_log.hpp"
#include "support/capture.hpp"

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;
using kav_challenges::hypergraph::Challenge;
using kav_challenges::hypergraph::Solution;
using solver_script::Launch;
using solver_script::Script;

namespace {

const simgpu::Control& sim() { return simgpu::control(); }

using namespace solver_script;

// The device address as a kernel would log it, for comparison with recorded arguments.
std::uint64_t ptr(const CudaSlice<std::int32_t>& s) { return s.cu_device_ptr; }

using MemoryEvent = kav_test::DeviceLog::Memory;
std::vector<MemoryEvent> memory_events() { return kav_test::read_device_log().memory; }
// Addresses in order of allocation, so index i names the i-th buffer the solver created since the
// log was last cleared.
std::vector<std::uint64_t> allocations() {
  std::vector<std::uint64_t> out;
  for (const MemoryEvent& e : kav_test::read_device_log().allocs()) out.push_back(e.dptr);
  return out;
}

// Every free releases the newest live allocation, and nothing is left: exact reverse order of creation.
void expect_stack_order() { kav_test::expect_released_in_reverse(kav_test::read_device_log()); }

// The last driver calls that give up the handed-in references: the stream goes before the module.
std::vector<std::string> reference_releases() {
  // cuMemFreeAsync is in the set so that a buffer freed after the stream or module would appear at
  // the tail and fail the checks on the last two names.
  return kav_test::logged_names_among({"cuStreamDestroy_v2", "cuModuleUnload", "cuMemFreeAsync"});
}

// Reads slots directly from 0, which holds as long as a run stays below the 512 slots where record
// wraps.
std::vector<std::string> launch_names() {
  std::vector<std::string> out;
  for (std::uint32_t i = 0; i < script().launch_count; ++i) out.emplace_back(script().launches[i].name);
  return out;
}
std::vector<std::uint64_t> args_of(const Launch& l) { return {l.args, l.args + l.argc}; }
// Valid for lists of at most kMaxNodes entries, the number that the kernels copy; the tests here
// use four nodes.
std::vector<std::int32_t> nodes_of(const Launch& l) { return {l.list_nodes, l.list_nodes + l.list_len}; }
std::vector<std::int32_t> parts_of(const Launch& l) { return {l.list_parts, l.list_parts + l.list_len}; }

constexpr std::uint32_t kNodes = 4;
constexpr std::uint32_t kHyperedges = 3;
// 64 is the largest part count that still gets the one-element second scratch buffer, so the
// default fixture sits on that boundary.
constexpr std::uint32_t kParts = 64;
constexpr std::uint32_t kMaxPartSize = 2;

// Gives each test a fresh simulated device, an empty script and a small challenge. Tests fill the
// script, call run and then read the script, the saver and the driver log.
class Solve : public testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would otherwise change the cluster size in tests with many
    // hyperedges.
    unsetenv("CLUSTER_SIZE");
    std::memset(&script(), 0, sizeof(Script));
    sim().simgpu_reset();
    auto ctx = CudaContext::new_(0);
    ASSERT_TRUE(ctx.has_value());
    ctx_ = std::move(*ctx);
    challenge_ = make_challenge(kHyperedges, kNodes, kParts);
    // Cleared after the challenge is built, so that its six uploads do not shift the allocation
    // indices or the call counts.
    sim().simgpu_call_log_clear();
  }
  // Buffers go before their context. Failures are cleared as well, so one left armed by a test
  // that stopped early cannot reach the next.
  void TearDown() override {
    challenge_.reset();
    ctx_.reset();
    sim().simgpu_clear_failures();
    sim().simgpu_reset();
    unsetenv("CLUSTER_SIZE");
  }

  // The adjacency is never read by scripted kernels; the buffers only need distinct addresses. They
  // live on the default stream so that the solver's stream has no other holder.
  std::unique_ptr<Challenge> make_challenge(std::uint32_t hyperedges, std::uint32_t nodes, std::uint32_t parts) {
    // Filled completely before it is returned, so assigning the result to challenge_ releases the
    // old buffers only after the new ones exist.
    auto owned = std::make_unique<Challenge>();
    Challenge& c = *owned;
    const Shared<CudaStream> data = ctx_->default_stream();
    const auto upload = [&](std::size_t n) {
      // Every entry is 1; only the length and the address of a buffer matter here.
      std::vector<std::int32_t> v(n, 1);
      return std::move(*data->memcpy_stod(v));
    };
    c.hyperedge_sizes = upload(hyperedges);
    c.hyperedge_offsets = upload(hyperedges + 1);
    c.hyperedge_nodes = upload(8);
    c.node_degrees = upload(hyperedges);
    c.node_offsets = upload(nodes + 1);
    c.node_hyperedges = upload(8);
    c.num_hyperedges = hyperedges;
    c.num_nodes = nodes;
    c.num_parts = parts;
    c.max_part_size = kMaxPartSize;
    c.total_connections = 8;
    return owned;
  }

  // Loads the scripted module and moves both it and the stream into solve_challenge, so the solver
  // holds the references whose release the tests observe. A failure injected before this call is
  // already armed while the module loads.
  kav::Result<void> run(Shared<CudaStream> stream, std::int32_t max_threads = 1024,
                        const kav_binary::HyperparameterMap* map = nullptr) {
    auto module = ctx_->load_module(Ptx::from_file(SOLVER_SCRIPT_MODULE));
    EXPECT_TRUE(module.has_value());
    cudaDeviceProp properties{};
    properties.maxThreadsPerBlock = max_threads;
    return kav_algorithms::hypergraph::hyper_improved::solve_challenge(
        *challenge_, kav_binary::SaveSolutionFn{&saver_, &Saver::kTable}, map, std::move(*module), std::move(stream),
        properties);
  }
  // The new stream has no other holder, so its destruction shows up in the driver log when the
  // solver lets go.
  kav::Result<void> run_on_new_stream(std::int32_t max_threads = 1024) {
    auto stream = ctx_->new_stream();
    EXPECT_TRUE(stream.has_value());
    return run(std::move(*stream), max_threads);
  }

  Shared<CudaContext> ctx_;
  // Held by pointer: a buffer's release may fault, so the record's destructor is not noexcept.
  std::unique_ptr<Challenge> challenge_;
  Saver saver_;
};

TEST_F(Solve, EveryKernelGetsItsShapeAndArgumentsAndTheOrderedLists) {
  // 1024 exceeds the block size the solver wants and is expected to give 256 threads; 255 is below
  // it and is used as it is.
  for (const std::int32_t max_threads : {1024, 255}) {
    SCOPED_TRACE(max_threads);
    // The script's counters must restart as well, or the second pass would continue at step 2 and
    // append to the old launches.
    std::memset(&script(), 0, sizeof(Script));
    script_two_iterations();
    saver_ = Saver{};
    sim().simgpu_call_log_clear();
    ASSERT_TRUE(run_on_new_stream(max_threads).has_value());

    const std::uint32_t block = max_threads == 1024 ? 256 : 255;
    // The addresses serve as names for the buffers below: a[0] holds the clusters, a[1] the
    // partition, a[2] the part sizes, a[3] to a[6] the preferences, and a[7] to a[11] the move
    // arrays and their count.
    const std::vector<std::uint64_t> a = allocations();
    // 14 buffers, 2 ordered uploads, 3 buffers in each of the two iterations.
    ASSERT_EQ(a.size(), 14u + 2 + 3 + 3);
    const std::vector<MemoryEvent> mem = memory_events();
    std::vector<std::uint64_t> bytes;
    for (const MemoryEvent& e : mem)
      if (e.alloc) bytes.push_back(e.bytes);
    // 3000 entries per thread of the single block: 256 threads give 768000 entries, or 6144000
    // bytes at 8 bytes each.
    const std::uint64_t scratch = std::uint64_t{1} * block * 3000;
    // The sizes follow from the shape at 4 bytes an entry: 3 hyperedges give 12, 4 nodes give 16
    // and 64 parts give 256. The second scratch buffer has one 8-byte entry, and the last two
    // sizes are the ordered uploads.
    EXPECT_EQ(std::vector<std::uint64_t>(bytes.begin(), bytes.begin() + 16),
              (std::vector<std::uint64_t>{12, 16, 256, 16, 16, 16, 16, 16, 16, 16, 16, 4, scratch * 8, 8, 16, 16}));
    // The upload length comes from the flags and not from the scripted counts: round one counts 1
    // but flags 4 moves, round two counts 3 but has 2 positive flags.
    EXPECT_EQ(std::vector<std::uint64_t>(bytes.begin() + 16, bytes.end()),
              (std::vector<std::uint64_t>{16, 16, 4, 8, 8, 4}));  // 4 moves, then 2

    const Challenge& c = *challenge_;
    ASSERT_EQ(launch_names(),
              (std::vector<std::string>{"hyperedge_clustering", "compute_node_preferences", "execute_node_assignments",
                                        "compute_refinement_moves", "execute_refinement_moves",
                                        "compute_refinement_moves", "execute_refinement_moves", "balance_final"}));
    const Launch* l = script().launches;
    // Four nodes and three hyperedges fit in one block. The kernels that change the partition run
    // as a single thread, so they handle their lists in order.
    const std::uint32_t grid_shapes[][2] = {{1, block}, {1, block}, {1, 1}, {1, block},
                                            {1, 1},     {1, block}, {1, 1}, {1, 1}};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(l[i].grid, grid_shapes[i][0]) << l[i].name;
      EXPECT_EQ(l[i].block, grid_shapes[i][1]) << l[i].name;
    }
    EXPECT_EQ(args_of(l[0]),
              (std::vector<std::uint64_t>{kHyperedges, 2, ptr(c.hyperedge_nodes), ptr(c.hyperedge_offsets), a[0]}));
    // Takes the clusters from a[0], the buffer the first kernel was given as its output, which
    // ties the two launches together.
    EXPECT_EQ(args_of(l[1]), (std::vector<std::uint64_t>{kNodes, kParts, 2, ptr(c.node_hyperedges), ptr(c.node_offsets),
                                                         a[0], ptr(c.hyperedge_offsets), a[3], a[4], a[5], a[6]}));
    // a[14] and a[15] are the host's ordered uploads; the raw preference buffers a[3] and a[4]
    // must not be passed here.
    EXPECT_EQ(args_of(l[2]), (std::vector<std::uint64_t>{kNodes, kParts, kMaxPartSize, a[14], a[15], a[1], a[2]}));
    // Both rounds get the same buffers, and only the iteration number changes from 0 to 1.
    for (const int i : {3, 5}) {
      const std::uint64_t iteration = i == 3 ? 0 : 1;
      EXPECT_EQ(args_of(l[i]),
                (std::vector<std::uint64_t>{kNodes, kParts, kMaxPartSize, kHyperedges, ptr(c.node_hyperedges),
                                            ptr(c.node_offsets), ptr(c.hyperedge_nodes), ptr(c.hyperedge_offsets), a[1],
                                            a[2], a[7], a[8], a[9], a[10], a[11], iteration, a[12], a[13]}));
    }
    // The ordered moves and the applied counter are new buffers in each round: a[16] to a[18]
    // here, a[19] to a[21] in the next.
    EXPECT_EQ(args_of(l[4]), (std::vector<std::uint64_t>{4, a[16], a[17], kMaxPartSize, a[1], a[2], a[18]}));
    EXPECT_EQ(args_of(l[6]), (std::vector<std::uint64_t>{2, a[19], a[20], kMaxPartSize, a[1], a[2], a[21]}));
    EXPECT_EQ(args_of(l[7]), (std::vector<std::uint64_t>{kNodes, kParts, 1, kMaxPartSize, a[1], a[2]}));

    // Priorities 3, 7, 3, 7 order the records 1, 3, 0, 2; node and part values pass unchanged.
    EXPECT_EQ(nodes_of(l[2]), (std::vector<std::int32_t>{11, 13, 10, 12}));
    // Higher priorities come first and equal ones keep their slot order. The part values -1 and
    // 2147483647 must survive the trip through the host unclipped.
    EXPECT_EQ(parts_of(l[2]), (std::vector<std::int32_t>{21, 2147483647, -1, 22}));
    // Slots 0..3 with priorities -5, 7, 7, 0 go as slots 1, 2, 3, 0.
    EXPECT_EQ(nodes_of(l[4]), (std::vector<std::int32_t>{101, 102, 103, 100}));
    EXPECT_EQ(parts_of(l[4]), (std::vector<std::int32_t>{201, 202, 203, 200}));
    // Flags 0, 2, -1, 1: slots 1 and 3 are candidates, ordered by priorities 1 and 5.
    EXPECT_EQ(nodes_of(l[6]), (std::vector<std::int32_t>{113, 111}));
    // Slots 0 and 2 have the highest priority, 9, but their flags 0 and -1 exclude them before the
    // sort.
    EXPECT_EQ(parts_of(l[6]), (std::vector<std::int32_t>{213, 211}));

    // One save call with the final partition as unsigned part numbers, capacity equal to length.
    EXPECT_EQ(saver_.calls, 1);
    // The final partition's -1 is reinterpreted and not rejected, which gives 4294967295.
    EXPECT_EQ(saver_.partition, (std::vector<std::uint32_t>{0, 63, 4294967295u, 5}));
    EXPECT_EQ(saver_.capacity, 4u);

    expect_stack_order();
    const std::vector<std::string> tail = reference_releases();
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "cuStreamDestroy_v2");
    EXPECT_EQ(tail.back(), "cuModuleUnload");
    // The driver's own count agrees with the script's, so no launch went unrecorded.
    EXPECT_EQ(sim().simgpu_call_count("cuLaunchKernel"), 8u);
  }
}

// Above 64 parts one 64-bit word per entry is no longer enough for a bit per part, and 65 is the
// first count to need the larger buffer.
TEST_F(Solve, TheSecondScratchBufferIsFullLengthOnlyAbove64Parts) {
  const std::uint64_t scratch = std::uint64_t{256} * 3000;  // one block of 256 threads
  const struct {
    std::uint32_t parts;
    std::uint64_t scratch_b_bytes;
  } cases[] = {{64, 8}, {65, scratch * 8}, {1, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    std::memset(&script(), 0, sizeof(Script));
    // Building the new challenge and freeing the old one both reach the driver log, hence the
    // clear on the next line.
    challenge_ = make_challenge(kHyperedges, kNodes, c.parts);
    sim().simgpu_call_log_clear();
    ASSERT_TRUE(run_on_new_stream().has_value());
    std::vector<std::uint64_t> bytes;
    for (const MemoryEvent& e : memory_events())
      if (e.alloc) bytes.push_back(e.bytes);
    // Indices 12 and 13 are read below, so a shorter list has to stop the test here.
    ASSERT_GE(bytes.size(), 14u);
    EXPECT_EQ(bytes[2], 4u * c.parts);  // part_sizes
    EXPECT_EQ(bytes[12], scratch * 8);  // move_scratch_a
    EXPECT_EQ(bytes[13], c.scratch_b_bytes);
    EXPECT_EQ(script().launches[1].args[1], c.parts);  // compute_node_preferences
  }
}

TEST_F(Solve, TheLoopEndsAtItsFourExits) {
  const std::vector<std::int32_t> all = {1, 1, 1, 1}, ids = {0, 1, 2, 3}, prio = {4, 3, 2, 1};
  // One scripted run and the number of launches of each loop kernel it should cause. prepare is a
  // plain function pointer, so its lambdas cannot capture and get the shared vectors as arguments.
  struct Case {
    const char* label;
    void (*prepare)(const std::vector<std::int32_t>&, const std::vector<std::int32_t>&,
                    const std::vector<std::int32_t>&);
    std::uint32_t computes;  // the last one is followed by no execute unless `applied_exit`
    std::uint32_t executes;
  };
  const Case cases[] = {
      {"no move proposed at once",
       [](auto&, auto&, auto&) {
         // All flags are set, yet a count of 0 must end the loop before the flags matter.
         set_step(0, 0, {1, 1, 1, 1}, {}, {}, {});
       },
       1, 0},
      {"no move proposed in the third round",
       [](auto& f, auto& i, auto& p) {
         set_step(0, 1, f, i, i, p);
         set_step(1, 1, f, i, i, p);
         set_step(2, 0, f, i, i, p);
         // Both earlier rounds must report an applied move, or the loop would stop there and never
         // reach the count of 0 in round three.
         script().applied[0] = script().applied[1] = 1;
       },
       3, 2},
      {"moves counted but none flagged",
       [](auto&, auto& i, auto& p) {
         // The opposite case: the count says 5, but no flag is above 0, so there is nothing to
         // order and no execute launch follows.
         set_step(0, 5, {0, -1, 0, -3}, i, i, p);
       },
       1, 0},
      {"nothing applied", [](auto& f, auto& i, auto& p) { set_step(0, 1, f, i, i, p); }, 1, 1},
      {"the hundredth round",
       [](auto& f, auto& i, auto& p) {
         for (std::uint32_t k = 0; k < solver_script::kMaxSteps; ++k) {
           set_step(k, 1, f, i, i, p);
           // Any value other than 0 keeps the loop going, so only the limit of 100 rounds can end
           // this run.
           script().applied[k] = 7;
         }
       },
       100, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::memset(&script(), 0, sizeof(Script));
    c.prepare(all, ids, prio);
    saver_ = Saver{};
    sim().simgpu_call_log_clear();
    ASSERT_TRUE(run_on_new_stream().has_value());

    std::vector<std::string> expected = {"hyperedge_clustering", "compute_node_preferences",
                                         "execute_node_assignments"};
    std::vector<std::uint64_t> iterations;
    // Rebuilds the expected sequence: each round computes, and all but possibly the last also
    // execute. For 3 computes and 2 executes the third round goes straight to balance_final.
    for (std::uint32_t k = 0; k < c.computes; ++k) {
      expected.push_back("compute_refinement_moves");
      iterations.push_back(k);
      if (k < c.executes) expected.push_back("execute_refinement_moves");
    }
    expected.push_back("balance_final");
    EXPECT_EQ(launch_names(), expected);
    EXPECT_EQ(sim().simgpu_call_count("cuLaunchKernel"), expected.size());
    std::vector<std::uint64_t> seen;
    // Argument 15 of compute_refinement_moves is the iteration number, which must run 0, 1, 2 and
    // so on without a gap.
    for (std::uint32_t i = 0; i < script().launch_count; ++i)
      if (std::string(script().launches[i].name) == "compute_refinement_moves")
        seen.push_back(script().launches[i].args[15]);
    EXPECT_EQ(seen, iterations);
    EXPECT_EQ(saver_.calls, 1);
    expect_stack_order();
  }
}

TEST_F(Solve, AFlagLeftFromAnEarlierRoundIsCollectedAgain) {
  // Only slot 2 is flagged, proposing node 7 for part 9.
  set_step(0, 1, {0, 0, 1, 0}, {0, 0, 7, 0}, {0, 0, 9, 0}, {0, 0, 1, 0});
  script().steps[1].write = 0;  // the second launch leaves every buffer alone
  // Keeps the loop running into round two. There the count of 1 and the flag are still in the
  // buffers, so the same move is sent again; applied[1] is 0 and ends the loop.
  script().applied[0] = 1;
  ASSERT_TRUE(run_on_new_stream().has_value());
  const Launch* l = script().launches;
  // Three launches, two full rounds and the balancing; this also guards the indices 4 and 6 below.
  ASSERT_EQ(launch_names().size(), 8u);
  for (const int i : {4, 6}) {
    EXPECT_EQ(nodes_of(l[i]), std::vector<std::int32_t>{7});
    EXPECT_EQ(parts_of(l[i]), std::vector<std::int32_t>{9});
  }
}

// The environment value counts only from 50000 hyperedges, so 77 is ignored at 11000. 4294967298
// is 2^32 + 2 and arrives as 2, a leading plus is accepted, and the trailing space in "16 " makes
// the solver fall back to 8.
TEST_F(Solve, ClusterSizeReachesBothKernelsAsItsLow32Bits) {
  const struct {
    std::uint32_t hyperedges;
    const char* env;
    std::uint64_t expected;
  } cases[] = {{11000, "77", 4},         {12999, nullptr, 6}, {50000, nullptr, 8},
               {50000, "4294967298", 2}, {60000, "+16", 16},  {50000, "16 ", 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hyperedges);
    if (c.env)
      setenv("CLUSTER_SIZE", c.env, 1);
    else
      unsetenv("CLUSTER_SIZE");
    std::memset(&script(), 0, sizeof(Script));
    challenge_ = make_challenge(c.hyperedges, kNodes, kParts);
    // Lookups are counted per run, so those of the previous case must not add up.
    getenv_probe::clear();
    ASSERT_TRUE(run_on_new_stream().has_value());
    // Looked up on every call from 50000 hyperedges, never below.
    EXPECT_EQ(getenv_probe::lookups("CLUSTER_SIZE"), c.hyperedges >= 50000 ? 1u : 0u);
    const Launch* l = script().launches;
    EXPECT_EQ(l[0].args[1], c.expected);
    EXPECT_EQ(l[1].args[2], c.expected);
    // One thread per hyperedge, rounded up to whole blocks of 256: 11000 gives 43 blocks and 50000
    // gives 196.
    EXPECT_EQ(l[0].grid, (c.hyperedges + 255) / 256);
  }
}

TEST_F(Solve, TheSaveCallablesErrorIsReleasedAndIgnored) {
  script_two_iterations();
  saver_.reject = true;
  // The map is passed only to show that a non-null one does not disturb the run.
  const kav_binary::HyperparameterMap map = {{"ignored", 1}};
  auto stream = ctx_->new_stream();
  ASSERT_TRUE(stream.has_value());
  const auto result = run(std::move(*stream), 1024, &map);
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(saver_.calls, 1);
  // Set by the destructor of the returned error, so it proves that the solver took ownership and
  // deleted it.
  EXPECT_TRUE(saver_.error_released);
}

TEST_F(Solve, BlockSizeZeroFaultsAfterTheFetchesAndBeforeAnyAllocation) {
  challenge_ = make_challenge(50000, kNodes, kParts);  // large enough to look "CLUSTER_SIZE" up
  sim().simgpu_call_log_clear();
  getenv_probe::clear();
  // The fault's report goes to stderr, so the capture has to start before the call and is read
  // after the catch.
  kav_test::Capture captured_stderr(STDERR_FILENO);
  std::optional<std::string> message;
  try {
    (void)run_on_new_stream(0);
  } catch (const kav::Fault& fault) {
    message = fault.message();
  }
  const std::string err = captured_stderr.text();
  ASSERT_EQ(message, "attempt to divide by zero");
  EXPECT_TRUE(std::regex_search(err, std::regex("faulted at kav-algorithms/src/hypergraph/hyper_improved/mod\\.cpp:"
                                                "[0-9]+:[0-9]+:\nattempt to divide by zero\n")))
      << err;
  // All six kernels were looked up before the division, while no buffer had been allocated yet.
  EXPECT_EQ(sim().simgpu_call_count("cuModuleGetFunction"), 6u);
  EXPECT_EQ(sim().simgpu_call_count("cuMemAllocAsync"), 0u);
  // The challenge is large enough for a lookup, so 0 shows that the division comes before it.
  EXPECT_EQ(getenv_probe::lookups("CLUSTER_SIZE"), 0u);
  // While the fault unwinds, the handles go, then the stream, then the module.
  EXPECT_EQ(reference_releases(), (std::vector<std::string>{"cuStreamDestroy_v2", "cuModuleUnload"}));
  EXPECT_EQ(saver_.calls, 0);
}

TEST_F(Solve, AMissingLastKernelEndsTheCallBeforeAnyAllocationOrLookup) {
  challenge_ = make_challenge(50000, kNodes, kParts);
  sim().simgpu_call_log_clear();
  getenv_probe::clear();
  // The sixth lookup is the last one, so five handles already exist when the call gives up.
  sim().simgpu_fail_call("cuModuleGetFunction", 6, CUDA_ERROR_NOT_FOUND);
  const auto result = run_on_new_stream();
  ASSERT_FALSE(result.has_value());
  // The driver's code travels inside the error as a payload and is compared directly, without
  // parsing the message.
  EXPECT_EQ(result.error()->find_payload<DriverError>()->code, CUDA_ERROR_NOT_FOUND);
  EXPECT_EQ(sim().simgpu_call_count("cuModuleGetFunction"), 6u);
  EXPECT_EQ(sim().simgpu_call_count("cuMemAllocAsync"), 0u);
  EXPECT_EQ(getenv_probe::lookups("CLUSTER_SIZE"), 0u);
  // An early return must also drop the module and stream that were moved in.
  EXPECT_EQ(sim().simgpu_live_modules(), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(Solve, AFailedDriverCallReleasesEverythingInReverseOrder) {
  // Each row names a driver entry and which of its calls in the run fails, so the rows depend on
  // the two-round script. Launch 6 is the second compute_refinement_moves and launch 8 the
  // balancing; changing the solver's call order moves these numbers.
  const struct {
    const char* entry;
    std::uint64_t nth;
  } cases[] = {
      {"cuModuleGetFunction", 1},  {"cuModuleGetFunction", 6},   {"cuMemAllocAsync", 1},
      {"cuMemAllocAsync", 12},     {"cuMemAllocAsync", 14},  // buffers
      {"cuMemsetD8Async", 7},      {"cuMemAllocAsync", 16},  // second ordered upload
      {"cuMemAllocAsync", 19},     {"cuMemsetD8Async", 15},  // applied_moves
      {"cuLaunchKernel", 1},       {"cuLaunchKernel", 3},        {"cuLaunchKernel", 6},
      {"cuLaunchKernel", 8},       {"cuStreamSynchronize", 2},   {"cuStreamSynchronize", 5},
      {"cuStreamSynchronize", 8},  {"cuMemcpyDtoHAsync_v2", 2},  {"cuMemcpyDtoHAsync_v2", 3},  // preference read-backs
      {"cuMemcpyDtoHAsync_v2", 6}, {"cuMemcpyDtoHAsync_v2", 8},                                // move arrays
      {"cuMemcpyDtoHAsync_v2", 9}, {"cuMemcpyDtoHAsync_v2", 15},  // applied moves, final partition
      {"cuMemcpyHtoDAsync_v2", 1}, {"cuMemcpyHtoDAsync_v2", 2},  {"cuMemcpyHtoDAsync_v2", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " #" + std::to_string(c.nth));
    std::memset(&script(), 0, sizeof(Script));
    script_two_iterations();
    saver_ = Saver{};
    // Created before the failure is armed, so the stream itself is always available and the
    // failure falls inside run.
    auto stream = ctx_->new_stream();
    ASSERT_TRUE(stream.has_value());
    sim().simgpu_call_log_clear();
    sim().simgpu_fail_call(c.entry, c.nth, CUDA_ERROR_UNKNOWN);
    const auto result = run(std::move(*stream));
    // Disarmed before the checks, because the synchronize below is a driver call too and should
    // not be the one to fail.
    sim().simgpu_clear_failures();

    ASSERT_FALSE(result.has_value());
    const DriverError* code = result.error()->find_payload<DriverError>();
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->code, CUDA_ERROR_UNKNOWN);
    EXPECT_EQ(result.error()->message().rfind("DriverError(CUDA_ERROR_UNKNOWN, ", 0), 0u) << result.error()->message();
    // Even a failure at the last read-back, the final partition, comes before the save call.
    EXPECT_EQ(saver_.calls, 0);
    expect_stack_order();
    // Kernel lookups precede the first buffer, so these two rows must leave no allocation in the
    // log.
    if (std::string(c.entry) == "cuModuleGetFunction") EXPECT_EQ(sim().simgpu_call_count("cuMemAllocAsync"), 0u);
    const std::vector<std::string> tail = reference_releases();
    ASSERT_GE(tail.size(), 2u);
    EXPECT_EQ(tail[tail.size() - 2], "cuStreamDestroy_v2");
    EXPECT_EQ(tail.back(), "cuModuleUnload");
    // The frees are stream-ordered: wait for them before counting what is left.
    ASSERT_TRUE(ctx_->synchronize().has_value());
    EXPECT_EQ(sim().simgpu_live_allocations(0), 6u);  // the challenge's own buffers
  }
}

// Step 0 never reports exhaustion, 8 is the one after balance_final and 4 the one after the first
// compute_refinement_moves.
TEST_F(Solve, FuelExhaustionAtTheFinalBalancingIsTheResultAndNothingIsSaved) {
  for (const std::uint32_t exhaust_at : {0u, 8u, 4u}) {
    SCOPED_TRACE(exhaust_at);
    std::memset(&script(), 0, sizeof(Script));
    script_two_iterations();
    script().exhaust_at_finalize = exhaust_at;
    saver_ = Saver{};
    sim().simgpu_call_log_clear();
    // On this stream finalize_kernel runs after every launch, which is how exhaustion reaches the
    // solver as an ordinary driver error.
    const auto result = run(ctx_->fuel_check_stream());
    if (exhaust_at == 0) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(script().finalize_calls, 8u);  // one finalize step after each launch
      EXPECT_EQ(saver_.calls, 1);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error()->message(), "DriverError(KAV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
      // The launch whose finalize step failed is the last; the solver starts no further kernel.
      EXPECT_EQ(script().launch_count, exhaust_at);
      EXPECT_EQ(saver_.calls, 0);
    }
    expect_stack_order();
    ASSERT_TRUE(ctx_->synchronize().has_value());
    // Only the challenge's six buffers remain, on the failing paths as on the successful one.
    EXPECT_EQ(sim().simgpu_live_allocations(0), 6u);
  }
}

}  // namespace
