// Evaluation on the simulated driver with the stand-in kernels: the order of its three checks and
// their messages, its launches and arguments, and its releases on every path.
#include <algorithm>
#include <optional>

#include "fixture.hpp"

namespace challenge_test {
namespace {

// 128 nodes, 1100 hyperedges of which four have members: {0, 64}, {0, 1, 2}, {5}, {10, 74, 11, 75}; the
// other 1096 are empty, so the hyperedge-based grid (2 blocks) differs from a node-based one (1).
Challenge make_instance(const CudaStream& s, std::uint32_t max_part_size) {
  // Hyperedge i owns the entries of `nodes` from offsets[i] up to offsets[i + 1], so 1100
  // hyperedges need 1101 offsets. The fill value 10 equals the length of `nodes`, which gives
  // hyperedges 4 to 1099 a length of zero.
  std::vector<std::int32_t> offsets = {0, 2, 5, 6, 10};
  offsets.resize(1101, 10);
  const std::vector<std::int32_t> nodes = {0, 64, 0, 1, 2, 5, 10, 74, 11, 75};
  Challenge ch;
  ch.hyperedge_offsets = must(s.memcpy_stod(offsets));
  ch.hyperedge_nodes = must(s.memcpy_stod(nodes));
  // Rounded up to blocks of 1024, 1100 hyperedges give (1100 + 1023) / 1024 = 2 blocks, while 128
  // nodes would give 1.
  ch.num_hyperedges = 1100;
  ch.num_nodes = 128;
  ch.num_parts = 64;
  ch.max_part_size = max_part_size;
  ch.total_connections = 10;
  return ch;
}

// Node i in part i % 64: every part holds two nodes.
std::vector<std::uint32_t> balanced() {
  std::vector<std::uint32_t> p(128);
  // Nodes i and i + 64 share a part, so {0, 64} lies whole in part 0 while {10, 74, 11, 75} is
  // split between parts 10 and 11.
  for (std::uint32_t i = 0; i < 128; ++i) p[i] = i % 64;
  return p;
}

class EvaluateTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    load(STANDIN_MODULE);
  }

  kav::Result<std::uint32_t> evaluate(const Challenge& ch, std::vector<std::uint32_t> partition) {
    // Cleared once the instance exists, so its two uploads stay out of the log and the first
    // logged allocation is evaluation's own partition buffer.
    sim().simgpu_call_log_clear();
    return evaluate_connectivity_metric(ch, Solution{std::move(partition)}, module, stream);
  }
};

// The same checks with the stand-ins and with the kernel module's own kernels.
class EvaluateChecksTest : public DeviceFixture, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    load(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Modules, EvaluateChecksTest, testing::Values(STANDIN_MODULE, KAV_SIM_MODULE),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names, so the module path itself cannot serve; index 0 is the first
                           // entry of Values.
                           return info.index == 0 ? std::string("StandIns") : std::string("Kernels");
                         });

