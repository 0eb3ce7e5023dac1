// The CUDA runtime's result layer on the stand-in runtime: devices, streams, events and memory, the
// arguments it passes, and RuntimeError's texts.
#include "devkin/runtime/result.hpp"
#include "devkin/runtime/sys.hpp"
#include "fixture.hpp"

namespace {

using namespace vendor_test;
using namespace devkin::runtime;
namespace rt = devkin::runtime::result;

class Runtime : public VendorTest {};

TEST_F(Runtime, DevicesAndTheirProperties) {
  // A second device needs a driver reset, which the fixture's handles must not outlive.
  stream.reset();
  ctx.reset();
  // With two devices the valid indices are 0 and 1: selecting 1 below succeeds, while 5 gives
  // cudaErrorInvalidDevice.
  sim().simgpu_set_device_count(2);
  sim().simgpu_reset();
  sim().simgpu_set_device_memory(8ull << 30);
  EXPECT_EQ(must(rt::device::get_count()), 2);
  must(rt::device::set(1));
  EXPECT_EQ(must(rt::device::get()), 1);
  EXPECT_EQ(rt::device::set(5).error(), RuntimeError(cudaErrorInvalidDevice));
  const DeviceProp prop = must(rt::device::get_device_prop(0));
  EXPECT_FALSE(prop.name().empty());
  // The same limit is read in two ways, from the property structure and as a single attribute, and
  // both must agree.
  EXPECT_EQ(prop.max_threads_per_block(), must(rt::device::get_attribute(0, cudaDevAttrMaxThreadsPerBlock)));
  EXPECT_EQ(prop.total_global_mem(), 8ull << 30);
  EXPECT_EQ(must(rt::version::get()), must(rt::version::get_runtime_version()));
  // The current device belongs to the host thread and outlasts this test, so it is set back to 0.
  must(rt::device::set(0));
}

TEST_F(Runtime, MemoryInformationPassesOnlyThePlacesAsked) {
  sim().simgpu_set_device_memory(8ull << 30);
  // The order of these two queries matters below: calls[0] is the one for the total, with a null
  // free pointer, and calls[1] the one for the free bytes, with a null total pointer.
  const std::size_t total = must(rt::device::total_mem());
  const std::size_t free_bytes = must(rt::device::free_mem());
  EXPECT_EQ(total, 8ull << 30);
  // This is a copy of the log taken before the two pair queries further down, so it holds the two
  // single queries alone.
  const auto calls = vendor_calls_of("cudaMemGetInfo");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("free=(nil)"), std::string::npos) << calls[0];
  EXPECT_EQ(calls[0].find("total=(nil)"), std::string::npos);
  EXPECT_NE(calls[1].find("total=(nil)"), std::string::npos) << calls[1];
  const auto pair = must(rt::get_mem_info());
  EXPECT_EQ(pair, must(rt::mem_get_info()));
  // The pair is ordered as free bytes, then total. Nothing is allocated between the queries, so
  // the values match the earlier ones.
  EXPECT_EQ(pair.first, free_bytes);
  EXPECT_EQ(pair.second, total);
}

