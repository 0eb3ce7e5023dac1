// External memory, stream capture and the profiler switch, on the simulated driver.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/external_memory.hpp"
#include "kav/fault.hpp"
#include "simgpu/control.hpp"
#include "support/call_log.hpp"
#include "support/capture.hpp"

namespace {

using namespace devkin::driver;
using devkin::Shared;

const simgpu::Control& sim() { return simgpu::control(); }
// Counts begin again at simgpu_call_log_clear as well as at simgpu_reset: tests that clear on each
// pass of a loop then expect exactly 1.
std::uint64_t calls(const char* name) { return sim().simgpu_call_count(name); }

// Reduces a result to its code, with 0 for success, so one EXPECT_EQ covers both outcomes. The
// value itself is never read, and a temporary passed in is destroyed at the end of the calling
// statement.
template <class T>
std::uint32_t code_of(const DriverResult<T>& r) {
  return r ? 0u : r.error().code;
}

// fcntl fails with EBADF on a closed descriptor; any other failure still counts as open. Check
// before opening anything else, because the system hands out freed numbers again.
bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

class ExternalMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the context is made, so the exact call counts in the tests don't depend on
    // which test ran earlier. Calls made by the context creation itself are still counted.
    sim().simgpu_reset();
    auto c = CudaContext::new_(0);
    ASSERT_TRUE(c) << c.error().debug_text();
    ctx = std::move(*c);
  }
  void TearDown() override {
    // The context goes first, so whatever its release asks of the driver happens before the
    // simulated state is reset.
    ctx.reset();
    sim().simgpu_reset();
  }

  // A fresh descriptor of `size` bytes.
  static int memory_fd(std::uint64_t size) {
    // A new memfd is empty, so ftruncate gives it its length. The caller gets an open descriptor
    // and must hand it on; import_external_memory takes it over.
    const int fd = memfd_create("devkin-external", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    return fd;
  }

  // Throws instead of asserting because the ASSERT macros need a function returning void.
  // GoogleTest reports the escaping exception as a failure of the test.
  ExternalMemory import(std::uint64_t size) {
    auto m = import_external_memory(*ctx, memory_fd(size), size);
    if (!m) throw std::runtime_error("import failed: " + m.error().debug_text());
    return std::move(*m);
  }

  Shared<CudaContext> ctx;
};

TEST_F(ExternalMemoryTest, MapsARangeAndReleasesInOrder) {
  const std::size_t mark = sim().simgpu_call_log_size();
  {
    // The end is exclusive: 80 - 16 = 64 bytes at offset 16. The import is moved into the mapping,
    // so leaving this block releases both.
    auto mapped = map_range(import(4096), 16, 80);
    ASSERT_TRUE(mapped) << mapped.error().debug_text();
    EXPECT_EQ(mapped->len, 64u);
    EXPECT_NE(mapped->device_ptr, 0u);
    EXPECT_EQ(mapped->stream->cu_stream, nullptr);  // the context's default stream
    EXPECT_EQ(mapped->stream->fuel_check, 0);
    const auto log = sim().calls_of("cuExternalMemoryGetMappedBuffer");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("offset=16, size=64"), std::string::npos) << log[0];
    ASSERT_EQ(sim().calls_of("cuImportExternalMemory").size(), 1u);
    EXPECT_NE(sim().calls_of("cuImportExternalMemory")[0].find("type=1"), std::string::npos);
  }
  // The release waits on the event, frees the range, then releases the event and finally the import.
  EXPECT_EQ(
      kav_test::logged_names_among(
          {"cuImportExternalMemory", "cuExternalMemoryGetMappedBuffer", "cuEventCreate", "cuStreamWaitEvent",
           "cuMemFree_v2", "cuEventDestroy_v2", "cuDestroyExternalMemory"},
          mark),
      (std::vector<std::string>{"cuImportExternalMemory", "cuExternalMemoryGetMappedBuffer", "cuEventCreate",
                                "cuStreamWaitEvent", "cuMemFree_v2", "cuEventDestroy_v2", "cuDestroyExternalMemory"}));
  EXPECT_EQ(sim().simgpu_live_events(), 0u);
  // The release has no caller to return an error to, so a failure would be waiting in the context;
  // 0 means that no step left one.
  EXPECT_EQ(code_of(ctx->check_err()), 0u) << "a release step failed";
}

