// Device context: binding, the deferred error, device queries, events and the memory-tracking switch.
#include <thread>

#include "fixture.hpp"

namespace devkin_test {
namespace {

using ContextTest = DeviceTest;

TEST_F(ContextTest, PendingErrorFailsTheNextBindingOnceWithoutADriverCall) {
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  const auto before = calls("cuCtxGetCurrent");

  EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(calls("cuCtxGetCurrent"), before);
  EXPECT_EQ(ctx->error_state.load(), 0u);

  EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
  EXPECT_EQ(calls("cuCtxGetCurrent"), before + 1);
}

TEST_F(ContextTest, MarkerCodeCountsAsNoErrorAndIsCleared) {
  ctx->error_state.store(kNoErrorMarker);
  EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
  EXPECT_EQ(ctx->error_state.load(), 0u);
  ctx->error_state.store(kNoErrorMarker);
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
}

TEST_F(ContextTest, CheckErrReportsAStoredCodeOnceAndLeavesAnEmptyOneEmpty) {
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
  EXPECT_EQ(ctx->error_state.load(), 0u);

  ctx->store_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  ctx->store_error(DriverError(CUDA_ERROR_OUT_OF_MEMORY));  // the latest wins
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
  EXPECT_EQ(calls("cuCtxGetCurrent"), 0u);
}

TEST_F(ContextTest, BindingSetsTheContextOnlyWhereItIsNotCurrent) {
  // new_ bound the context on this thread already.
  ASSERT_EQ(code_of(ctx->bind_to_thread()), 0u);
  EXPECT_EQ(calls("cuCtxSetCurrent"), 0u);

  std::thread([&] {
    EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
    EXPECT_EQ(calls("cuCtxSetCurrent"), 1u);
    EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
    EXPECT_EQ(calls("cuCtxSetCurrent"), 1u);
  }).join();
}

TEST_F(ContextTest, FailedDriverCallOfTheBindingIsReturned) {
  sim().simgpu_fail_call("cuCtxGetCurrent", 1, CUDA_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_NOT_INITIALIZED);
  std::thread([&] {
    sim().simgpu_fail_call("cuCtxSetCurrent", 1, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_INVALID_CONTEXT);
  }).join();
}

TEST_F(ContextTest, DeviceQueriesReportAPendingErrorInsteadOfAnswering) {
  struct Query {
    const char* name;
    const char* entry_point;
    std::function<std::uint32_t()> run;
  };
  const Query queries[] = {
      {"name", "cuDeviceGetName", [&] { return code_of(ctx->name()); }},
      {"uuid", "cuDeviceGetUuid", [&] { return code_of(ctx->uuid()); }},
      {"attribute", "cuDeviceGetAttribute",
       [&] { return code_of(ctx->attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK)); }},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.name);
    ctx->store_error(DriverError(CUDA_ERROR_ILLEGAL_ADDRESS));
    const auto before = calls(q.entry_point);
    EXPECT_EQ(q.run(), CUDA_ERROR_ILLEGAL_ADDRESS);
    EXPECT_EQ(calls(q.entry_point), before);
    EXPECT_EQ(q.run(), 0u);
    EXPECT_EQ(calls(q.entry_point), before + 1);
  }
}

TEST_F(ContextTest, FirstMemoryTrackingLimitWins) {
  EXPECT_FALSE(ctx->memory_tracking.load());
  ctx->enable_memory_tracking(1000);
  ctx->enable_memory_tracking(5);
  EXPECT_TRUE(ctx->memory_tracking.load());
  EXPECT_EQ(ctx->memory_limit.load(), 1000u);
}

TEST_F(ContextTest, NewEventIsUntimedUnlessFlagsAreGiven) {
  auto untimed = must(ctx->new_event());
  auto timed = must(ctx->new_event(0u));
  auto log = sim().calls_of("cuEventCreate");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("flags=2"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("flags=0"), std::string::npos) << log[1];
  // Only events with timing measure elapsed time.
  auto end = must(ctx->new_event(0u));
  ASSERT_EQ(code_of(timed.record(*stream)), 0u);
  ASSERT_EQ(code_of(end.record(*stream)), 0u);
  EXPECT_EQ(code_of(timed.elapsed_ms(end)), 0u);
  ASSERT_EQ(code_of(untimed.record(*stream)), 0u);
  EXPECT_NE(code_of(untimed.elapsed_ms(end)), 0u);
}

