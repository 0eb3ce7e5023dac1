// solve_challenge with the real kernel module on generated instances: the partition it saves is one
// that evaluation accepts, and it depends only on the instance, not on how many workers simgpu runs.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "script_host.hpp"
#include "simgpu/control.hpp"

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;
using namespace kav_challenges::hypergraph;
using solver_script::Saver;

namespace {

const simgpu::Control& sim() { return simgpu::control(); }

std::array<std::uint8_t, 32> seed_from(std::uint32_t k) {
  std::array<std::uint8_t, 32> seed;
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(k * 97 + i * 13);
  return seed;
}

class EndToEnd : public testing::Test {
 protected:
  void SetUp() override {
    sim().simgpu_reset();
    auto ctx = CudaContext::new_(0);
    ASSERT_TRUE(ctx.has_value());
    ctx_ = std::move(*ctx);
    auto module = ctx_->load_module(Ptx::from_file(KAV_SIM_MODULE));
    ASSERT_TRUE(module.has_value());
    module_ = std::move(*module);
  }
  void TearDown() override {
    sim().simgpu_set_worker_threads(0);
    module_.reset();
    ctx_.reset();
    sim().simgpu_reset();
  }

  std::unique_ptr<Challenge> generate(std::uint32_t hyperedges, std::uint32_t k) {
    auto made = generate_instance(seed_from(k), Track{hyperedges}, module_, ctx_->default_stream());
    if (!made) ADD_FAILURE() << made.error()->to_string();
    return made ? std::make_unique<Challenge>(std::move(*made)) : nullptr;
  }

  // The partition the solver saves, or empty after a failure.
  std::vector<std::uint32_t> solve(const Challenge& challenge, bool new_stream = true) {
    Saver saver;
    cudaDeviceProp properties{};
    properties.maxThreadsPerBlock = 1024;
    Shared<CudaStream> stream = ctx_->default_stream();
    if (new_stream) stream = std::move(*ctx_->new_stream());
    const auto result = kav_algorithms::hypergraph::hyper_improved::solve_challenge(
        challenge, kav_binary::SaveSolutionFn{&saver, &Saver::kTable}, nullptr, module_, std::move(stream), properties);
    if (!result) ADD_FAILURE() << result.error()->to_string();
    EXPECT_EQ(saver.calls, result ? 1 : 0);
    return saver.partition;
  }

  Shared<CudaContext> ctx_;
  Shared<CudaModule> module_;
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
      ASSERT_LT(p, challenge->num_parts);
      ++sizes[p];
    }
    for (const std::uint32_t s : sizes) {
      EXPECT_GE(s, 1u);
      EXPECT_LE(s, challenge->max_part_size);
    }
    const auto metric = evaluate_connectivity_metric(*challenge, Solution{partition}, module_, ctx_->default_stream());
    ASSERT_TRUE(metric.has_value()) << metric.error()->to_string();
    std::printf("%u hyperedges, %u nodes: connectivity %u, baseline %u\n", hyperedges, challenge->num_nodes, *metric,
                challenge->baseline_connectivity_metric);
  }
}

TEST_F(EndToEnd, ThePartitionDependsOnlyOnTheInstance) {
  const std::unique_ptr<Challenge> challenge = generate(2000, 4);
  ASSERT_NE(challenge, nullptr);
  const std::vector<std::uint32_t> reference = solve(*challenge);
  ASSERT_EQ(reference.size(), challenge->num_nodes);
  for (const unsigned workers : {1u, 3u, 8u}) {
    SCOPED_TRACE(workers);
    sim().simgpu_set_worker_threads(workers);
    EXPECT_EQ(solve(*challenge, workers != 3), reference);  // on the default stream once, too
  }
}

}  // namespace
