// The launch protocol and the fuel finalize step.
#include "fixture.hpp"
#include "kav/metering.h"
#include "support/stream_gate.hpp"

namespace devkin_test {
namespace {

constexpr LaunchDims kOneThread{{1, 1, 1}, {1, 1, 1}, 0};

// The builder keeps addresses until launch: temporaries would be gone by then, so it refuses them.
template <class V>
concept ScalarPushable = requires(LaunchArgs& a, V&& v) {
  a.push_scalar(std::forward<V>(v));
};
template <class B>
concept ReadPushable = requires(LaunchArgs& a, B&& b) {
  a.push_read(std::forward<B>(b));
};
static_assert(ScalarPushable<const std::uint32_t&> && !ScalarPushable<std::uint32_t>);
static_assert(ReadPushable<const CudaSlice<std::uint32_t>&> && !ReadPushable<CudaSlice<std::uint32_t>>);

class LaunchTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    probe = std::make_unique<FinalizeProbe>(DEVKIN_TEST_MODULE);
    fill = must(module->load_function("fill_u32"));
    fuel_stream = ctx->fuel_check_stream();
    sim().simgpu_call_log_clear();
  }
  void TearDown() override {
    fill = CudaFunction{};
    fuel_stream.reset();
    probe.reset();
    DeviceTest::TearDown();
  }

  // Launches fill_u32 over `buffer` on `s`.
  DriverResult<LaunchValue> launch_fill(const CudaStream& s, CudaSlice<std::uint32_t>& buffer, std::uint32_t value) {
    const auto n = static_cast<std::uint32_t>(buffer.len);
    LaunchArgs args(s, fill);
    args.push_write(buffer).push_scalar(value).push_scalar(n);
    return args.launch(kOneThread);
  }

  std::unique_ptr<FinalizeProbe> probe;
  CudaFunction fill;
  Shared<CudaStream> fuel_stream;
};

#ifdef DEVKIN_TEST_METERED_BUFFERS
// The buffer operations and the launch are metered code: each charges fuel and moves the signature by
// the time it returns. The handles' other operations are not metered and leave both alone.
TEST_F(LaunchTest, BufferOperationsAndLaunchesAreMeteredOtherOperationsAreNot) {
  struct Moved {
    bool fuel, signature;
  };
  auto measure = [](auto&& operation) -> Moved {
    const std::int64_t fuel = __fuel_remaining;
    const std::uint64_t signature = __runtime_signature;
    operation();
    return Moved{__fuel_remaining < fuel, __runtime_signature != signature};
  };
  std::optional<CudaSlice<std::uint32_t>> buffer;
  const std::vector<std::uint32_t> host(8, 3);
  const struct {
    const char* what;
    std::function<void()> operation;
    bool metered;
  } cases[] = {
      {"alloc", [&] { buffer.emplace(must(stream->alloc<std::uint32_t>(8))); }, true},
      {"alloc_zeros", [&] { buffer.emplace(must(stream->alloc_zeros<std::uint32_t>(8))); }, true},
      {"memcpy_stod", [&] { buffer.emplace(must(stream->memcpy_stod(host))); }, true},
      {"memcpy_dtov", [&] { (void)must(stream->memcpy_dtov(*buffer)); }, true},
      {"clone_dtod", [&] { (void)must(stream->clone_dtod(*buffer)); }, true},
      {"release of a buffer", [&] { buffer.reset(); }, true},
      {"launch",
       [&] {
         auto target = must(stream->alloc<std::uint32_t>(4));
         const std::int64_t fuel = __fuel_remaining;
         const std::uint64_t signature = __runtime_signature;
         ASSERT_TRUE(launch_fill(*stream, target, 1));
         // Without the buffer's own operations, the launch alone moved both.
         EXPECT_LT(__fuel_remaining, fuel);
         EXPECT_NE(__runtime_signature, signature);
       },
       true},
      {"new_event", [&] { (void)must(ctx->new_event()); }, false},
      {"synchronize", [&] { must(stream->synchronize()); }, false},
      {"bind_to_thread", [&] { must(ctx->bind_to_thread()); }, false},
      {"load_function", [&] { (void)must(module->load_function("fill_u32")); }, false},
      {"attribute", [&] { (void)must(ctx->attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK)); }, false},
  };
  for (const auto& c : cases) {
    const Moved moved = measure(c.operation);
    EXPECT_EQ(moved.fuel, c.metered) << c.what;
    EXPECT_EQ(moved.signature, c.metered) << c.what;
    if (c.what == std::string("alloc") || c.what == std::string("alloc_zeros")) buffer.reset();
  }
}
#endif