TEST_F(ExternalMemoryTest, MapAllCoversTheWholeSize) {
  auto mapped = map_all(import(8192));
  ASSERT_TRUE(mapped) << mapped.error().debug_text();
  EXPECT_EQ(mapped->len, 8192u);
  EXPECT_NE(sim().calls_of("cuExternalMemoryGetMappedBuffer")[0].find("offset=0, size=8192"), std::string::npos);
}

// Ranges the size check lets through reach the driver as they are: an end below the start as length 0,
// a start equal to the size as offset = size. The simulated driver refuses empty ranges, and the import
// is then released.
TEST_F(ExternalMemoryTest, EmptyRangesStillCallTheDriver) {
  struct Case {
    std::uint64_t start, end;
    const char* logged;
  };
  // In the first case a plain unsigned 50 - 100 would wrap to 2^64 - 50, so the logged size=0
  // shows that the length is held at zero.
  for (const Case& c : {Case{100, 50, "offset=100, size=0"}, Case{4096, 4096, "offset=4096, size=0"}}) {
    SCOPED_TRACE(c.logged);
    sim().simgpu_call_log_clear();
    auto mapped = map_range(import(4096), c.start, c.end);
    EXPECT_EQ(code_of(mapped), static_cast<std::uint32_t>(CUDA_ERROR_INVALID_VALUE));
    const auto log = sim().calls_of("cuExternalMemoryGetMappedBuffer");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    // The import was moved into the failed call, so its release is already logged here, before the
    // pass ends.
    EXPECT_EQ(calls("cuDestroyExternalMemory"), 1u);
  }
}

TEST_F(ExternalMemoryTest, RangeBeyondTheSizeFaults) {
  struct Case {
    std::uint64_t start, end;
    const char* message;
  };
  // A bound equal to the size passes, so 4097 against 4096 is the smallest that faults. In the
  // first case both bounds are too large, and the message about start shows that start is checked
  // first.
  for (const Case& c :
       {Case{4097, 4097, "assertion failed: start <= size"}, Case{0, 4097, "assertion failed: end <= size"}}) {
    SCOPED_TRACE(c.message);
    sim().simgpu_call_log_clear();
    ExternalMemory memory = import(4096);
    kav_test::Capture captured(STDERR_FILENO);
    try {
      (void)map_range(std::move(memory), c.start, c.end);
      ADD_FAILURE() << "no fault";
    } catch (const kav::Fault& f) {
      EXPECT_EQ(f.message(), c.message);
    }
    const std::string err = captured.text();
    EXPECT_NE(err.find("devkin/src/driver/safe/external_memory.cpp:"), std::string::npos) << err;
    EXPECT_EQ(calls("cuExternalMemoryGetMappedBuffer"), 0u);
    // The local variable is still in scope here, so this release comes from the object the call
    // took over, not from the end of the pass.
    EXPECT_EQ(calls("cuDestroyExternalMemory"), 1u) << "the consumed import is released while unwinding";
  }
}

// The descriptor is consumed either way: a failed binding or a failed import closes it.
TEST_F(ExternalMemoryTest, FailedImportClosesTheDescriptor) {
  const int fd1 = memory_fd(4096);
  sim().simgpu_fail_call("cuImportExternalMemory", 1, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(import_external_memory(*ctx, fd1, 4096)), static_cast<std::uint32_t>(CUDA_ERROR_OUT_OF_MEMORY));
  EXPECT_FALSE(fd_is_open(fd1));

  const int fd2 = memory_fd(4096);
  // Binding hands back the stored error before anything else is done, so the import stops there
  // with 999.
  ctx->store_error(DriverError(999u));  // a pending deferred error fails the binding
  EXPECT_EQ(code_of(import_external_memory(*ctx, fd2, 4096)), 999u);
  EXPECT_FALSE(fd_is_open(fd2));
  // The one call is the failed attempt with fd1; calls made to fail are counted too.
  EXPECT_EQ(calls("cuImportExternalMemory"), 1u) << "no import after a failed binding";
}

