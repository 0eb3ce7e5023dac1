// solve_challenge with the real kernel module on generated instances: the partition it saves is one
// that evaluation accepts, far below a random one, and it depends only on the instance, not on how many
// workers simgpu runs.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "device_fixture.hpp"
#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "script_host.hpp"

using devkin::Shared;
using namespace devkin::driver;
using namespace kav_challenges::hypergraph;
using kav_test::sim;
using solver_script::Saver;

namespace {

// Byte i is (k * 97 + i * 13) mod 256, so k = 1 gives 97, 110, 123 and so on. Only the low eight
// bits of k count: 256 gives the same seed as 0.
std::array<std::uint8_t, 32> seed_from(std::uint32_t k) {
  std::array<std::uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(k * 97 + i * 13);
  return seed;
}

class EndToEnd : public kav_test::SimDeviceTest {
 protected:
  void SetUp() override {
    // The solver's defaults, whatever the environment says.
    unsetenv("CLUSTER_SIZE");
    SimDeviceTest::SetUp();
    load_module(KAV_SIM_MODULE);
  }
  void TearDown() override {
    // The tests may have set a worker count; 0 goes back to the default, so that the count does
    // not carry over into the next test.
    sim().simgpu_set_worker_threads(0);
    SimDeviceTest::TearDown();
  }

  // A failure is recorded without ending the test and gives null, so callers assert on the pointer
  // before using it.
  std::unique_ptr<Challenge> generate(const std::array<std::uint8_t, 32>& seed, std::uint32_t hyperedges) {
    auto made = generate_instance(seed, Track{hyperedges}, module, stream);
    if (!made) ADD_FAILURE() << made.error()->to_string();
    return made ? std::make_unique<Challenge>(std::move(*made)) : nullptr;
  }
  // The hyperedge count comes first here and second in the overload above.
  std::unique_ptr<Challenge> generate(std::uint32_t hyperedges, std::uint32_t k) {
    return generate(seed_from(k), hyperedges);
  }

  // The partition the solver saves, or empty after a failure.
  std::vector<std::uint32_t> solve(const Challenge& challenge, bool new_stream = true) {
    Saver saver;
    cudaDeviceProp properties{};
    // The other properties stay zero. For 1024 threads the solver's block size is capped at 256.
    properties.maxThreadsPerBlock = 1024;
    // A copy of the shared handle, because the call below moves from it and the fixture's own
    // stream must remain usable for score and later solves.
    Shared<CudaStream> on = stream;
    if (new_stream) on = kav_test::must(ctx->new_stream(), "new stream");
    const auto result = kav_algorithms::hypergraph::hyper_improved::solve_challenge(
        challenge, kav_binary::SaveSolutionFn{&saver, &Saver::kTable}, nullptr, module, std::move(on), properties);
    if (!result) ADD_FAILURE() << result.error()->to_string();
    // A successful solve must save exactly once and a failed one not at all, so a second save
    // fails the test even if its partition is good.
    EXPECT_EQ(saver.calls, result ? 1 : 0);
    return saver.partition;
  }

  // The metric of a partition; evaluation fails unless every part is within its bounds.
  std::uint32_t score(const Challenge& challenge, std::vector<std::uint32_t> partition) {
    // The evaluation takes over the vector, which is why score receives it by value: callers keep
    // their own partition. After a failure the result is 0, which the caller's check for a metric
    // above 0 then rejects.
    auto metric = evaluate_connectivity_metric(challenge, Solution{std::move(partition)}, module, stream);
    EXPECT_TRUE(metric) << metric.error()->to_string();
    return metric ? *metric : 0;
  }
};

TEST_F(EndToEnd, SavesAFeasiblePartitionThatEvaluationAccepts) {
  for (const std::uint32_t hyperedges : {1000u, 5000u}) {
    SCOPED_TRACE(hyperedges);
    const std::unique_ptr<Challenge> challenge = generate(hyperedges, 1);
    ASSERT_NE(challenge, nullptr);
    const std::vector<std::uint32_t> partition = solve(*challenge);
    ASSERT_EQ(partition.size(), challenge->num_nodes);
    std::vector<std::uint32_t> sizes(challenge->num_parts);
    for (const std::uint32_t p : partition) {
      // Checked before the increment, since a part number outside the range would index past the
      // end of sizes.
      ASSERT_LT(p, challenge->num_parts);
      ++sizes[p];
    }
    // Feasible means that no part is empty and none exceeds the maximum. Counting here checks that
    // independently of the evaluation below.
    for (const std::uint32_t s : sizes) {
      EXPECT_GE(s, 1u);
      EXPECT_LE(s, challenge->max_part_size);
    }
    const auto metric = evaluate_connectivity_metric(*challenge, Solution{partition}, module, stream);
    ASSERT_TRUE(metric.has_value()) << metric.error()->to_string();
    std::printf("%u hyperedges, %u nodes: connectivity %u, baseline %u\n", hyperedges, challenge->num_nodes, *metric,
                challenge->baseline_connectivity_metric);
  }
}

// 3000 and 11000 hyperedges: cluster sizes 2 and 4 from the solver's table.
TEST_F(EndToEnd, GeneratedInstancesGetPartitionsFarBelowRandom) {
  for (const std::uint32_t hyperedges : {3000u, 11000u}) {
    SCOPED_TRACE(hyperedges);
    std::array<std::uint8_t, 32> seed{};
    // Only the low byte is kept: 3000 gives 184 and 11000 gives 248, so the two instances still
    // have different seeds.
    seed[0] = static_cast<std::uint8_t>(hyperedges);
    const std::unique_ptr<Challenge> challenge = generate(seed, hyperedges);
    ASSERT_NE(challenge, nullptr);
    const std::vector<std::uint32_t> partition = solve(*challenge);
    ASSERT_EQ(partition.size(), challenge->num_nodes);
    const std::uint32_t ours = score(*challenge, partition);
    std::vector<std::uint32_t> random(challenge->num_nodes);
    // Dealing the nodes out in turn makes the sizes of the 64 parts differ by at most one. The
    // shuffle moves labels between nodes but keeps those sizes, so the random partition stays
    // balanced, and its fixed seed repeats the same order on each run.
    for (std::uint32_t v = 0; v < challenge->num_nodes; ++v) random[v] = v % 64;
    std::shuffle(random.begin(), random.end(), std::mt19937_64(hyperedges));
    const std::uint32_t random_metric = score(*challenge, random);
    EXPECT_GT(ours, 0u);
    // The division rounds down: against a random metric of 1001, ours must be below 500.
    EXPECT_LT(ours, random_metric / 2) << "random " << random_metric;
    std::printf("%u hyperedges: %u against the baseline's %u and random %u\n", hyperedges, ours,
                challenge->baseline_connectivity_metric, random_metric);
  }
}

TEST_F(EndToEnd, ThePartitionDependsOnlyOnTheInstance) {
  const std::unique_ptr<Challenge> challenge = generate(2000, 4);
  ASSERT_NE(challenge, nullptr);
  const std::vector<std::uint32_t> reference = solve(*challenge);
  // A failed solve returns an empty vector, and two empty ones would compare equal below, so the
  // reference must be complete first.
  ASSERT_EQ(reference.size(), challenge->num_nodes);
  for (const unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    sim().simgpu_set_worker_threads(workers);
    EXPECT_EQ(solve(*challenge, workers != 3), reference);  // on the default stream once, too
  }
}

}  // namespace