TEST_F(LaunchTest, KernelReceivesScalarsAndBufferAddressesInOrder) {
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(16));
  auto value = must(launch_fill(*stream, buffer, 42));
  EXPECT_FALSE(value.has_value());
  ASSERT_EQ(code_of(stream->synchronize()), 0u);
  EXPECT_EQ(must(stream->memcpy_dtov(buffer)), std::vector<std::uint32_t>(16, 42u));
}

TEST_F(LaunchTest, ReadBackAfterALaunchNeedsNoSynchronisation) {
  // The kernel is held until the read-back has been called, so a read-back that did not wait for it
  // would see the zeros of the fill.
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(32));
  std::vector<std::uint32_t> back;
  {
    kav_test::Gate gate(stream->cu_stream);
    ASSERT_TRUE(launch_fill(*stream, buffer, 7));
    kav_test::OpenAfterCall opener(gate, "cuMemcpyDtoHAsync_v2", calls("cuMemcpyDtoHAsync_v2") + 1);
    back = must(stream->memcpy_dtov(buffer));
  }
  EXPECT_EQ(back, std::vector<std::uint32_t>(32, 7u));
  EXPECT_EQ(calls("cuStreamSynchronize") + calls("cuCtxSynchronize"), 0u);
}

TEST_F(LaunchTest, SingleStreamLaunchNeitherWaitsNorRecords) {
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(4));
  auto input = must(stream->alloc_zeros<std::uint32_t>(4));
  sim().simgpu_call_log_clear();
  LaunchArgs args(*stream, fill);
  const std::uint32_t value = 1, n = 4;
  args.push_write(buffer).push_scalar(value).push_scalar(n).push_read(input);
  EXPECT_TRUE(args.waits.empty());
  EXPECT_TRUE(args.records.empty());
  ASSERT_TRUE(args.launch(kOneThread));
  EXPECT_EQ(calls("cuStreamWaitEvent") + calls("cuEventRecord"), 0u);
  EXPECT_EQ(calls("cuLaunchKernel"), 1u);
}

TEST_F(LaunchTest, MultiStreamLaunchWaitsAndRecordsBufferEvents) {
  auto other = must(ctx->new_stream());
  auto written = must(stream->alloc_zeros<std::uint32_t>(4));
  auto read = must(stream->alloc_zeros<std::uint32_t>(4));
  LaunchArgs args(*other, fill);
  const std::uint32_t value = 3, n = 4;
  args.push_write(written).push_scalar(value).push_scalar(n).push_read(read);
  EXPECT_EQ(args.waits,
            (std::vector<const CudaEvent*>{&*written.read_event, &*written.write_event, &*read.write_event}));
  EXPECT_EQ(args.records, (std::vector<const CudaEvent*>{&*written.write_event, &*read.read_event}));
  EXPECT_EQ(args.args.size(), 4u);
  EXPECT_EQ(args.args[0], &written.cu_device_ptr);
  EXPECT_EQ(args.args[3], &read.cu_device_ptr);

  sim().simgpu_call_log_clear();
  ASSERT_TRUE(args.launch(kOneThread));
  EXPECT_EQ(logged_calls(), (std::vector<std::string>{"cuStreamWaitEvent", "cuStreamWaitEvent", "cuStreamWaitEvent",
                                                      "cuLaunchKernel", "cuEventRecord", "cuEventRecord"}));
  ASSERT_EQ(code_of(other->synchronize()), 0u);
  EXPECT_EQ(must(stream->memcpy_dtov(written)), std::vector<std::uint32_t>(4, 3u));
}

