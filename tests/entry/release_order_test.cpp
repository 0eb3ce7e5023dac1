// The entry point's releases on the simulated driver: when it drops the last module and stream
// references, the driver sees the module unloaded and the stream destroyed, in the guard's order.
#include <driver_types.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "kav/binary/plugin.hpp"
#include "kav/fault.hpp"
#include "simgpu/control.hpp"
#include "support/call_log.hpp"
#include "support/capture.hpp"
#include "test_solver.hpp"
#include "text_release.hpp"

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;

namespace {

const simgpu::Control& sim() { return simgpu::control(); }

// The driver calls that release a module or a stream, in call order.
std::vector<std::string> releases() { return kav_test::logged_names_among({"cuModuleUnload", "cuStreamDestroy_v2"}); }

TEST(EntryPointReleases, OnTheDriver) {
  struct Case {
    const char* text;
    bool solver_faults;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // A parse fault: the text, then the module, then the stream; the solver never runs.
      {"[]", false, {"cuModuleUnload", "cuStreamDestroy_v2"}},
      // A fault inside the solver: the solver gives both up (stream first), the guard nothing more.
      {"{}", true, {"cuStreamDestroy_v2", "cuModuleUnload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sim().simgpu_reset();
    auto ctx = CudaContext::new_(0);
    ASSERT_TRUE(ctx.has_value());
    auto stream = (*ctx)->new_stream();
    ASSERT_TRUE(stream.has_value());
    auto module = (*ctx)->load_module(Ptx::from_file(ENTRY_TEST_MODULE));
    ASSERT_TRUE(module.has_value());
    sim().simgpu_call_log_clear();

    entry_test::set_solver([&](entry_test::SolverCall&) -> kav::Result<void> {
      if (c.solver_faults) kav::fault("solver fault");
      return {};
    });
    const std::size_t length = std::strlen(c.text);
    auto* data = static_cast<std::uint8_t*>(::operator new(length + 4));
    std::memcpy(data, c.text, length);
    std::uint64_t live_at_text_release[2] = {};
    entry_test::watch_release(data, [&](std::size_t) {
      live_at_text_release[0] = sim().simgpu_live_modules();
      live_at_text_release[1] = sim().simgpu_live_streams();
    });
    const kav_binary::HyperparameterText text{length + 4, data, length};
    cudaDeviceProp properties{};
    std::uint64_t challenge = 0;
    kav_binary::SaveSolutionTable table{};

    kav_test::Capture captured(STDERR_FILENO);
    const kav::ErrorPtr error(entry_point(reinterpret_cast<const kav_challenges::hypergraph::Challenge*>(&challenge),
                                          nullptr, &table, &text, std::move(*module).into_raw(),
                                          std::move(*stream).into_raw(), &properties));
    (void)captured.text();

    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message(), "Panic occurred calling solve_challenge");
    EXPECT_EQ(live_at_text_release[0], 1u);
    EXPECT_EQ(live_at_text_release[1], 1u);
    EXPECT_EQ(releases(), c.expected);
    EXPECT_EQ(sim().simgpu_live_modules(), 0u);
    EXPECT_EQ(sim().simgpu_live_streams(), 0u);
    ctx->reset();
  }
  sim().simgpu_reset();
}

}  // namespace