TEST_P(EvaluateChecksTest, ChecksLengthThenPartNumbersThenPartSizes) {
  const std::string kLength = "Invalid number of partitions. Expected: 128, Actual: ";
  const std::string kNumbers = "Invalid partition. All nodes must be assigned to one of 64 parts";
  const std::string kSizes = "Each part must have at least 1 and at most 2 nodes";
  struct Case {
    const char* what;
    std::uint32_t max_part_size;
    std::vector<std::uint32_t> partition;
    std::string message;  // empty: accepted with metric 3
    // These show how far evaluation got: nothing for a wrong length, one launch and two buffers at
    // the part numbers, two and three at the part sizes, three and four when accepted.
    std::size_t launches, allocations;
  };
  std::vector<Case> cases;
  auto with = [](std::initializer_list<std::pair<std::size_t, std::uint32_t>> changes) {
    auto p = balanced();
    for (auto [node, part] : changes) p[node] = part;
    return p;
  };
  cases.push_back({"one entry too many", 2,
                   [] {
                     auto p = balanced();
                     p.push_back(0);
                     return p;
                   }(),
                   kLength + "129", 0, 0});
  cases.push_back({"one entry too few", 2,
                   [] {
                     auto p = balanced();
                     p.pop_back();
                     return p;
                   }(),
                   kLength + "127", 0, 0});
  cases.push_back({"a part number of 64", 2, with({{5, 64}}), kNumbers, 1, 2});
  // Node 6 joins nodes 0 and 64 in part 0, one above the limit, yet the part-number message must
  // win. The single launch shows that the nodes were never counted.
  cases.push_back({"a bad part number and an oversized part", 2, with({{5, 64}, {6, 0}}), kNumbers, 1, 2});
  cases.push_back({"a part of max_part_size + 1", 2, with({{6, 0}}), kSizes, 2, 3});
  // Part 6 starts as {6, 70} and part 7 as {7, 71}; the two moves leave part 6 empty and give part
  // 7 four nodes, breaking both ends of the range.
  cases.push_back({"an empty part and a part of four", 2, with({{6, 7}, {70, 7}}), kSizes, 2, 3});
  cases.push_back({"max_part_size 0", 0, balanced(), "Each part must have at least 1 and at most 0 nodes", 2, 3});
  // Part 0 holds nodes 0, 64 and 6, exactly the limit of 3. Node 6 belongs to no hyperedge, so the
  // metric is the same as for the balanced partition.
  cases.push_back({"a part of exactly max_part_size", 3, with({{6, 0}}), "", 3, 4});
  cases.push_back({"every part of two", 2, balanced(), "", 3, 4});

  const std::uint64_t stream_refs = stream->ref_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Standin> standin;
    if (std::string(GetParam()) == STANDIN_MODULE) standin.emplace(STANDIN_MODULE);
    const Challenge ch = make_instance(*stream, c.max_part_size);
    sim().simgpu_call_log_clear();
    auto result = evaluate_connectivity_metric(ch, Solution{c.partition}, module, stream);
    if (c.message.empty()) {
      // A hyperedge adds the number of parts it spans less one: 0 + 2 + 0 + 1 = 3 for the four
      // with members, and nothing for the empty ones.
      ASSERT_TRUE(result) << result.error()->to_string();
      // Hyperedge {0, 1, 2} spans three parts and {10, 74, 11, 75} two; the others one each.
      EXPECT_EQ(*result, 3u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error()->message(), c.message);
      // A rejected partition is reported by message alone, without a DriverError payload, which
      // sets it apart from a failed driver call.
      EXPECT_EQ(code_of(result.error()), 0u);
    }
    const DeviceLog log = read_device_log();
    EXPECT_EQ(log.kernel_launches().size(), c.launches);
    EXPECT_EQ(log.allocs().size(), c.allocations);
    // The length is checked before any kernel is fetched. Once it passes, all three are fetched
    // together, even when a later check stops evaluation after one launch.
    EXPECT_EQ(log.fetched.size(), c.launches == 0 ? 0u : 3u);
    expect_released_in_reverse(log);
    EXPECT_EQ(module->ref_count(), 1u);
    EXPECT_EQ(stream->ref_count(), stream_refs + 2);  // the instance's two buffers
  }
  // The instances are gone by now, but their frees are queued on the stream; the helper
  // synchronizes before it counts.
  EXPECT_EQ(live_allocations(), 0u);
}

TEST_F(EvaluateTest, LaunchesItsThreeKernelsWithTheInstancesFields) {
  Standin standin(STANDIN_MODULE);
  // Added to the 3 of the balanced partition, this shows that the result is read back from the
  // kernel and not recomputed on the host.
  standin.config->metric_offset = 1000;
  const Challenge ch = make_instance(*stream, 2);
  auto result = evaluate(ch, balanced());
  ASSERT_TRUE(result) << result.error()->to_string();
  // The metric is the kernel's word exactly.
  EXPECT_EQ(*result, 1003u);

  const DeviceLog log = read_device_log();
  // Fetch order is not launch order: the metric kernel is fetched second but launched last.
  EXPECT_EQ(log.fetched,
            (std::vector<std::string>{"validate_partition", "calc_connectivity_metric", "count_nodes_in_part"}));
  const auto allocs = log.allocs();
  ASSERT_EQ(allocs.size(), 4u);
  const std::uint64_t partition = allocs[0].dptr, flag = allocs[1].dptr, counts = allocs[2].dptr,
                      metric = allocs[3].dptr;
  // 128 part numbers of 4 bytes make 512, and 64 counters of 4 bytes make 256; the flag and the
  // metric are single words.
  EXPECT_EQ(allocs[0].bytes, 512u);
  EXPECT_EQ(allocs[1].bytes, 4u);
  EXPECT_EQ(allocs[2].bytes, 256u);
  EXPECT_EQ(allocs[3].bytes, 4u);

  const struct {
    const char* name;
    std::vector<std::uint64_t> words;
  } expected[] = {
      {"validate_partition", {128, 64, partition, flag}},
      {"count_nodes_in_part", {128, 64, partition, counts}},
      {"calc_connectivity_metric",
       {1100, ch.hyperedge_offsets.cu_device_ptr, ch.hyperedge_nodes.cu_device_ptr, partition, metric}},
  };
  const auto records = standin.launches();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(log.launches.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(records[i].name, std::string(expected[i].name));
    EXPECT_EQ(log.launches[i].name, expected[i].name);
    // Cutting the record at param_count makes a missing or surplus argument fail the comparison as
    // well as a wrong value.
    EXPECT_EQ(std::vector<std::uint64_t>(records[i].words, records[i].words + records[i].param_count),
              expected[i].words);
    // All three launches use the grid sized by hyperedges, including the two kernels that take the
    // node count 128.
    EXPECT_EQ(log.launches[i].grid[0], 2u);
    EXPECT_EQ(log.launches[i].block[0], 1024u);
    EXPECT_EQ(log.launches[i].shared, 0u);
  }
}

