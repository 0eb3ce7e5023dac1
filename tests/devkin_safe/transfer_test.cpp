// Fills, uploads, read-backs and device copies, and the access rules they apply.
#include <numeric>

#include "fixture.hpp"
#include "kav/metering.h"
#include "support/stream_gate.hpp"

namespace devkin_test {
namespace {

using TransferTest = DeviceTest;

TEST_F(TransferTest, ZeroFillIsVisibleToAnImmediateReadBack) {
  // Dirty device memory first, so that zeros can only come from the fill.
  std::vector<std::uint32_t> ones(64, 0xFFFFFFFFu);
  auto dirty = must(stream->memcpy_stod(ones));
  dirty = CudaSlice<std::uint32_t>();
  std::vector<std::uint32_t> host;
  {
    // The fill cannot run before the read-back has been called, so the zeros show that it waited.
    kav_test::Gate gate(stream->cu_stream);
    auto zeros = must(stream->alloc_zeros<std::uint32_t>(64));
    kav_test::OpenAfterCall opener(gate, "cuMemcpyDtoHAsync_v2", calls("cuMemcpyDtoHAsync_v2") + 1);
    host = must(stream->memcpy_dtov(zeros));
  }
  EXPECT_EQ(host, std::vector<std::uint32_t>(64, 0u));
  EXPECT_EQ(host.capacity(), 64u);
  EXPECT_EQ(calls("cuStreamSynchronize"), 0u);
}

TEST_F(TransferTest, UploadCopiesTheWholeRunAndReadsBackUnchanged) {
  std::vector<std::uint32_t> values(20);
  std::iota(values.begin(), values.end(), 100u);
  auto buffer = must(stream->memcpy_stod(values));
  EXPECT_EQ(buffer.len, 20u);
  auto log = sim().calls_of("cuMemcpyHtoDAsync_v2");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("bytes=80"), std::string::npos) << log[0];
  values.assign(20, 0);  // the upload has taken the data already
  auto back = must(stream->memcpy_dtov(buffer));
  std::vector<std::uint32_t> expected(20);
  std::iota(expected.begin(), expected.end(), 100u);
  EXPECT_EQ(back, expected);

  const std::array<std::uint8_t, 32> seed{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  auto seed_buffer = must(stream->memcpy_stod(seed));
  auto seed_back = must(stream->memcpy_dtov(seed_buffer));
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), seed_back.begin(), seed_back.end()));
}

TEST_F(TransferTest, DeviceCopyAndCloneDuplicateTheContents) {
  const std::vector<std::uint64_t> values{1, std::uint64_t{1} << 40, 3};
  auto source = must(stream->memcpy_stod(values));
  auto copy = must(stream->clone_dtod(source));
  auto cloned = copy.clone();
  EXPECT_NE(copy.cu_device_ptr, source.cu_device_ptr);
  EXPECT_NE(cloned.cu_device_ptr, copy.cu_device_ptr);
  EXPECT_EQ(must(stream->memcpy_dtov(copy)), values);
  EXPECT_EQ(must(stream->memcpy_dtov(cloned)), values);
}

