// The kernels behind the real solver host: generated instances solved by solve_challenge, the answer
// checked by the challenge's own validation and metric.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/binary/save_solution.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "simgpu/control.hpp"

namespace {

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;
using namespace kav_challenges::hypergraph;

struct Saver {
  int calls = 0;
  std::vector<std::uint32_t> partition;
  // The context is the saver's own address, given to SaveSolutionFn next to the table. The
  // partition is kept in the saver so the test can score it after the solver has returned, and the
  // null result reports no error.
  static kav::Error* call(void* context, const Solution* solution) {
    auto* saver = static_cast<Saver*>(context);
    ++saver->calls;
    saver->partition = solution->partition;
    return nullptr;
  }
  static constexpr kav_binary::SaveSolutionTable kTable{nullptr, 0, 0, nullptr, nullptr, &Saver::call};
};

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell would otherwise be visible to the solver and could make
    // runs differ between machines.
    unsetenv("CLUSTER_SIZE");
    simgpu::control().simgpu_reset();
    auto ctx = CudaContext::new_(0);
    // A fatal failure here skips the test body but not TearDown, which can therefore meet handles
    // that were never filled.
    ASSERT_TRUE(ctx.has_value());
    ctx_ = std::move(*ctx);
    auto module = ctx_->load_module(Ptx::from_file(KAV_SIM_MODULE));
    ASSERT_TRUE(module.has_value());
    module_ = std::move(*module);
  }
  void TearDown() override {
    // The module goes before the context it was loaded from, and both go before the simulator is
    // reset.
    module_ = {};
    ctx_ = {};
    simgpu::control().simgpu_reset();
  }

  std::uint32_t score(const Challenge& ch, std::vector<std::uint32_t> partition) {
    auto metric = evaluate_connectivity_metric(ch, Solution{std::move(partition)}, module_, ctx_->default_stream());
    // The failure is not fatal and the error text is built only when there is one. The caller then
    // gets 0, which the test's check for a metric above 0 also rejects for the solver's partition.
    EXPECT_TRUE(metric) << metric.error()->to_string();
    return metric ? *metric : 0;
  }

  Shared<CudaContext> ctx_;
  Shared<CudaModule> module_;
};

// 3000 and 11000 hyperedges: cluster sizes 2 and 4 from the solver's table.
TEST_F(EndToEnd, GeneratedInstancesGetValidPartitionsFarBelowRandom) {
  for (std::uint32_t C : {3000u, 11000u}) {
    SCOPED_TRACE(C);
    std::array<std::uint8_t, 32> seed{};
    // Keeps the low byte only: 3000 gives 184 and 11000 gives 248, so the two instances have
    // different seeds.
    seed[0] = static_cast<std::uint8_t>(C);
    auto ch = generate_instance(seed, Track{C}, module_, ctx_->default_stream());
    ASSERT_TRUE(ch) << ch.error()->to_string();
    Saver saver;
    cudaDeviceProp properties{};
    properties.maxThreadsPerBlock = 1024;
    auto stream = ctx_->new_stream();
    ASSERT_TRUE(stream.has_value());
    auto solved = kav_algorithms::hypergraph::hyper_improved::solve_challenge(
        *ch, kav_binary::SaveSolutionFn{&saver, &Saver::kTable}, nullptr, module_, std::move(*stream), properties);
    ASSERT_TRUE(solved) << solved.error()->to_string();
    ASSERT_EQ(1, saver.calls);
    ASSERT_EQ(ch->num_nodes, saver.partition.size());
    const std::uint32_t ours = score(*ch, saver.partition);  // fails unless every part is within bounds
    std::vector<std::uint32_t> random(ch->num_nodes);
    // Dealing the nodes out in turn gives part sizes that differ by at most one. The shuffle only
    // moves labels between nodes, so those sizes hold and the partition can be scored like the
    // solver's.
    for (std::uint32_t v = 0; v < ch->num_nodes; ++v) random[v] = v % 64;
    std::shuffle(random.begin(), random.end(), std::mt19937_64(C));
    const std::uint32_t random_metric = score(*ch, random);
    EXPECT_GT(ours, 0u);
    // The division rounds down: against a random metric of 1001 the solver must stay below 500.
    EXPECT_LT(ours, random_metric / 2) << "random " << random_metric;
    std::printf("%u hyperedges: %u against the baseline's %u and random %u\n", C, ours,
                ch->baseline_connectivity_metric, random_metric);
  }
}

}  // namespace
