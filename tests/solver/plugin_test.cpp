// The production plug-in, loaded as a host loads it, on the scripted kernels: entry_point hands the
// call to solve_challenge and its result (or the guard's error for a fault) back.
#include "kav/binary/plugin.hpp"

#include <dlfcn.h>
#include <driver_types.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <type_traits>

#include "devkin/core.hpp"
#include "script_host.hpp"
#include "simgpu/control.hpp"
#include "support/capture.hpp"
#include "support/plugin.hpp"

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;
using kav_challenges::hypergraph::Challenge;
using namespace solver_script;

namespace {

const simgpu::Control& sim() { return simgpu::control(); }

// The sets are compared whole, so an extra exported symbol fails the test just as a missing one
// does.
TEST(SolverPlugin, ExportsTheTwoEntryPointsAndTheCountersOnly) {
  EXPECT_EQ(kav_test::exported_symbols(KAV_SOLVER_PLUGIN),
            (std::set<std::string>{"entry_point", "help", "__fuel_remaining", "__runtime_signature",
                                   "__curr_memory_usage", "__total_memory_usage", "__max_memory_usage",
                                   "__devkin_fuel_used", "__devkin_runtime_signature", "__devkin_host_memory_used",
                                   "__devkin_device_memory_used"}));
}

class Plugin : public testing::Test {
 protected:
  // The library is opened once for the suite, so the handle and entry pointer are static and both
  // tests share the plug-in's global state, including the raised fuel budget.
  static void SetUpTestSuite() {
    handle_ = kav_test::open_plugin(KAV_SOLVER_PLUGIN);
    ASSERT_NE(handle_, nullptr) << dlerror();
    entry_ = kav_test::plugin_symbol<std::remove_pointer_t<kav_binary::EntryPointFn>>(handle_, "entry_point");
    ASSERT_NE(entry_, nullptr);
    // The plug-in's own budget; the solver's host work needs more than the built-in one.
    *kav_test::plugin_symbol<std::int64_t>(handle_, "__fuel_remaining") = INT64_MAX;
  }

  // The script is cleared before it is filled, because it outlives driver resets and would
  // otherwise carry counters and launches over from an earlier test.
  void SetUp() override {
    std::memset(&script(), 0, sizeof(Script));
    script_two_iterations();
    sim().simgpu_reset();
    auto ctx = CudaContext::new_(0);
    ASSERT_TRUE(ctx.has_value());
    ctx_ = std::move(*ctx);
    challenge_ = std::make_unique<Challenge>();
    const Shared<CudaStream> data = ctx_->default_stream();
    const std::vector<std::int32_t> ones(8, 1);
    for (CudaSlice<std::int32_t>* s :
         {&challenge_->hyperedge_sizes, &challenge_->hyperedge_offsets, &challenge_->hyperedge_nodes,
          &challenge_->node_degrees, &challenge_->node_offsets, &challenge_->node_hyperedges})
      *s = std::move(*data->memcpy_stod(ones));
    challenge_->num_hyperedges = 3;
    challenge_->num_nodes = 4;
    challenge_->num_parts = 64;
    challenge_->max_part_size = 2;
  }
  // The challenge's buffers are released while their context still exists, and the simulator is
  // reset only after both are gone.
  void TearDown() override {
    challenge_.reset();
    ctx_.reset();
    sim().simgpu_reset();
  }

  // Calls the plug-in through its C entry point. into_raw gives up the module and stream
  // references to the callee, and the returned raw error is owned by the ErrorPtr; null means
  // success.
  kav::ErrorPtr call(std::int32_t max_threads) {
    auto module = ctx_->load_module(Ptx::from_file(SOLVER_SCRIPT_MODULE));
    auto stream = ctx_->new_stream();
    EXPECT_TRUE(module.has_value() && stream.has_value());
    cudaDeviceProp properties{};
    // The one property the tests vary: 1024 gives a normal run, 0 makes the solver divide by zero.
    properties.maxThreadsPerBlock = max_threads;
    const kav_binary::HyperparameterText text{kav_binary::kAbsentText, nullptr, 0};
    return kav::ErrorPtr(entry_(challenge_.get(), &saver_, &Saver::kTable, &text, std::move(*module).into_raw(),
                                std::move(*stream).into_raw(), &properties));
  }

  static inline void* handle_ = nullptr;
  static inline kav_binary::EntryPointFn entry_ = nullptr;
  Shared<CudaContext> ctx_;
  std::unique_ptr<Challenge> challenge_;
  Saver saver_;
};

TEST_F(Plugin, SolvesAndSavesOnce) {
  const kav::ErrorPtr error = call(1024);
  EXPECT_EQ(error, nullptr) << error->message();
  EXPECT_EQ(saver_.calls, 1);
  EXPECT_EQ(saver_.partition, (std::vector<std::uint32_t>{0, 63, 4294967295u, 5}));
  // Three launches before the loop, two rounds of two, and the final balancing: 3 + 4 + 1 = 8.
  EXPECT_EQ(script().launch_count, 8u);
  // The call took over the module and stream references, so none may be alive once it returns.
  EXPECT_EQ(sim().simgpu_live_modules(), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(Plugin, ADriverFailureIsTheResultAndAFaultTheGuardsError) {
  // The second read-back from the device fails, which is after kernels have already run and
  // buffers exist.
  sim().simgpu_fail_call("cuMemcpyDtoHAsync_v2", 2, CUDA_ERROR_UNKNOWN);
  const kav::ErrorPtr failed = call(1024);
  // The injected failure is removed so that the next call meets only the zero block size.
  sim().simgpu_clear_failures();
  ASSERT_NE(failed, nullptr);
  // rfind with position 0 tests for a prefix, since the text after the code is not fixed here.
  EXPECT_EQ(failed->message().rfind("DriverError(CUDA_ERROR_UNKNOWN, ", 0), 0u) << failed->message();

  kav_test::Capture captured_stderr(STDERR_FILENO);
  // The fault must not cross the C boundary: it comes back as a generic error, while its place and
  // cause go to stderr.
  const kav::ErrorPtr faulted = call(0);
  const std::string err = captured_stderr.text();
  ASSERT_NE(faulted, nullptr);
  EXPECT_EQ(faulted->message(), "Panic occurred calling solve_challenge");
  EXPECT_TRUE(std::regex_search(err, std::regex("\nthread '<unnamed>' faulted at kav-algorithms/src/hypergraph/"
                                                "hyper_improved/mod\\.cpp:[0-9]+:[0-9]+:\nattempt to divide by "
                                                "zero\n")))
      << err;
  // Covers both calls above, because the saver is not reset between them.
  EXPECT_EQ(saver_.calls, 0);
  EXPECT_EQ(sim().simgpu_live_modules(), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

}  // namespace