TEST_F(ContextTest, NewEventWithAPendingErrorReportsItAndMakesNoEvent) {
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_TIMEOUT));
  EXPECT_EQ(code_of(ctx->new_event()), CUDA_ERROR_LAUNCH_TIMEOUT);
  EXPECT_EQ(calls("cuEventCreate"), 0u);
}

TEST_F(ContextTest, ReleaseGivesThePrimaryContextBackEvenWhenBindingFails) {
  module.reset();
  stream.reset();
  ASSERT_EQ(sim().simgpu_primary_ctx_refcount(0), 1);
  ctx->store_error(DriverError(CUDA_ERROR_UNKNOWN));
  ctx.reset();
  EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), 0);
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 1u);
}

TEST_F(ContextTest, ReleaseRunsOnlyWhenTheLastHandleGoes) {
  module.reset();
  stream.reset();
  Shared<CudaContext> second = ctx;
  EXPECT_EQ(ctx->ref_count(), 2u);
  ctx.reset();
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 0u);
  second.reset();
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 1u);
}

TEST_F(ContextTest, NewReturnsEachFailureAndKeepsNoPrimaryContextRetained) {
  module.reset();
  stream.reset();
  ctx.reset();
  const struct {
    const char* entry_point;
    std::uint32_t code;
  } cases[] = {
      {"cuInit", CUDA_ERROR_NO_DEVICE},
      {"cuDeviceGet", CUDA_ERROR_INVALID_DEVICE},
      {"cuDevicePrimaryCtxRetain", CUDA_ERROR_OUT_OF_MEMORY},
      {"cuDeviceGetAttribute", CUDA_ERROR_INVALID_VALUE},
      {"cuCtxSetCurrent", CUDA_ERROR_INVALID_CONTEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_point);
    // A fresh thread has no current context, so new_ has to set it.
    std::thread([&] {
      sim().simgpu_fail_call(c.entry_point, 1, static_cast<int>(c.code));
      EXPECT_EQ(code_of(CudaContext::new_(0)), c.code);
      sim().simgpu_clear_failures();
    }).join();
    EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), 0);
  }
}

TEST_F(ContextTest, AsyncAllocationFollowsTheMemoryPoolsAttribute) {
  EXPECT_TRUE(ctx->has_async_alloc);
  sim().simgpu_set_device_attribute(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0);
  auto other = must(CudaContext::new_(0));
  EXPECT_FALSE(other->has_async_alloc);
}

TEST_F(ContextTest, HostMemoryUsageIsReadUnderItsLockAndAPoisonedLockFaults) {
  EXPECT_EQ(ctx->get_host_memory_usage(), 0u);
  // A fault while the lock is held leaves it poisoned.
  fault_diagnostic([&] {
    auto guard = ctx->host_memory_usage.write();
    kav::fault("fault while holding the lock");
  });
  ASSERT_TRUE(ctx->host_memory_usage.is_poisoned());
  const std::string diagnostic = fault_diagnostic([&] { ctx->get_host_memory_usage(); });
  EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("PoisonError { .. }"), std::string::npos) << diagnostic;
}

TEST_F(ContextTest, ContextWideCallsBindFirst) {
  ctx->store_error(DriverError(CUDA_ERROR_ASSERT));
  EXPECT_EQ(code_of(ctx->synchronize()), CUDA_ERROR_ASSERT);
  EXPECT_EQ(calls("cuCtxSynchronize"), 0u);
  EXPECT_EQ(code_of(ctx->synchronize()), 0u);
  EXPECT_EQ(code_of(ctx->set_blocking_synchronize()), 0u);
  auto log = sim().calls_of("cuCtxSetFlags");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("flags=4"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace devkin_test