TEST_F(LaunchTest, FirstFailureEndsTheLaunch) {
  auto other = must(ctx->new_stream());
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(4));
  const struct {
    const char* entry_point;
    std::uint64_t launches;  // cuLaunchKernel calls made
    std::uint64_t records;   // cuEventRecord calls made
  } cases[] = {
      {"cuStreamWaitEvent", 0, 0},
      {"cuLaunchKernel", 1, 0},
      {"cuEventRecord", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_point);
    sim().simgpu_call_log_clear();
    sim().simgpu_fail_call(c.entry_point, 1, CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    EXPECT_EQ(code_of(launch_fill(*other, buffer, 1)), CUDA_ERROR_LAUNCH_OUT_OF_RESOURCES);
    EXPECT_EQ(calls("cuLaunchKernel"), c.launches);
    EXPECT_EQ(calls("cuEventRecord"), c.records);
  }
  ctx->store_error(DriverError(CUDA_ERROR_ASSERT));
  EXPECT_EQ(code_of(launch_fill(*other, buffer, 1)), CUDA_ERROR_ASSERT);
  EXPECT_EQ(ctx->error_state.load(), 0u);
  ASSERT_EQ(code_of(other->synchronize()), 0u);  // before the module goes
}

TEST_F(LaunchTest, TimedLaunchReturnsItsEvents) {
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(4));
  LaunchArgs args(*stream, fill);
  const std::uint32_t value = 1, n = 4;
  args.push_write(buffer).push_scalar(value).push_scalar(n);
  args.timing_flags = 0u;
  auto timing = must(args.launch(kOneThread));
  ASSERT_TRUE(timing.has_value());
  EXPECT_EQ(code_of(timing->first.elapsed_ms(timing->second)), 0u);
  timing.reset();
  // A kernel that fails to start gives its start event back.
  sim().simgpu_fail_call("cuLaunchKernel", 1, CUDA_ERROR_INVALID_VALUE);
  const auto live = sim().simgpu_live_events();
  EXPECT_EQ(code_of(args.launch(kOneThread)), CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(sim().simgpu_live_events(), live);
}

TEST_F(LaunchTest, FinalizeStepUploadsFillsLaunchesReadsBackAndReleasesInOrder) {
  auto buffer = must(fuel_stream->alloc_zeros<std::uint32_t>(4));
  sim().simgpu_call_log_clear();
  ASSERT_TRUE(launch_fill(*fuel_stream, buffer, 5));
  const auto roles = probe->last_buffers();
  const std::uint64_t fuel_used = roles[0], finalize_aux = roles[1], fuel_exhausted = roles[2];
  // Each step of interest as (entry point, the device buffer it works on).
  std::vector<std::pair<std::string, std::uint64_t>> steps;
  for (const kav_test::LoggedCall& c : kav_test::read_call_log()) {
    const std::string& name = c.name;
    if (name == "cuMemAllocAsync") steps.emplace_back(name, c.out("dptr"));
    if (name == "cuMemcpyHtoDAsync_v2") steps.emplace_back(name, c.arg("dst"));
    if (name == "cuMemsetD8Async" || name == "cuMemFreeAsync") steps.emplace_back(name, c.arg("dptr"));
    if (name == "cuMemcpyDtoHAsync_v2") steps.emplace_back(name, c.arg("src"));
    if (name == "cuLaunchKernel" || name == "cuModuleGetFunction" || name == "cuStreamSynchronize")
      steps.emplace_back(name, 0);
  }
  const std::vector<std::pair<std::string, std::uint64_t>> expected{
      {"cuLaunchKernel", 0},
      {"cuModuleGetFunction", 0},
      {"cuMemAllocAsync", fuel_used},
      {"cuMemcpyHtoDAsync_v2", fuel_used},
      {"cuMemAllocAsync", finalize_aux},
      {"cuMemsetD8Async", finalize_aux},
      {"cuMemAllocAsync", fuel_exhausted},
      {"cuMemsetD8Async", fuel_exhausted},
      {"cuLaunchKernel", 0},
      {"cuMemcpyDtoHAsync_v2", fuel_exhausted},
      {"cuMemFreeAsync", fuel_exhausted},
      {"cuMemFreeAsync", finalize_aux},
      {"cuMemFreeAsync", fuel_used},
  };
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(probe->fuel_seen(), (std::vector<std::uint64_t>{0}));
  // The finalize kernel handle went last and the module reference with it.
  EXPECT_EQ(module->ref_count(), 2u);  // the fixture's and `fill`'s
}