// A mapping whose event cannot be made is given back.
TEST_F(ExternalMemoryTest, FailedEventCreationFreesTheRangeAndReleasesTheImport) {
  ExternalMemory memory = import(4096);
  sim().simgpu_fail_call("cuEventCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
  auto mapped = map_range(std::move(memory), 0, 128);
  EXPECT_EQ(code_of(mapped), static_cast<std::uint32_t>(CUDA_ERROR_OUT_OF_MEMORY));
  EXPECT_EQ(calls("cuMemFree_v2"), 1u);
  EXPECT_EQ(calls("cuDestroyExternalMemory"), 1u);
  // The event error was returned directly, so it must not wait in the context as well.
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
}

TEST_F(ExternalMemoryTest, ReleaseFailuresAreDeferred) {
  {
    ExternalMemory memory = import(4096);
    // Set after the import and before the block ends, so that it strikes the destructor's call.
    sim().simgpu_fail_call("cuDestroyExternalMemory", 1, CUDA_ERROR_INVALID_HANDLE);
  }
  EXPECT_EQ(code_of(ctx->bind_to_thread()), static_cast<std::uint32_t>(CUDA_ERROR_INVALID_HANDLE));
  EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u) << "reported once";

  {
    auto mapped = map_range(import(4096), 0, 64);
    ASSERT_TRUE(mapped);
    sim().simgpu_fail_call("cuMemFree_v2", 1, CUDA_ERROR_ILLEGAL_ADDRESS);
  }
  // One release from the first block, which failed, and one from this block.
  EXPECT_EQ(calls("cuDestroyExternalMemory"), 2u) << "a failed free still releases the import";
  EXPECT_EQ(code_of(ctx->check_err()), static_cast<std::uint32_t>(CUDA_ERROR_ILLEGAL_ADDRESS));
}

class CaptureTest : public ExternalMemoryTest {
 protected:
  void SetUp() override {
    // The base part runs first because the stream is created from its context.
    ExternalMemoryTest::SetUp();
    auto s = ctx->new_stream();
    ASSERT_TRUE(s) << s.error().debug_text();
    stream = std::move(*s);
  }
  void TearDown() override {
    // Mirrors SetUp: the stream is dropped while the context and the simulated driver's state
    // still exist.
    stream.reset();
    ExternalMemoryTest::TearDown();
  }
  Shared<CudaStream> stream;
};

TEST_F(CaptureTest, CapturesInstantiatesLaunchesAndReleasesExecutableFirst) {
  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
  auto status = capture_status(*stream);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, CU_STREAM_CAPTURE_STATUS_ACTIVE);

  auto graph = end_capture(*stream, 0);
  ASSERT_TRUE(graph) << graph.error().debug_text();
  // Two layers: the outer result holds a driver error, the inner optional tells whether a graph
  // was captured at all.
  ASSERT_TRUE(graph->has_value());
  EXPECT_TRUE(same_record((*graph)->stream, stream));
  EXPECT_EQ(*capture_status(*stream), CU_STREAM_CAPTURE_STATUS_NONE);
  EXPECT_TRUE((*graph)->launch());
  EXPECT_TRUE(stream->synchronize());

  // Taken after the launch and synchronize, so their bindings stay out. With the two context calls
  // in the filter, a binding during release would show up as an extra name.
  const std::size_t mark = sim().simgpu_call_log_size();
  graph->reset();
  EXPECT_EQ(kav_test::logged_names_among({"cuGraphExecDestroy", "cuGraphDestroy", "cuCtxGetCurrent", "cuCtxSetCurrent"},
                                         mark),
            (std::vector<std::string>{"cuGraphExecDestroy", "cuGraphDestroy"}))
      << "the release destroys the executable graph first and does not bind";
  EXPECT_EQ(code_of(ctx->check_err()), 0u);
}

