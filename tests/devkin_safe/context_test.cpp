// Device context: binding, the deferred error (also as the other handles' calls report it), device
// queries, events and the memory-tracking switch.
#include <optional>
#include <thread>

#include "fixture.hpp"

namespace devkin_test {
namespace {

using ContextTest = DeviceTest;

TEST_F(ContextTest, MarkerCodeCountsAsNoErrorAndIsCleared) {
  // The marker is a non-zero code that stands for no error. It is stored twice because
  // bind_to_thread and check_err each take the pending code and each must turn it into success.
  ctx->error_state.store(kNoErrorMarker);
  EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
  EXPECT_EQ(ctx->error_state.load(), 0u);
  ctx->error_state.store(kNoErrorMarker);
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
}

TEST_F(ContextTest, CheckErrReportsAStoredCodeOnceAndLeavesAnEmptyOneEmpty) {
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
  // Taking from an empty state has to leave 0 behind and not the marker.
  EXPECT_EQ(ctx->error_state.load(), 0u);

  ctx->store_error(DriverError(CUDA_ERROR_INVALID_VALUE));
  ctx->store_error(DriverError(CUDA_ERROR_OUT_OF_MEMORY));  // the latest wins
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
  // check_err works on the stored code alone and does not bind, so it can be called without
  // touching the thread's current context.
  EXPECT_EQ(calls("cuCtxGetCurrent"), 0u);
}

TEST_F(ContextTest, BindingSetsTheContextOnlyWhereItIsNotCurrent) {
  // new_ bound the context on this thread already.
  ASSERT_EQ(code_of(ctx->bind_to_thread()), 0u);
  EXPECT_EQ(calls("cuCtxSetCurrent"), 0u);

  // The current context belongs to a thread, so a new thread starts without one. Its first binding
  // sets the context; the second finds it current, and the count stays at 1.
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
  // On the test's own thread the context is already current, so cuCtxSetCurrent would not be
  // called and the injected failure would not be met. A new thread forces the call.
  std::thread([&] {
    sim().simgpu_fail_call("cuCtxSetCurrent", 1, CUDA_ERROR_INVALID_CONTEXT);
    EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_INVALID_CONTEXT);
  }).join();
}

// A pending error is reported once, by the binding that comes first, instead of the call's driver
// work; the call after it binds and goes through.
TEST_F(ContextTest, CallsReportAPendingErrorOnceInsteadOfCallingTheDriver) {
  // Created and recorded before an error is stored, since both operations would otherwise be
  // candidates to report it in place of the case under test.
  auto event = must(ctx->new_event());
  ASSERT_EQ(code_of(event.record(*stream)), 0u);
  const struct {
    const char* what;
    const char* entry_point;
    CUresult pending;
    std::function<std::uint32_t()> run;
  } cases[] = {
      {"binding", "cuCtxGetCurrent", CUDA_ERROR_LAUNCH_FAILED, [&] { return code_of(ctx->bind_to_thread()); }},
      {"name", "cuDeviceGetName", CUDA_ERROR_ILLEGAL_ADDRESS, [&] { return code_of(ctx->name()); }},
      {"uuid", "cuDeviceGetUuid", CUDA_ERROR_ILLEGAL_ADDRESS, [&] { return code_of(ctx->uuid()); }},
      {"attribute", "cuDeviceGetAttribute", CUDA_ERROR_ILLEGAL_ADDRESS,
       [&] { return code_of(ctx->attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK)); }},
      {"new event", "cuEventCreate", CUDA_ERROR_LAUNCH_TIMEOUT, [&] { return code_of(ctx->new_event()); }},
      {"context synchronize", "cuCtxSynchronize", CUDA_ERROR_ASSERT, [&] { return code_of(ctx->synchronize()); }},
      {"stream synchronize", "cuStreamSynchronize", CUDA_ERROR_LAUNCH_FAILED,
       [&] { return code_of(stream->synchronize()); }},
      {"event synchronize", "cuEventSynchronize", CUDA_ERROR_ILLEGAL_ADDRESS,
       [&] { return code_of(event.synchronize()); }},
      {"module load", "cuModuleLoad", CUDA_ERROR_OUT_OF_MEMORY,
       [&] { return code_of(ctx->load_module(Ptx::from_file(DEVKIN_TEST_MODULE))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ctx->store_error(DriverError(c.pending));
    // The count is taken after the error is stored and compared after each of the two runs:
    // unchanged after the first, one higher after the second. For the binding case this also shows
    // that the pending error is looked at before the current context is queried.
    const auto before = calls(c.entry_point);
    EXPECT_EQ(c.run(), static_cast<std::uint32_t>(c.pending));
    EXPECT_EQ(calls(c.entry_point), before);
    EXPECT_EQ(ctx->error_state.load(), 0u);
    EXPECT_EQ(c.run(), 0u);
    EXPECT_EQ(calls(c.entry_point), before + 1);
  }
}

// A release with an error pending makes its driver call all the same, without binding or waiting,
// and leaves the error for the next binding to report.
TEST_F(ContextTest, ReleasesWithAPendingErrorStillCallTheDriverAndKeepTheError) {
  // The handles live outside the table because `make` fills them and `release` empties them
  // through reference captures. The module case has nothing to make, as it gives up the module
  // loaded during set-up.
  Shared<CudaStream> extra;
  CudaSlice<std::uint32_t> buffer;
  std::optional<CudaEvent> event;
  const struct {
    const char* what;
    const char* entry_point;
    CUresult pending;
    std::function<void()> make, release;
  } cases[] = {
      {"stream", "cuStreamDestroy_v2", CUDA_ERROR_ECC_UNCORRECTABLE, [&] { extra = must(ctx->new_stream()); },
       [&] { extra.reset(); }},
      {"buffer", "cuMemFreeAsync", CUDA_ERROR_LAUNCH_FAILED, [&] { buffer = must(stream->alloc<std::uint32_t>(4)); },
       [&] { buffer = CudaSlice<std::uint32_t>(); }},
      {"event", "cuEventDestroy_v2", CUDA_ERROR_MISALIGNED_ADDRESS, [&] { event.emplace(must(ctx->new_event())); },
       [&] { event.reset(); }},
      {"module", "cuModuleUnload", CUDA_ERROR_ILLEGAL_ADDRESS, [] {}, [&] { module.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    // Stored after `make`, because creating a stream, buffer or event binds first and would report
    // and clear the error.
    ctx->store_error(DriverError(c.pending));
    const auto released = calls(c.entry_point);
    const auto binds = calls("cuCtxGetCurrent");
    // Matters for the buffer case: its release normally waits on two events, and with an error
    // pending it must skip both and still free the memory.
    const auto waits = calls("cuStreamWaitEvent");
    c.release();
    EXPECT_EQ(calls(c.entry_point), released + 1);
    EXPECT_EQ(calls("cuCtxGetCurrent"), binds);
    EXPECT_EQ(calls("cuStreamWaitEvent"), waits);
    // check_err takes the error without binding, which proves the release left it in place and
    // also empties the state for the next round's `make`.
    EXPECT_EQ(code_of(ctx->check_err()), static_cast<std::uint32_t>(c.pending));
  }
  EXPECT_EQ(sim().simgpu_live_events(), 0u);
}

TEST_F(ContextTest, FirstMemoryTrackingLimitWins) {
  EXPECT_FALSE(ctx->memory_tracking.load());
  ctx->enable_memory_tracking(1000);
  // The second call neither fails nor lowers the limit: 1000 stays in force and 5 is dropped.
  ctx->enable_memory_tracking(5);
  EXPECT_TRUE(ctx->memory_tracking.load());
  EXPECT_EQ(ctx->memory_limit.load(), 1000u);
}

TEST_F(ContextTest, NewEventIsUntimedUnlessFlagsAreGiven) {
  auto untimed = must(ctx->new_event());
  // An explicit 0 is not the same as no argument: it asks for an event with timing, while leaving
  // the flags out gives 2.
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
  // The end event has timing, but one untimed event of the pair is enough for the measurement to
  // fail.
  EXPECT_NE(code_of(untimed.elapsed_ms(end)), 0u);
}

TEST_F(ContextTest, ReleaseGivesThePrimaryContextBackEvenWhenBindingFails) {
  // The module and the stream keep references to the context, so they have to go first; otherwise
  // resetting `ctx` would not drop the last one and nothing would be released.
  module.reset();
  stream.reset();
  ASSERT_EQ(sim().simgpu_primary_ctx_refcount(0), 1);
  // The stored error makes the binding inside the context's release fail. The release must carry
  // on, or the primary context would stay retained with a count of 1.
  ctx->store_error(DriverError(CUDA_ERROR_UNKNOWN));
  ctx.reset();
  EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), 0);
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 1u);
}

TEST_F(ContextTest, ReleaseRunsOnlyWhenTheLastHandleGoes) {
  module.reset();
  stream.reset();
  // Copying the handle shares one context and raises its count to 2. The first reset lowers it to
  // 1 without a driver call, and the second ends the context.
  Shared<CudaContext> second = ctx;
  EXPECT_EQ(ctx->ref_count(), 2u);
  ctx.reset();
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 0u);
  second.reset();
  EXPECT_EQ(calls("cuDevicePrimaryCtxRelease_v2"), 1u);
}

TEST_F(ContextTest, NewReturnsEachFailureAndKeepsNoPrimaryContextRetained) {
  // Giving up the context from set-up brings the primary context's count to 0, so a reference that
  // a failed new_ leaves behind shows up as a count above 0.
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
  // A failure at cuCtxSetCurrent comes after the primary context was retained, so there new_ has
  // to give it back before it returns the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_point);
    // A fresh thread has no current context, so new_ has to set it.
    std::thread([&] {
      sim().simgpu_fail_call(c.entry_point, 1, static_cast<int>(c.code));
      EXPECT_EQ(code_of(CudaContext::new_(0)), c.code);
      // Removes an injected failure that was not used up, so that it cannot hit the next case.
      sim().simgpu_clear_failures();
    }).join();
    EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), 0);
  }
}

TEST_F(ContextTest, AsyncAllocationFollowsTheMemoryPoolsAttribute) {
  EXPECT_TRUE(ctx->has_async_alloc);
  sim().simgpu_set_device_attribute(CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, 0);
  // The attribute is read while a context is being made, so a second context is needed to see the
  // change. The resulting flag decides which allocator alloc calls.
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
  // The diagnostic names the safe layer's source file, which shows that the fault was raised where
  // the lock is taken and not by the test body.
  EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find("PoisonError { .. }"), std::string::npos) << diagnostic;
}

TEST_F(ContextTest, BlockingSynchronizeSetsTheContextsFlag) {
  EXPECT_EQ(code_of(ctx->set_blocking_synchronize()), 0u);
  auto log = sim().calls_of("cuCtxSetFlags");
  ASSERT_EQ(log.size(), 1u);
  // 4 is CUDA's flag for blocking synchronisation, and it has to reach the driver in a single
  // call.
  EXPECT_NE(log[0].find("flags=4"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace devkin_test
