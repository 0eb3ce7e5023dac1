// Device buffers: allocation under the budget, memory accounting, events and the release.
#include "fixture.hpp"

namespace devkin_test {
namespace {

using BufferTest = DeviceTest;

// Limit 1000: 996 bytes held and 4 more requested reach the limit exactly and pass; 997 and 4 exceed it
// and end the process with 82 before any driver call. Each case runs in a child process so that an
// exit in the wrong case reports as a failure.
TEST_F(BufferTest, BudgetAllowsTheLimitAndExitsWith82BeyondIt) {
  // The threadsafe style starts the test binary afresh for the child and runs this test again up
  // to the death statement, so the child has its own simulated driver, context and counters.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    std::uint64_t held;
    int status;
  } cases[] = {{996, 0}, {997, 82}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    // The exit status tells the outcomes apart: 1 means the pending error was not what alloc
    // reported, 2 means either counter differs from 1000, and 0 means the limit was reached
    // exactly. With 997 bytes held, the process has to end inside the first one-element alloc,
    // before either check is evaluated. The empty pattern accepts whatever the child printed.
    EXPECT_EXIT(
        {
          ctx->enable_memory_tracking(1000);
          auto first = must(stream->alloc<std::uint8_t>(c.held));
          // A pending error and a refused allocation would be reported by alloc; reaching the exit
          // shows that the budget check comes first.
          ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
          sim().simgpu_fail_call("cuMemAllocAsync", 1, CUDA_ERROR_OUT_OF_MEMORY);
          if (code_of(stream->alloc<std::uint32_t>(1)) != CUDA_ERROR_LAUNCH_FAILED) std::exit(1);
          sim().simgpu_clear_failures();
          auto second = must(stream->alloc<std::uint32_t>(1));
          if (**ctx->device_memory_usage.read() != 1000 || __devkin_device_memory_used != 1000) std::exit(2);
          std::exit(0);
        },
        testing::ExitedWithCode(c.status), "");
  }
}

TEST_F(BufferTest, TrackingWithoutALimitStillCounts) {
  // A limit of 0 turns counting on without setting a ceiling, so the 1000 elements of 8 bytes
  // below count as 8000 instead of ending the process.
  ctx->enable_memory_tracking(0);
  {
    auto big = must(stream->alloc<std::uint64_t>(1000));
    EXPECT_EQ(**ctx->device_memory_usage.read(), 8000u);
    EXPECT_EQ(__devkin_device_memory_used, 8000u);
  }
  // The buffer's destructor ran at the closing brace and took its 8000 bytes off both the
  // context's usage and the global counter. The two have to move together.
  EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
  EXPECT_EQ(__devkin_device_memory_used, 0u);
}

TEST_F(BufferTest, TrackingOffCountsNothing) {
  {
    auto buffer = must(stream->alloc<std::uint32_t>(10));
    EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
  }
  // Checked after the release as well: the 40 bytes were not counted, so subtracting them would
  // wrap the unsigned counter far above 0.
  EXPECT_EQ(__devkin_device_memory_used, 0u);
}

TEST_F(BufferTest, BufferFromBeforeTrackingLeavesZeroUsageAlone) {
  auto early = must(stream->alloc<std::uint32_t>(10));
  ctx->enable_memory_tracking(100);
  // Assigning an empty slice releases the old buffer. Its 40 bytes were allocated before counting
  // began, so the release meets a usage of 0 with tracking on and must leave it there.
  early = CudaSlice<std::uint32_t>();
  EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
  EXPECT_EQ(__devkin_device_memory_used, 0u);
}

TEST_F(BufferTest, UncountedBufferReleasedWhileOthersAreCountedSubtractsNoMoreThanTheCount) {
  auto early = must(stream->alloc<std::uint32_t>(100));
  ctx->enable_memory_tracking(0);
  auto counted = must(stream->alloc<std::uint32_t>(10));
  // The release covers 400 bytes while only the 40 of `counted` are in the usage. The subtraction
  // stops at 0, so the usage reads 0 although `counted` is still allocated; usage is exact only
  // when tracking is on before the first allocation.
  early = CudaSlice<std::uint32_t>();
  EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
  EXPECT_EQ(__devkin_device_memory_used, 0u);
}

TEST_F(BufferTest, AllocationGetsEventsAndTheStreamOrderedAllocator) {
  auto buffer = must(stream->alloc<std::uint32_t>(5));
  EXPECT_TRUE(buffer.read_event && buffer.write_event);
  EXPECT_EQ(buffer.len, 5u);
  EXPECT_TRUE(same_record(buffer.stream, stream));
  EXPECT_EQ(calls("cuMemAllocAsync"), 1u);
  auto log = sim().calls_of("cuMemAllocAsync");
  // The driver is given bytes, not elements: 5 elements of 4 bytes make 20.
  EXPECT_NE(log[0].find("bytes=20"), std::string::npos) << log[0];
  auto events = sim().calls_of("cuEventCreate");
  ASSERT_EQ(events.size(), 2u);
  // Both events are created with the flags that new_event uses when the caller gives none, so they
  // order work but cannot measure time.
  for (const auto& e : events) EXPECT_NE(e.find("flags=2"), std::string::npos) << e;
}

TEST_F(BufferTest, WithoutMemoryPoolsThePlainAllocatorIsUsedAndTheFreeStaysStreamOrdered) {
  // The flag is overwritten on a finished context, which is enough because alloc consults it for
  // each request. It selects the allocator alone; the release below goes through cuMemFreeAsync
  // either way.
  ctx->has_async_alloc = false;
  {
    auto buffer = must(stream->alloc<std::uint32_t>(5));
    EXPECT_EQ(calls("cuMemAlloc_v2"), 1u);
    EXPECT_EQ(calls("cuMemAllocAsync"), 0u);
  }
  EXPECT_EQ(calls("cuMemFreeAsync"), 1u);
  EXPECT_EQ(calls("cuMemFree_v2"), 0u);
}

TEST_F(BufferTest, WithEventTrackingOffBuffersHaveNoEventsAndTheReleaseDoesNotWait) {
  // This has to come before the allocation, because a buffer gets its events in alloc. Without
  // them the release has nothing to wait on and goes straight to the free.
  ctx->disable_event_tracking();
  {
    auto buffer = must(stream->alloc<std::uint32_t>(5));
    EXPECT_FALSE(buffer.read_event);
    EXPECT_FALSE(buffer.write_event);
  }
  EXPECT_EQ(calls("cuEventCreate"), 0u);
  EXPECT_EQ(calls("cuStreamWaitEvent"), 0u);
  EXPECT_EQ(calls("cuMemFreeAsync"), 1u);
}

TEST_F(BufferTest, ReleaseWaitsOnBothEventsInAnyStreamModeThenFreesAndDestroysThem) {
  {
    auto buffer = must(stream->alloc<std::uint32_t>(5));
    // Clearing the log while the buffer is still alive leaves just the calls of its release to
    // compare.
    sim().simgpu_call_log_clear();
  }
  // The waits are queued ahead of the free so that the memory is not given back before recorded
  // reads and writes are done, and the events are destroyed after their last use. Unlike a launch,
  // which skips its waits while a single stream is in use, the release makes them here too.
  EXPECT_EQ(logged_calls({"cuCtxGetCurrent"}),
            (std::vector<std::string>{"cuStreamWaitEvent", "cuStreamWaitEvent", "cuMemFreeAsync", "cuEventDestroy_v2",
                                      "cuEventDestroy_v2"}));
  EXPECT_EQ(sim().simgpu_live_events(), 0u);
}

TEST_F(BufferTest, ReleaseFailuresAreDeferredAndTheReleaseGoesOn) {
  ctx->enable_memory_tracking(0);
  for (const char* failing : {"cuStreamWaitEvent", "cuMemFreeAsync"}) {
    SCOPED_TRACE(failing);
    auto buffer = must(stream->alloc<std::uint32_t>(10));
    sim().simgpu_fail_call(failing, 1, CUDA_ERROR_ILLEGAL_ADDRESS);
    const auto frees = calls("cuMemFreeAsync");
    // A release has no result to return, so a failed driver call is stored in the context. The
    // steps after it still run: the free is attempted even when a wait failed, the bytes are
    // uncounted, and the events and the stream reference are given up.
    buffer = CudaSlice<std::uint32_t>();
    EXPECT_EQ(calls("cuMemFreeAsync"), frees + 1);
    EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
    EXPECT_EQ(__devkin_device_memory_used, 0u);
    EXPECT_EQ(sim().simgpu_live_events(), 0u);
    EXPECT_EQ(stream->ref_count(), 1u);
    // The binding hands out the stored code and clears it. Without this the alloc at the start of
    // the next round would fail with the error of this one.
    EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_ILLEGAL_ADDRESS);
  }
}