TEST_F(TransferTest, FailedCloneIsAFaultInTheCore) {
  auto source = must(stream->alloc_zeros<std::uint32_t>(4));
  sim().simgpu_fail_call("cuMemcpyDtoDAsync_v2", 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  const std::string diagnostic = fault_diagnostic([&] { (void)source.clone(); });
  EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
  EXPECT_NE(diagnostic.find(std::string(kav::kResultCheckFailed) + ": DriverError(CUDA_ERROR_ILLEGAL_ADDRESS"),
            std::string::npos)
      << diagnostic;
}

TEST_F(TransferTest, EmptyReadBackReturnsAnEmptyArray) {
  // A real buffer whose length says 0: what the driver makes of a 0-byte allocation is its business.
  auto empty = must(stream->alloc<std::uint32_t>(1));
  empty.len = 0;
  const auto total = __total_memory_usage;
  auto host = must(stream->memcpy_dtov(empty));
  EXPECT_TRUE(host.empty());
  EXPECT_EQ(host.capacity(), 0u);
  EXPECT_EQ(__total_memory_usage, total);
}

TEST_F(TransferTest, RefusedReadBackGivesTheArrayBackAndStillRecordsTheReadEvent) {
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(256));
  const auto curr = __curr_memory_usage;
  const auto total = __total_memory_usage;
  const auto records = calls("cuEventRecord");
  sim().simgpu_fail_call("cuMemcpyDtoHAsync_v2", 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(code_of(stream->memcpy_dtov(buffer)), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(calls("cuEventRecord"), records + 1);
  EXPECT_EQ(__curr_memory_usage, curr);
  EXPECT_EQ(__total_memory_usage, total + 1024);
}

// 2^63 bytes is one past the limit for 64-bit elements; 2^62 elements of 8 bytes overflow the product.
#ifdef DEVKIN_TEST_METERED_BUFFERS
// The array of a refused read-back is counted like any request: the peak rises to the count held
// before the request, not after it, and the count comes back down when the array goes.
TEST_F(TransferTest, RefusedReadBackRaisesThePeakToTheCountBeforeItsArray) {
  auto buffer = must(stream->alloc_zeros<std::uint32_t>(256));
  __curr_memory_usage = 5000;
  __max_memory_usage = 0;
  sim().simgpu_fail_call("cuMemcpyDtoHAsync_v2", 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(code_of(stream->memcpy_dtov(buffer)), CUDA_ERROR_ILLEGAL_ADDRESS);
  EXPECT_EQ(__max_memory_usage, 5000);
  EXPECT_EQ(__curr_memory_usage, 5000);
  // A peak already above the count is left alone.
  __max_memory_usage = 9000;
  sim().simgpu_fail_call("cuMemcpyDtoHAsync_v2", 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  (void)stream->memcpy_dtov(buffer);
  EXPECT_EQ(__max_memory_usage, 9000);
}
#endif

TEST_F(TransferTest, ReadBackOfAnUnrepresentableSizeIsCapacityOverflow) {
  for (const std::uint64_t len : {std::uint64_t{1} << 60, std::uint64_t{1} << 62}) {
    SCOPED_TRACE(len);
    CudaSlice<std::uint64_t> huge;
    huge.stream = stream;
    huge.len = len;
    const std::string diagnostic = fault_diagnostic([&] { (void)stream->memcpy_dtov(huge); });
    EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find("capacity overflow"), std::string::npos) << diagnostic;
    EXPECT_EQ(calls("cuMemcpyDtoHAsync_v2"), 0u);
    // The made-up buffer owns no memory; whatever its release makes of that is not this test's concern.
    huge = CudaSlice<std::uint64_t>();
    ctx->error_state.store(0);
  }
}

// Failed fills and copies give the new buffer back; their events are recorded all the same.
TEST_F(TransferTest, RefusedFillOrCopyReleasesTheNewBuffer) {
  auto source = must(stream->alloc_zeros<std::uint32_t>(8));
  const std::vector<std::uint32_t> host(8, 7);
  const struct {
    const char* entry_point;
    std::uint64_t records;  // the new buffer's write event; a copy also records the source's read event
    std::function<std::uint32_t()> run;
  } cases[] = {
      {"cuMemsetD8Async", 1, [&] { return code_of(stream->alloc_zeros<std::uint32_t>(8)); }},
      {"cuMemcpyHtoDAsync_v2", 1, [&] { return code_of(stream->memcpy_stod(host)); }},
      {"cuMemcpyDtoDAsync_v2", 2, [&] { return code_of(stream->clone_dtod(source)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_point);
    const auto records = calls("cuEventRecord");
    sim().simgpu_fail_call(c.entry_point, 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(c.run(), CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(calls("cuEventRecord"), records + c.records);
    ASSERT_EQ(code_of(stream->synchronize()), 0u);
    EXPECT_EQ(sim().simgpu_live_allocations(0), 1u);
  }
}

// With one stream nothing waits, but every operation records the events it touches.
TEST_F(TransferTest, SingleStreamRecordsWithoutWaiting) {
  auto source = must(stream->alloc_zeros<std::uint32_t>(4));
  auto host = must(stream->memcpy_dtov(source));
  auto copy = must(stream->clone_dtod(source));
  EXPECT_EQ(calls("cuStreamWaitEvent"), 0u);
  // Zero fill: write event; read-back: read event; copy: destination write, then source read.
  auto records = sim().calls_of("cuEventRecord");
  ASSERT_EQ(records.size(), 4u);
  auto event_of = [](const std::string& entry) { return entry.substr(entry.find("event=")); };
  const std::string src_write = event_of(records[0]);
  EXPECT_NE(event_of(records[1]), src_write);
  EXPECT_EQ(event_of(records[3]), event_of(records[1]));  // the source's read event both times
  EXPECT_NE(event_of(records[2]), src_write);
}

TEST_F(TransferTest, MultiStreamAccessRulesWaitBeforeTheWork) {
  auto other = must(ctx->new_stream());
  auto source = must(stream->alloc_zeros<std::uint32_t>(4));
  sim().simgpu_call_log_clear();
  auto host = must(other->memcpy_dtov(source));
  // Read access: wait on the write event, copy, record the read event.
  EXPECT_EQ(logged_calls(), (std::vector<std::string>{"cuStreamWaitEvent", "cuMemcpyDtoHAsync_v2", "cuEventRecord"}));
  sim().simgpu_call_log_clear();
  auto copy = must(other->clone_dtod(source));
  // Source read wait, then the new buffer's read and write events, the copy, then the two records.
  EXPECT_EQ(logged_calls(), (std::vector<std::string>{"cuMemAllocAsync", "cuEventCreate", "cuEventCreate",
                                                      "cuStreamWaitEvent", "cuStreamWaitEvent", "cuStreamWaitEvent",
                                                      "cuMemcpyDtoDAsync_v2", "cuEventRecord", "cuEventRecord"}));
  // A new buffer is written: its read and write events are waited on, then its write event recorded.
  const std::vector<std::string> made{"cuMemAllocAsync", "cuEventCreate", "cuEventCreate", "cuStreamWaitEvent",
                                      "cuStreamWaitEvent"};
  const struct {
    const char* work;
    std::function<void()> run;
  } writes[] = {
      {"cuMemsetD8Async", [&] { (void)must(other->alloc_zeros<std::uint32_t>(4)); }},
      {"cuMemcpyHtoDAsync_v2",
       [&] {
         (void)must(other->memcpy_stod(std::vector<std::uint32_t>{1, 2}));
       }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.work);
    sim().simgpu_call_log_clear();
    w.run();
    auto names = logged_calls();
    ASSERT_GE(names.size(), made.size() + 2);
    names.resize(made.size() + 2);  // the new buffer's release follows
    auto expected = made;
    expected.insert(expected.end(), {w.work, "cuEventRecord"});
    EXPECT_EQ(names, expected);
  }
}

TEST_F(TransferTest, FailedBookkeepingIsDeferredAndDoesNotFailTheCopy) {
  auto other = must(ctx->new_stream());
  auto source = must(stream->memcpy_stod(std::vector<std::uint32_t>{5, 6}));
  // The waits below are made to fail, so nothing else would order the reads after the upload.
  ASSERT_EQ(code_of(stream->synchronize()), 0u);
  sim().simgpu_fail_call("cuStreamWaitEvent", 1, CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(must(other->memcpy_dtov(source)), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_INVALID_HANDLE);
  sim().simgpu_fail_call("cuEventRecord", 1, CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(must(other->memcpy_dtov(source)), (std::vector<std::uint32_t>{5, 6}));
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(TransferTest, PendingErrorLetsTheReadBackThroughAndStaysPending) {
  auto other = must(ctx->new_stream());
  auto source = must(stream->memcpy_stod(std::vector<std::uint32_t>{9, 8, 7}));
  // The pending error keeps the read's wait from being queued; order the upload first by hand.
  ASSERT_EQ(code_of(stream->synchronize()), 0u);
  const auto waits = calls("cuStreamWaitEvent");
  const auto records = calls("cuEventRecord");
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  EXPECT_EQ(must(other->memcpy_dtov(source)), (std::vector<std::uint32_t>{9, 8, 7}));
  EXPECT_EQ(calls("cuStreamWaitEvent"), waits);
  EXPECT_EQ(calls("cuEventRecord"), records);
  EXPECT_EQ(ctx->error_state.load(), static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
  // The operations that allocate fail at the binding, and report the code only once.
  EXPECT_EQ(code_of(stream->alloc_zeros<std::uint32_t>(3)), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(code_of(stream->alloc_zeros<std::uint32_t>(3)), 0u);
  for (auto run : std::initializer_list<std::function<std::uint32_t()>>{
           [&] { return code_of(stream->memcpy_stod(std::vector<std::uint32_t>{1})); },
           [&] { return code_of(stream->clone_dtod(source)); }}) {
    ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
    EXPECT_EQ(run(), CUDA_ERROR_LAUNCH_FAILED);
  }
}

}  // namespace
}  // namespace devkin_test