TEST_F(LaunchTest, PendingFuelGoesToTheFirstFinalizeStepOnly) {
  auto buffer = must(fuel_stream->alloc_zeros<std::uint32_t>(4));
  __devkin_fuel_used = 7;
  // The test module reports exhaustion whenever it is handed fuel.
  EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), KAV_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 2)), 0u);
  EXPECT_EQ(probe->fuel_seen(), (std::vector<std::uint64_t>{7, 0}));
  EXPECT_EQ(__devkin_fuel_used, 0u);
}

// The finalize step runs after a failed launch; its verdict replaces the launch's result, and when it
// passes the launch's own failure stands.
TEST_F(LaunchTest, FinalizeVerdictAgainstTheLaunchResult) {
  auto buffer = must(fuel_stream->alloc_zeros<std::uint32_t>(4));
  const struct {
    const char* what;
    std::uint64_t fuel;
    bool kernel_fails;
    std::uint32_t expected;
  } cases[] = {
      {"kernel fails, fuel exhausted", 3, true, KAV_ERROR_OUT_OF_FUEL},
      {"kernel fails, fuel left", 0, true, CUDA_ERROR_LAUNCH_FAILED},
      {"kernel runs, fuel exhausted", 3, false, KAV_ERROR_OUT_OF_FUEL},
      {"kernel runs, fuel left", 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    __devkin_fuel_used = c.fuel;
    if (c.kernel_fails) sim().simgpu_fail_call("cuLaunchKernel", 1, CUDA_ERROR_LAUNCH_FAILED);
    const auto launches = calls("cuLaunchKernel");
    EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), c.expected);
    EXPECT_EQ(calls("cuLaunchKernel"), launches + 2);
  }
  // A pending error fails the binding, so the user kernel never starts; the finalize step still runs.
  ctx->store_error(DriverError(CUDA_ERROR_ASSERT));
  const auto launches = calls("cuLaunchKernel");
  EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), CUDA_ERROR_ASSERT);
  EXPECT_EQ(calls("cuLaunchKernel"), launches + 1);
  EXPECT_EQ(probe->fuel_seen().size(), 5u);
}

TEST_F(LaunchTest, FailureInsideTheFinalizeStepReplacesASuccessfulLaunch) {
  auto buffer = must(fuel_stream->alloc_zeros<std::uint32_t>(4));
  for (const char* failing : {"cuMemcpyHtoDAsync_v2", "cuMemsetD8Async", "cuMemcpyDtoHAsync_v2"}) {
    SCOPED_TRACE(failing);
    sim().simgpu_fail_call(failing, 1, CUDA_ERROR_ILLEGAL_ADDRESS);
    EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), CUDA_ERROR_ILLEGAL_ADDRESS);
    ASSERT_EQ(code_of(fuel_stream->synchronize()), 0u);
    EXPECT_EQ(sim().simgpu_live_allocations(0), 1u);  // only `buffer` is left
  }
  // The finalize launch itself failing.
  sim().simgpu_fail_call("cuLaunchKernel", 2, CUDA_ERROR_LAUNCH_TIMEOUT);
  EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), CUDA_ERROR_LAUNCH_TIMEOUT);
}