TEST_F(Runtime, StreamsEventsAndMemory) {
  cudaStream_t s = must(rt::stream::create(cudaStreamNonBlocking));
  cudaEvent_t start = must(rt::event::create(cudaEventDefault)), end = must(rt::event::create(cudaEventDefault));
  const CUdeviceptr a = must(rt::malloc_async(s, 64)), b = must(rt::malloc_sync(64));
  // The work on s runs in the order it is queued: a is filled with 255 and then copied to b,
  // between the two events. The order has to hold for b to show the fill.
  must(rt::event::record(start, s));
  must(rt::memset_d8_async(a, 255, 64, s));
  must(rt::memcpy_dtod_async(b, a, 64, s));
  must(rt::event::record(end, s));
  must(rt::stream::wait_event(s, end, 0));
  // The elapsed time needs both events completed, and the host reads b directly, so the stream has
  // to finish first.
  must(rt::stream::synchronize(s));
  EXPECT_GE(must(rt::event::elapsed(start, end)), 0.0f);
  // Device memory of the simulated device is host memory: the copy holds the fill.
  const auto* bytes = reinterpret_cast<const unsigned char*>(static_cast<std::uintptr_t>(b));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], 255);
  must(rt::memset_d8_sync(b, 7, 64));
  must(rt::memcpy_dtod_sync(a, b, 64));
  EXPECT_NE(vendor_calls_of("cudaMemsetAsync").at(0).find("value=255,"), std::string::npos);
  // 3 is cudaMemcpyDeviceToDevice. The character after it is part of the search: the asynchronous
  // copy has a stream argument after the kind, hence the comma, while in the synchronous call the
  // kind comes last, hence the bracket.
  EXPECT_NE(vendor_calls_of("cudaMemcpyAsync").at(0).find("kind=3,"), std::string::npos);
  EXPECT_NE(vendor_calls_of("cudaMemcpy").at(0).find("kind=3)"), std::string::npos);
  // Queued on s, so it has to come before s is destroyed.
  must(rt::free_async(a, s));
  must(rt::free_sync(b));
  must(rt::event::destroy(start));
  must(rt::event::destroy(end));
  must(rt::stream::destroy(s));
  // Waits for work still pending in the context, such as the free queued on s, before the live
  // objects are counted.
  must(ctx->synchronize());
  EXPECT_EQ(sim().simgpu_live_allocations(0), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(Runtime, FailuresComeBackAsRuntimeErrorsWithoutValues) {
  vendor_fail_call("cudaStreamCreateWithFlags", 1, cudaErrorMemoryAllocation);
  auto stream_made = rt::stream::create(0);
  ASSERT_FALSE(stream_made);
  // RuntimeError compares by code, and 2 is the value of cudaErrorMemoryAllocation.
  EXPECT_EQ(stream_made.error(), RuntimeError(2));
  EXPECT_EQ(stream_made.error().display_text(), R"(RuntimeError(cudaErrorMemoryAllocation, "out of memory"))");
  vendor_fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
  EXPECT_EQ(rt::malloc_sync(16).error().code, 2u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(Runtime, ExternalMemoryDescriptionsAreFixedButForTheCallersValues) {
  cudaExternalMemory_t memory = must(rt::external_memory::import_external_memory_opaque_fd(17, 4096));
  // The caller gave the descriptor and the size; the type and the zero flags are filled in by the
  // wrapper.
  EXPECT_NE(vendor_calls_of("cudaImportExternalMemory").at(0).find("(type=1, fd=17, size=4096, flags=0)"),
            std::string::npos)
      << vendor_calls_of("cudaImportExternalMemory").at(0);
  const CUdeviceptr mapped = must(rt::external_memory::get_mapped_buffer(memory, 1024, 512));
  EXPECT_EQ(mapped, 0x10000000u + 1024);
  EXPECT_NE(vendor_calls_of("cudaExternalMemoryGetMappedBuffer").at(0).find("(offset=1024, size=512, flags=0)"),
            std::string::npos);
  // 4000 + 512 = 4512 reaches past the 4096 bytes imported, so the mapping is refused. The one
  // above ended at 1536.
  EXPECT_EQ(rt::external_memory::get_mapped_buffer(memory, 4000, 512).error(), RuntimeError(cudaErrorInvalidValue));
  must(rt::external_memory::destroy_external_memory(memory));
  EXPECT_EQ(vendor_live_objects(), 0u);
}

TEST(RuntimeTexts, NamesFromOurTableAndEscapedMessages) {
  // The function returns a C string; wrapping the expected side in std::string compares the
  // characters rather than the addresses.
  EXPECT_EQ(runtime_error_name(0), std::string("cudaSuccess"));
  EXPECT_EQ(runtime_error_name(915), std::string("cudaErrorInvalidResourceConfiguration"));
  EXPECT_EQ(runtime_error_name(999), std::string("cudaErrorUnknown"));
  EXPECT_EQ(runtime_error_name(10000), std::string("cudaErrorApiFailureBase"));
  // A code without a name gives null, so this result is compared as a pointer and must not be
  // turned into a std::string.
  EXPECT_EQ(runtime_error_name(916), nullptr);
  EXPECT_EQ(RuntimeError(10000).debug_text(), R"(RuntimeError(cudaErrorApiFailureBase, "api failure base"))");
  // The stand-in's message for a code it does not know holds a double quote and the byte 0xff.
  EXPECT_EQ(RuntimeError(12345).debug_text(), R"(RuntimeError(12345, "unrecognized \"code\" \xff"))");
  EXPECT_EQ(RuntimeError(2).error_name(), "cudaErrorMemoryAllocation");
  EXPECT_EQ(RuntimeError(2).error_string(), "out of memory");
}

}  // namespace