TEST_F(EvaluateTest, FailuresOfKernelsAndStepsReleaseInReverseOrder) {
  const Challenge ch = make_instance(*stream, 2);
  const std::uint64_t stream_refs = stream->ref_count();
  const struct {
    const char* call;
    std::uint64_t nth;
    // A failing launch is itself logged, so the second cuLaunchKernel counts 2, whereas the third
    // allocation, the counters, fails with only the validation launched.
    std::size_t launches;
  } cases[] = {{"cuModuleGetFunction", 2, 0}, {"cuMemcpyHtoDAsync_v2", 1, 0}, {"cuMemAllocAsync", 3, 1},
               {"cuLaunchKernel", 2, 2},      {"cuStreamSynchronize", 3, 3},  {"cuMemcpyDtoHAsync_v2", 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.nth));
    Standin standin(STANDIN_MODULE);
    sim().simgpu_clear_failures();
    // The two uploads of make_instance do not count towards nth: the first cuMemcpyHtoDAsync_v2
    // here is evaluation's upload of the partition.
    sim().simgpu_fail_call(c.call, c.nth, CUDA_ERROR_ILLEGAL_ADDRESS);
    auto result = evaluate(ch, balanced());
    ASSERT_FALSE(result);
    EXPECT_EQ(code_of(result.error()), static_cast<std::uint32_t>(CUDA_ERROR_ILLEGAL_ADDRESS));
    const DeviceLog log = read_device_log();
    EXPECT_EQ(log.kernel_launches().size(), c.launches);
    expect_released_in_reverse(log);
    EXPECT_EQ(module->ref_count(), 1u);
    EXPECT_EQ(stream->ref_count(), stream_refs);
  }
  sim().simgpu_clear_failures();

  module.reset();
  load(STANDIN_MODULE_NO_COUNT);
  auto result = evaluate(ch, balanced());
  ASSERT_FALSE(result);
  EXPECT_EQ(code_of(result.error()), static_cast<std::uint32_t>(CUDA_ERROR_NOT_FOUND));
  const DeviceLog log = read_device_log();
  // The failed lookup is logged too. The absent kernel is the last of the three, and still no
  // buffer has been made when it fails.
  EXPECT_EQ(log.fetched,
            (std::vector<std::string>{"validate_partition", "calc_connectivity_metric", "count_nodes_in_part"}));
  EXPECT_TRUE(log.allocs().empty());
  EXPECT_EQ(module->ref_count(), 1u);
}

TEST_F(EvaluateTest, EachLaunchOnAFuelCheckedStreamIsFinalized) {
  // Replaced before the instance is made, so that its buffers and the evaluation use the same
  // stream.
  stream = ctx->fuel_check_stream();
  const Challenge ch = make_instance(*stream, 2);
  {
    Standin standin(STANDIN_MODULE);
    auto result = evaluate(ch, balanced());
    ASSERT_TRUE(result) << result.error()->to_string();
    const DeviceLog log = read_device_log();
    ASSERT_EQ(log.launches.size(), 6u);
    // Kernels sit at even positions and their finalize steps at 1, 3 and 5.
    for (std::size_t i = 1; i < 6; i += 2) EXPECT_EQ(log.launches[i].name, "finalize_kernel");
  }
  // Exhaustion after the count: no metric buffer is made.
  Standin standin(STANDIN_MODULE);
  // Counted from 1: the finalize step after count_nodes_in_part reports exhaustion. It is set
  // after the new Standin because construction resets the configuration.
  standin.config->exhaust_at = 2;
  auto result = evaluate(ch, balanced());
  ASSERT_FALSE(result);
  EXPECT_EQ(code_of(result.error()), KAV_ERROR_OUT_OF_FUEL);
  const DeviceLog log = read_device_log();
  EXPECT_EQ(log.kernel_launches().size(), 2u);
  expect_released_in_reverse(log);
  // The finalize steps' buffers are 8 bytes wide; of the 4-byte words only the flag was made.
  const auto allocs = log.allocs();
  // A metric buffer would be a second 4-byte allocation; the partition and the counters take 512
  // and 256 bytes.
  EXPECT_EQ(std::count_if(allocs.begin(), allocs.end(), [](const auto& m) { return m.bytes == 4; }), 1);
}

}  // namespace
}  // namespace challenge_test