TEST_F(LaunchTest, ModuleWithoutFinalizeKernelLaunchesAsWithoutFuelCheck) {
  auto bare = must(ctx->load_module(Ptx::from_file(DEVKIN_TEST_MODULE_NO_FINALIZE)));
  auto bare_fill = must(bare->load_function("fill_u32"));
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(4));
  const std::uint32_t value = 9, n = 4;
  __devkin_fuel_used = 11;

  auto run = [&](const CudaStream& s) {
    sim().simgpu_call_log_clear();
    LaunchArgs args(s, bare_fill);
    args.push_write(buffer).push_scalar(value).push_scalar(n);
    const auto code = code_of(args.launch(kOneThread));
    return std::pair{code, logged_calls({"cuModuleGetFunction"})};
  };
  const auto plain = run(*stream);
  const auto checked = run(*fuel_stream);
  EXPECT_EQ(checked, plain);
  EXPECT_EQ(calls("cuModuleGetFunction"), 1u);  // the failed lookup of finalize_kernel
  EXPECT_EQ(__devkin_fuel_used, 11u);           // nothing took the fuel
  // A failed launch keeps its own code.
  sim().simgpu_fail_call("cuLaunchKernel", 1, CUDA_ERROR_LAUNCH_FAILED);
  LaunchArgs args(*fuel_stream, bare_fill);
  args.push_write(buffer).push_scalar(value).push_scalar(n);
  EXPECT_EQ(code_of(args.launch(kOneThread)), CUDA_ERROR_LAUNCH_FAILED);
  ASSERT_EQ(code_of(ctx->synchronize()), 0u);  // before the module goes
}

TEST_F(LaunchTest, FinalizeVerdictIsReadWithoutSynchronisingTheStream) {
  auto buffer = must(fuel_stream->alloc_zeros<std::uint32_t>(4));
  __devkin_fuel_used = 1;
  {
    // The finalize step is held until its verdict is read back, so a read that did not wait for it
    // would see the verdict buffer's zeros and report success.
    kav_test::Gate gate(fuel_stream->cu_stream);
    kav_test::OpenAfterCall opener(gate, "cuMemcpyDtoHAsync_v2", calls("cuMemcpyDtoHAsync_v2") + 1);
    EXPECT_EQ(code_of(launch_fill(*fuel_stream, buffer, 1)), KAV_ERROR_OUT_OF_FUEL);
  }
  EXPECT_EQ(calls("cuStreamSynchronize"), 0u);
  EXPECT_EQ(calls("cuCtxSynchronize"), 0u);
}

// The project's kernel module keeps the finalize_kernel contract: three one-element 64-bit buffers,
// and a non-zero fuel_exhausted once the fuel handed in exceeds its device budget.
TEST_F(LaunchTest, ProjectModuleFinalizeKernelKeepsTheContract) {
  auto kernels = must(ctx->load_module(Ptx::from_file(KAV_SIM_MODULE)));
  auto empty = must(kernels->load_function("test_empty"));
  const struct {
    std::uint64_t fuel;
    std::uint32_t expected;
  } cases[] = {{7, 0}, {std::uint64_t{1} << 32, KAV_ERROR_OUT_OF_FUEL}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fuel);
    __devkin_fuel_used = c.fuel;
    LaunchArgs args(*fuel_stream, empty);
    EXPECT_EQ(code_of(args.launch(kOneThread)), c.expected);
  }
  ASSERT_EQ(code_of(ctx->synchronize()), 0u);  // before the module goes
}

}  // namespace
}  // namespace devkin_test