// Neither destroy stops the other; their failures wait in the context for its next binding, the later one
// winning.
TEST_F(CaptureTest, GraphReleaseFailuresAreDeferredToTheNextBinding) {
  const struct {
    const char* failing;
    std::uint32_t reported;
  } cases[] = {
      {"cuGraphExecDestroy", CUDA_ERROR_INVALID_HANDLE},
      {"cuGraphDestroy", CUDA_ERROR_ILLEGAL_STATE},
      {"both", CUDA_ERROR_ILLEGAL_STATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
    auto graph = end_capture(*stream, 0);
    ASSERT_TRUE(graph && graph->has_value());
    const std::string failing = c.failing;
    // For "both" each comparison holds, so both failures are set; a single name sets only its own.
    // The 1 counts from this point, not from the start of the test: cuGraphDestroy has already run
    // in an earlier pass when "both" is reached.
    if (failing != "cuGraphDestroy") sim().simgpu_fail_call("cuGraphExecDestroy", 1, CUDA_ERROR_INVALID_HANDLE);
    if (failing != "cuGraphExecDestroy") sim().simgpu_fail_call("cuGraphDestroy", 1, CUDA_ERROR_ILLEGAL_STATE);
    // Counts are not cleared between passes, so the check is on the increase.
    const auto destroys = calls("cuGraphDestroy");
    graph->reset();
    EXPECT_EQ(calls("cuGraphDestroy"), destroys + 1);
    EXPECT_EQ(code_of(ctx->bind_to_thread()), c.reported);
    // Also leaves the context without an error for the next pass, whose begin_capture would
    // otherwise report it.
    EXPECT_EQ(code_of(ctx->bind_to_thread()), 0u) << "reported once";
  }
}

TEST_F(CaptureTest, NoCapturedGraphGivesAbsentResult) {
  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
  // A driver answer of success without a graph.
  sim().simgpu_fail_call("cuStreamEndCapture", 1, CUDA_SUCCESS);
  auto graph = end_capture(*stream, 0);
  ASSERT_TRUE(graph) << graph.error().debug_text();
  EXPECT_FALSE(graph->has_value());
  // Without a graph there is nothing to instantiate, so that step must be skipped.
  EXPECT_EQ(calls("cuGraphInstantiateWithFlags"), 0u);
}

// A graph that cannot be instantiated is destroyed.
TEST_F(CaptureTest, FailedInstantiationDestroysTheCapturedGraph) {
  ASSERT_TRUE(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL));
  // The capture itself succeeds, so a graph already exists when this step fails, and end_capture
  // must destroy it before returning.
  sim().simgpu_fail_call("cuGraphInstantiateWithFlags", 1, CUDA_ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(code_of(end_capture(*stream, 0)), static_cast<std::uint32_t>(CUDA_ERROR_OUT_OF_MEMORY));
  EXPECT_EQ(calls("cuGraphDestroy"), 1u);
}

TEST_F(CaptureTest, OperationsReportAPendingDeferredErrorFirst) {
  ctx->store_error(DriverError(700u));
  EXPECT_EQ(code_of(begin_capture(*stream, CU_STREAM_CAPTURE_MODE_GLOBAL)), 700u);
  EXPECT_EQ(calls("cuStreamBeginCapture_v2"), 0u);
  // A different code from the first, so a leftover 700 could not pass for this one.
  ctx->store_error(DriverError(701u));
  EXPECT_EQ(code_of(capture_status(*stream)), 701u);
  EXPECT_EQ(calls("cuStreamIsCapturing"), 0u);
}

TEST_F(ExternalMemoryTest, ProfilerSwitchesWithoutBindingAndTheGuardIgnoresFailures) {
  // SetUp may already have bound the context, so the later check compares with this count instead
  // of zero.
  const std::uint64_t binds = calls("cuCtxGetCurrent");
  EXPECT_TRUE(profiler_start());
  sim().simgpu_fail_call("cuProfilerStop", 1, CUDA_ERROR_PROFILER_NOT_INITIALIZED);
  EXPECT_EQ(code_of(profiler_stop()), static_cast<std::uint32_t>(CUDA_ERROR_PROFILER_NOT_INITIALIZED));
  {
    Profiler guard;
    sim().simgpu_fail_call("cuProfilerStop", 1, CUDA_ERROR_PROFILER_NOT_INITIALIZED);
  }
  // The one start is the explicit profiler_start; constructing the guard adds none. The second
  // stop comes from the guard's destructor.
  EXPECT_EQ(calls("cuProfilerStart"), 1u);
  EXPECT_EQ(calls("cuProfilerStop"), 2u);
  EXPECT_EQ(calls("cuCtxGetCurrent"), binds);
  EXPECT_EQ(code_of(ctx->check_err()), 0u) << "the guard's failure is dropped, not deferred";
}

}  // namespace