TEST_F(BufferTest, PendingErrorFailsAllocAfterTheBudgetCheckAndBeforeAllocating) {
  ctx->enable_memory_tracking(1000);
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  // The 16 bytes fit the limit of 1000, so the budget check lets the request through and the
  // pending error is what refuses it, before the driver is asked or a byte is counted.
  EXPECT_EQ(code_of(stream->alloc<std::uint32_t>(4)), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(calls("cuMemAllocAsync"), 0u);
  EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
}

TEST_F(BufferTest, AllocationFailuresAreReturnedAndLeaveNothingBehind) {
  ctx->enable_memory_tracking(0);
  const struct {
    const char* entry_point;
    std::uint64_t nth;
  } cases[] = {{"cuMemAllocAsync", 1}, {"cuEventCreate", 1}, {"cuEventCreate", 2}};
  // The later the failure, the more alloc has to undo: when the second cuEventCreate fails, the
  // memory and the first event already exist and both must go.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry_point) + " #" + std::to_string(c.nth));
    sim().simgpu_fail_call(c.entry_point, c.nth, CUDA_ERROR_OUT_OF_MEMORY);
    EXPECT_EQ(code_of(stream->alloc<std::uint32_t>(4)), CUDA_ERROR_OUT_OF_MEMORY);
    // The memory is freed in stream order, so the stream has to be drained before the live
    // allocations are counted.
    ASSERT_EQ(code_of(stream->synchronize()), 0u);
    EXPECT_EQ(sim().simgpu_live_allocations(0), 0u);
    EXPECT_EQ(sim().simgpu_live_events(), 0u);
    EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
    EXPECT_EQ(__devkin_device_memory_used, 0u);
    EXPECT_EQ(stream->ref_count(), 1u);
    sim().simgpu_clear_failures();
  }
}

