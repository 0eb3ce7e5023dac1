// Streams, events and SyncOnDrop.
#include "fixture.hpp"

namespace devkin_test {
namespace {

using StreamTest = DeviceTest;

TEST_F(StreamTest, FirstNewStreamSynchronisesTheContextOnceWhileEventTrackingIsOn) {
  auto a = must(ctx->new_stream());
  EXPECT_EQ(calls("cuCtxSynchronize"), 1u);
  auto b = must(ctx->new_stream());
  // The count is still 1: the second stream finds multi-stream mode already on, so the context is
  // not synchronised again.
  EXPECT_EQ(calls("cuCtxSynchronize"), 1u);
  // The counter covers only the extra streams. The fixture's own stream is not in it, which is why
  // other tests here expect 0 once their new streams are gone.
  EXPECT_EQ(ctx->num_streams.load(), 2u);
  EXPECT_EQ(calls("cuStreamCreate"), 2u);
  auto log = sim().calls_of("cuStreamCreate");
  EXPECT_NE(log[0].find("flags=1"), std::string::npos) << log[0];
}

TEST_F(StreamTest, NewStreamDoesNotSynchroniseWithEventTrackingOff) {
  ctx->disable_event_tracking();
  auto a = must(ctx->new_stream());
  auto b = must(ctx->new_stream());
  EXPECT_EQ(calls("cuCtxSynchronize"), 0u);
}

TEST_F(StreamTest, ForkNeverSynchronisesTheContextAndJoinsTheParent) {
  auto forked = must(stream->fork());
  EXPECT_EQ(calls("cuCtxSynchronize"), 0u);
  EXPECT_TRUE(ctx->is_in_multi_stream_mode());
  // The join records an event on the parent and makes the new stream wait for it, then drops it.
  EXPECT_EQ(calls("cuEventRecord"), 1u);
  EXPECT_EQ(calls("cuStreamWaitEvent"), 1u);
  EXPECT_EQ(calls("cuEventDestroy_v2"), 1u);
  auto again = must(forked->fork());
  EXPECT_EQ(ctx->num_streams.load(), 2u);
  EXPECT_EQ(calls("cuCtxSynchronize"), 0u);
}

TEST_F(StreamTest, FailedForkJoinReleasesTheNewStream) {
  // The wait is part of the join, which comes after the new stream has been created. The fork must
  // therefore destroy that stream and lower the count again before it returns the error.
  sim().simgpu_fail_call("cuStreamWaitEvent", 1, CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(code_of(stream->fork()), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(ctx->num_streams.load(), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(StreamTest, FailedStreamCreationGivesTheStreamCountBack) {
  sim().simgpu_fail_call("cuStreamCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(ctx->new_stream()), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  sim().simgpu_fail_call("cuStreamCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(stream->fork()), CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  // This failure is reached only if the two before it brought the count back to 0. With a count
  // left over, new_stream would skip the synchronisation and the injected error would not fire.
  sim().simgpu_fail_call("cuCtxSynchronize", 1, CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(code_of(ctx->new_stream()), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
}

TEST_F(StreamTest, ReleasingADefaultOrFuelCheckStreamBindsButDestroysNothing) {
  // One real stream is kept alive so that the count stands at 1. If releasing a default or
  // fuel-check stream lowered it by mistake, the check in the loop would see 0.
  auto extra = must(ctx->new_stream());
  for (auto make : {&CudaContext::default_stream, &CudaContext::fuel_check_stream}) {
    auto s = ((*ctx).*make)();
    EXPECT_EQ(s->cu_stream, nullptr);
    const auto binds = calls("cuCtxGetCurrent");
    s.reset();
    EXPECT_EQ(calls("cuCtxGetCurrent"), binds + 1);
    EXPECT_EQ(calls("cuStreamDestroy_v2"), 0u);
    EXPECT_EQ(ctx->num_streams.load(), 1u);
  }
  EXPECT_EQ(ctx->fuel_check_stream()->fuel_check, 1);
  EXPECT_EQ(ctx->default_stream()->fuel_check, 0);
}

TEST_F(StreamTest, ReleasingTheLastExtraStreamEndsMultiStreamMode) {
  auto a = must(ctx->new_stream());
  auto b = must(a->fork());
  // The parent goes before its fork. The count falls from 2 to 1, so the mode stays on until b is
  // released as well.
  a.reset();
  EXPECT_TRUE(ctx->is_in_multi_stream_mode());
  b.reset();
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_EQ(calls("cuStreamDestroy_v2"), 2u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(StreamTest, FailedStreamDestructionIsReportedByTheNextBinding) {
  auto a = must(ctx->new_stream());
  sim().simgpu_fail_call("cuStreamDestroy_v2", 1, CUDA_ERROR_INVALID_HANDLE);
  a.reset();
  // The count is lowered even though the driver refused to destroy the stream, so a failed release
  // cannot leave the context in multi-stream mode.
  EXPECT_FALSE(ctx->is_in_multi_stream_mode());
  EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_INVALID_HANDLE);
  // The first binding took the deferred error with it, so the second one succeeds.
  EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u);
}

// elapsed_ms binds, waits for the start event and then the end event, and only then asks for the time.
TEST_F(StreamTest, ElapsedTimeSynchronisesBothEventsFirst) {
  // Flags of 0 leave timing on, which the driver requires of both events before it will report an
  // elapsed time.
  auto start = must(ctx->new_event(0u));
  auto end = must(ctx->new_event(0u));
  ASSERT_EQ(code_of(start.record(*stream)), 0u);
  ASSERT_EQ(code_of(end.record(*stream)), 0u);
  // Creating and recording the events also binds the context, so the log is cleared to leave only
  // the calls made by elapsed_ms.
  sim().simgpu_call_log_clear();
  EXPECT_GE(must(start.elapsed_ms(end)), 0.0f);
  std::vector<std::string> order;
  for (const kav_test::LoggedCall& c : kav_test::read_call_log())
    if (c.name == "cuEventSynchronize" || c.name.starts_with("cuEventElapsedTime") || c.name == "cuCtxGetCurrent")
      order.push_back(c.call);
  char start_sync[64], end_sync[64];
  // The expected entries carry the event's address, because the name alone would not show which of
  // the two events was waited for first.
  std::snprintf(start_sync, sizeof start_sync, "cuEventSynchronize(event=%p)", static_cast<void*>(start.cu_event));
  std::snprintf(end_sync, sizeof end_sync, "cuEventSynchronize(event=%p)", static_cast<void*>(end.cu_event));
  // Six entries are expected: one binding, then a binding and a wait for each of the two events,
  // then the time query. The size is asserted because the checks below index into the list.
  ASSERT_EQ(order.size(), 6u) << ::testing::PrintToString(order);
  // One binding of its own, and one by each synchronize.
  EXPECT_EQ(order[0], "cuCtxGetCurrent()");
  EXPECT_EQ(order[1], "cuCtxGetCurrent()");
  EXPECT_EQ(order[2], start_sync);
  EXPECT_EQ(order[3], "cuCtxGetCurrent()");
  EXPECT_EQ(order[4], end_sync);
  // Only the prefix is compared, since the driver call may be logged with or without a version
  // suffix.
  EXPECT_EQ(order[5].rfind("cuEventElapsedTime", 0), 0u);

  // A failed wait for the start event ends it before the end event or the time is asked for.
  sim().simgpu_call_log_clear();
  sim().simgpu_fail_call("cuEventSynchronize", 1, CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(code_of(start.elapsed_ms(end)), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(calls("cuEventSynchronize"), 1u);
  EXPECT_EQ(calls("cuEventElapsedTime") + calls("cuEventElapsedTime_v2"), 0u);
}

// Synchronising an event returns the driver's answer (a deferred error is reported first:
// ContextTest.CallsReportAPendingErrorOnceInsteadOfCallingTheDriver).
TEST_F(StreamTest, EventSynchronizeReturnsTheDriversAnswer) {
  auto event = must(ctx->new_event());
  ASSERT_EQ(code_of(event.record(*stream)), 0u);
  EXPECT_EQ(code_of(event.synchronize()), 0u);
  EXPECT_EQ(calls("cuEventSynchronize"), 1u);
  sim().simgpu_fail_call("cuEventSynchronize", 1, CUDA_ERROR_NOT_READY);
  EXPECT_EQ(code_of(event.synchronize()), CUDA_ERROR_NOT_READY);
}

// Contexts that are one record, equal by their fields, or different.
TEST_F(StreamTest, WaitAndRecordApplyTheSameContextTest) {
  auto event = must(ctx->new_event());
  auto twin = must(CudaContext::new_(0));  // another record for the same primary context
  ASSERT_FALSE(same_record(twin, ctx));
  auto twin_stream = twin->default_stream();
  EXPECT_EQ(code_of(twin_stream->wait(event)), 0u);
  EXPECT_EQ(code_of(event.record(*twin_stream)), 0u);

  // A record that differs in its ordinal denotes another context.
  auto mine = must(ctx->new_event(0u));
  // Both events are created before the ordinal changes and the error is stored, because creating
  // one needs a working context.
  auto theirs = must(twin->new_event(0u));
  twin->ordinal = 1;
  // The pending error shows the order of the checks. If a call bound the context before comparing
  // contexts, it would return CUDA_ERROR_LAUNCH_FAILED instead of CUDA_ERROR_INVALID_CONTEXT.
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  const auto waits = calls("cuStreamWaitEvent");
  const auto records = calls("cuEventRecord");
  const auto binds = calls("cuCtxGetCurrent");
  EXPECT_EQ(code_of(twin_stream->wait(event)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(code_of(event.record(*twin_stream)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(code_of(mine.elapsed_ms(theirs)), CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(calls("cuStreamWaitEvent"), waits);
  EXPECT_EQ(calls("cuEventRecord"), records);
  EXPECT_EQ(calls("cuCtxGetCurrent"), binds);
  // The mismatch left the pending error alone.
  EXPECT_EQ(ctx->error_state.load(), static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
  ctx->error_state.store(0);
  // The ordinal is put back before the scope ends, so that twin's stream and event are released
  // through a record that matches the real context again.
  twin->ordinal = 0;
}

TEST_F(StreamTest, RecordEventReleasesTheEventWhenRecordingFails) {
  sim().simgpu_fail_call("cuEventRecord", 1, CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(code_of(stream->record_event()), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(sim().simgpu_live_events(), 0u);
  // The event is held in a variable because a temporary would be destroyed before the live count
  // is read.
  auto event = must(stream->record_event());
  EXPECT_EQ(sim().simgpu_live_events(), 1u);
}

TEST_F(StreamTest, FailedEventDestructionIsDeferred) {
  {
    auto event = must(ctx->new_event());
    // The failure is set up inside the block and hits the destructor at the closing brace. A
    // destructor cannot return the error, so check_err has to deliver it.
    sim().simgpu_fail_call("cuEventDestroy_v2", 1, CUDA_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(StreamTest, IsCompleteIsFalseForAnyFailedQuery) {
  auto event = must(stream->record_event());
  // Once the stream has been synchronised the event must be complete, so a false answer below can
  // only come from an injected failure.
  ASSERT_EQ(code_of(stream->synchronize()), 0u);
  EXPECT_TRUE(event.is_complete());
  sim().simgpu_fail_call("cuEventQuery", 1, CUDA_ERROR_NOT_READY);
  EXPECT_FALSE(event.is_complete());
  sim().simgpu_fail_call("cuEventQuery", 1, CUDA_ERROR_INVALID_HANDLE);
  EXPECT_FALSE(event.is_complete());
  // It neither binds nor reads the deferred error.
  ctx->store_error(DriverError(CUDA_ERROR_UNKNOWN));
  const auto binds = calls("cuCtxGetCurrent");
  EXPECT_TRUE(event.is_complete());
  EXPECT_EQ(calls("cuCtxGetCurrent"), binds);
  EXPECT_EQ(ctx->error_state.load(), static_cast<std::uint32_t>(CUDA_ERROR_UNKNOWN));
}

TEST_F(StreamTest, SyncOnDropActsOnceAndNotAtAllWhenEmpty) {
  auto event = must(ctx->new_event());
  {
    // The guards are named so that they live to the end of the block. They act in their
    // destructors, and a null stream or event leaves them nothing to do.
    const auto nothing = SyncOnDrop::sync(nullptr);
    const auto no_event = SyncOnDrop::record(nullptr, *stream);
  }
  EXPECT_EQ(calls("cuStreamSynchronize") + calls("cuEventRecord"), 0u);
  {
    auto record = SyncOnDrop::record(&event, *stream);
    auto moved = std::move(record);  // only the guard it moved into acts
    // Locals are destroyed in reverse order, so the synchronisation runs first, then moved records
    // the event, and the emptied record does nothing.
    const auto sync = SyncOnDrop::sync(stream.get());
  }
  // A count of 2 here would mean that the moved-from guard had acted as well.
  EXPECT_EQ(calls("cuEventRecord"), 1u);
  EXPECT_EQ(calls("cuStreamSynchronize"), 1u);
  {
    sim().simgpu_fail_call("cuStreamSynchronize", 1, CUDA_ERROR_LAUNCH_FAILED);
    const auto sync = SyncOnDrop::sync(stream.get());
  }
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_LAUNCH_FAILED);
}

}  // namespace
}  // namespace devkin_test
