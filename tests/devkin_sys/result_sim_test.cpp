// The driver result functions against the simulated driver: arguments reach the entry point in the
// driver's own order and out-values come back. simgpu's device addresses are host addresses, so the
// tests look at device bytes directly.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "devkin/result.hpp"
#include "simgpu/control.hpp"
#include "support/stream_gate.hpp"

namespace {

using namespace devkin::driver;
namespace r = devkin::driver::result;

const simgpu::Control& sim() { return simgpu::control(); }

// Unwraps a DriverResult in one expression. An error becomes a thrown std::runtime_error carrying
// the debug text, which GoogleTest reports as a failure of the running test, so set-up calls need
// no ASSERT of their own.
template <class T>
T must(DriverResult<T>&& res) {
  if (!res) throw std::runtime_error(res.error().debug_text());
  if constexpr (!std::is_void_v<T>) return std::move(*res);
}

class ResultOnSim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim().simgpu_reset();
    must(r::init());
    device = must(r::device::get(0));
    ctx = must(r::primary_ctx::retain(device));
    must(r::ctx::set_current(ctx));
  }
  // GoogleTest runs TearDown even when SetUp threw, possibly before anything was retained. The
  // release result is therefore dropped; passing it to must could throw a second, misleading
  // error.
  void TearDown() override {
    (void)r::primary_ctx::release(device);
    sim().simgpu_reset();
  }
  CUdevice device = 0;
  CUcontext ctx = nullptr;
};

// Gives 0 for success, so a call that unexpectedly succeeds shows up as a mismatch with the
// expected CUDA_ERROR_ value.
template <class T>
std::uint32_t code_of_error(const DriverResult<T>& res) {
  return res ? 0u : res.error().code;
}

const unsigned char* bytes(CUdeviceptr p) { return reinterpret_cast<const unsigned char*>(p); }

TEST_F(ResultOnSim, DeviceQueries) {
  sim().simgpu_set_device_memory(1u << 30);
  sim().simgpu_set_device_attribute(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK, 777);
  EXPECT_EQ(must(r::device::get_count()), 1);
  EXPECT_EQ(must(r::device::total_mem(device)), std::size_t{1} << 30);
  EXPECT_EQ(must(r::mem_get_info()).second, std::size_t{1} << 30);
  EXPECT_EQ(must(r::device::get_attribute(device, CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK)), 777);
  EXPECT_EQ(must(r::device::get_name(device)), "simgpu simulated device");
  EXPECT_EQ(code_of_error(r::device::get(5)), static_cast<std::uint32_t>(CUDA_ERROR_INVALID_DEVICE));
}

TEST_F(ResultOnSim, CurrentContextIsPerThreadAndAbsentOnAFreshThread) {
  EXPECT_EQ(must(r::ctx::get_current()), std::optional<CUcontext>(ctx));
  // Starts with a dummy value, so nullopt afterwards proves that the thread stored its answer. A
  // must that throws inside the thread would end the process, as nothing there catches it.
  std::optional<CUcontext> other{reinterpret_cast<CUcontext>(1)};
  std::thread([&] { other = must(r::ctx::get_current()); }).join();
  EXPECT_EQ(other, std::nullopt);
}

TEST_F(ResultOnSim, PlainFillsAndCopiesTakeTheirArgumentsInOrder) {
  const CUdeviceptr a = must(r::malloc_sync(64)), b = must(r::malloc_sync(64));
  must(r::memset_d8_sync(a, 0xAB, 64));
  must(r::memset_d8_sync(b, 0x00, 64));
  // Source bytes 0 to 15 land on b + 8 to b + 23, so exactly those 16 read 0xAB. With the pointers
  // swapped, b would stay zero and the loop would fail.
  must(r::memcpy_dtod_sync(b + 8, a, 16));  // destination first
  for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes(b)[i], (i >= 8 && i < 24) ? 0xAB : 0x00) << i;
  must(r::memory_free(a));
  must(r::memory_free(b));
  EXPECT_EQ(sim().simgpu_live_allocations(0), 0u);
}

TEST_F(ResultOnSim, StreamOrderedWorkAndEvents) {
  const CUstream s = must(r::stream::create(r::stream::StreamKind::NonBlocking));
  const CUdeviceptr a = must(r::malloc_async(s, 32)), b = must(r::malloc_async(s, 32));
  must(r::memset_d8_async(a, 7, 32, s));
  must(r::memset_d8_async(b, 0, 32, s));
  // Only 4 of the 32 bytes are copied, so b begins 7 7 7 7 0 0 and the memcmp checks both the
  // copied part and where it stops. The host may read b only after the stream is synchronized.
  must(r::memcpy_dtod_async(b, a, 4, s));
  const CUevent start = must(r::event::create(0)), end = must(r::event::create(0));
  must(r::event::record(start, s));
  must(r::event::record(end, s));
  must(r::stream::synchronize(s));
  must(r::event::synchronize(end));
  EXPECT_TRUE(r::event::query(end));
  EXPECT_GE(must(r::event::elapsed(start, end)), 0.0f);
  EXPECT_EQ(std::memcmp(bytes(b), "\7\7\7\7\0\0", 6), 0);
  must(r::free_async(a, s));
  must(r::free_async(b, s));
  must(r::stream::synchronize(s));
  must(r::event::destroy(start));
  must(r::event::destroy(end));
  must(r::stream::destroy(s));
  EXPECT_EQ(sim().simgpu_live_allocations(0), 0u);
  EXPECT_EQ(sim().simgpu_live_events(), 0u);
  EXPECT_EQ(sim().simgpu_live_streams(), 0u);
}

TEST_F(ResultOnSim, UnfinishedEventQueryIsNotReady) {
  const CUstream s = must(r::stream::create(r::stream::StreamKind::NonBlocking));
  const CUevent e = must(r::event::create(2));
  {
    // The event is recorded behind the gate and stays unfinished while the gate holds the stream.
    // The block ends the gate first; otherwise the synchronize after it would wait on held work.
    kav_test::Gate gate(s);
    must(r::event::record(e, s));
    EXPECT_EQ(code_of_error(r::event::query(e)), static_cast<std::uint32_t>(CUDA_ERROR_NOT_READY));
  }
  must(r::stream::synchronize(s));
  must(r::event::destroy(e));
  must(r::stream::destroy(s));
}

TEST_F(ResultOnSim, PrimaryContextRetainAndReleaseBalance) {
  // SetUp already holds one reference, so the count is compared with its value here rather than
  // with a fixed number.
  const int before = sim().simgpu_primary_ctx_refcount(0);
  EXPECT_EQ(must(r::primary_ctx::retain(device)), ctx);
  EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), before + 1);
  must(r::primary_ctx::release(device));
  EXPECT_EQ(sim().simgpu_primary_ctx_refcount(0), before);
}

}  // namespace