// Under a budget, a request whose byte count or budget sum does not fit in 64 bits exits with 82
// instead of wrapping past the limit (a wrapped sum would pass and reach the driver).
TEST_F(BufferTest, UnrepresentableRequestUnderABudgetExitsWith82) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is the largest 64-bit value, so no sum that fits can exceed it and just the overflow
  // can end the process. Wrapped, 2^62 elements of 8 bytes would come to 0 bytes, and 996 plus
  // 2^64 - 11 would come to 985.
  const struct {
    const char* what;
    std::uint64_t held;
    std::function<void(const CudaStream&)> request;
  } cases[] = {
      {"byte count", 8, [](const CudaStream& s) { (void)s.alloc<std::uint64_t>(std::uint64_t{1} << 62); }},
      {"usage plus bytes", 996, [](const CudaStream& s) { (void)s.alloc<std::uint8_t>(~std::uint64_t{0} - 10); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          ctx->enable_memory_tracking(~std::uint64_t{0});
          auto held = must(stream->alloc<std::uint8_t>(c.held));
          c.request(*stream);
          std::exit(1);
        },
        testing::ExitedWithCode(82), "");
  }
}

TEST_F(BufferTest, ByteCountBeyond64BitsIsRefused) {
  // With tracking off there is no budget check to end the process, so the same 2^65 bytes come
  // back as an ordinary out-of-memory error, raised without asking the driver.
  EXPECT_EQ(code_of(stream->alloc<std::uint64_t>(std::uint64_t{1} << 62)), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(calls("cuMemAllocAsync"), 0u);
}

// A lock that a fault left held reports itself poisoned; each locking site of the buffer operations
// then faults in the safe layer's core.
TEST_F(BufferTest, PoisonedUsageLockFaultsAtEveryLockingSite) {
  ctx->enable_memory_tracking(1000);
  // Allocated while the lock is still good, so that there is a buffer left whose release can meet
  // the poisoned lock.
  auto held = must(stream->alloc<std::uint32_t>(4));
  // The fault unwinds through the live guard, which marks the lock as poisoned. A read guard does
  // this here just as a write guard does.
  fault_diagnostic([&] {
    auto guard = ctx->device_memory_usage.read();
    kav::fault("fault while the usage lock is held");
  });
  ASSERT_TRUE(ctx->device_memory_usage.is_poisoned());
  const std::string at_alloc = fault_diagnostic([&] { (void)stream->alloc<std::uint32_t>(4); });
  EXPECT_NE(at_alloc.find(kSafeCoreFile), std::string::npos) << at_alloc;
  EXPECT_NE(at_alloc.find(std::string(kav::kResultCheckFailed) + ": PoisonError { .. }"), std::string::npos)
      << at_alloc;
  // The one call is that of `held`. With a limit set, alloc reads the usage for the budget check
  // first and faults there, before it reaches the driver.
  EXPECT_EQ(calls("cuMemAllocAsync"), 1u);

  const std::string at_release = fault_diagnostic([&] { held = CudaSlice<std::uint32_t>(); });
  EXPECT_NE(at_release.find(kSafeCoreFile), std::string::npos) << at_release;
  EXPECT_NE(at_release.find("PoisonError { .. }"), std::string::npos) << at_release;
}

TEST_F(BufferTest, PoisonedLockWithoutALimitFaultsAtTheAccounting) {
  ctx->enable_memory_tracking(0);
  fault_diagnostic([&] {
    auto guard = ctx->device_memory_usage.write();
    kav::fault("fault while the usage lock is held");
  });
  // No budget check: the allocation reaches the driver and faults when it counts the bytes.
  const std::string diagnostic = fault_diagnostic([&] { (void)stream->alloc<std::uint32_t>(4); });
  EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
  // This one call belongs to the faulting alloc itself, as no buffer was allocated before it.
  EXPECT_EQ(calls("cuMemAllocAsync"), 1u);
}

TEST_F(BufferTest, MovedFromBufferReleasesNothing) {
  auto buffer = must(stream->alloc<std::uint32_t>(4));
  CudaSlice<std::uint32_t> moved = std::move(buffer);
  // The move left `buffer` without ownership, so overwriting it must not free memory that `moved`
  // still holds. The single free comes when `moved` is overwritten.
  buffer = CudaSlice<std::uint32_t>();
  EXPECT_EQ(calls("cuMemFreeAsync"), 0u);
  moved = CudaSlice<std::uint32_t>();
  EXPECT_EQ(calls("cuMemFreeAsync"), 1u);
}

}  // namespace
}  // namespace devkin_test
