// The driver semantics that the device layer relies on: stream order and asynchrony, events, the
// pageable-copy rules, allocation accounting, failure injection, module lookups and launch checks.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "sim_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;

TEST_F(Sim, StreamRunsItsWorkInOrderAfterTheCallsReturn) {
  CUstream s;
  ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
  const uint32_t n = 4096;
  CUdeviceptr buf = alloc(n * 4);
  void* pinned;
  ASSERT_CU(cuMemHostAlloc(&pinned, n * 4, 0));
  memset(pinned, 0xff, n * 4);
  CUfunction fill = kernel("test_fill_index");
  {
    Gate gate(s);
    ASSERT_CU(launch(fill, {n / 256}, {256}, 0, s, buf, n, 100u));
    ASSERT_CU(cuMemsetD8Async(buf, 0, n * 4, s));
    ASSERT_CU(launch(fill, {n / 256}, {256}, 0, s, buf, n / 2, 7u));
    ASSERT_CU(cuMemcpyDtoHAsync_v2(pinned, buf, n * 4, s));  // page-locked: does not wait
    // Four operations are queued behind the gate; none has run yet.
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuStreamQuery(s));
    EXPECT_EQ(0xffffffffu, static_cast<uint32_t*>(pinned)[0]);
  }
  ASSERT_CU(cuStreamSynchronize(s));
  EXPECT_CU(cuStreamQuery(s));
  auto* out = static_cast<uint32_t*>(pinned);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(i < n / 2 ? i + 7 : 0u, out[i]) << i;
  EXPECT_CU(cuMemFreeHost(pinned));
  EXPECT_CU(cuStreamDestroy_v2(s));
}

TEST_F(Sim, LegacyDefaultStreamSynchronisesOnlyWithBlockingStreams) {
  CUstream blocking, independent;
  ASSERT_CU(cuStreamCreate(&blocking, 0));
  ASSERT_CU(cuStreamCreate(&independent, CU_STREAM_NON_BLOCKING));
  const uint32_t n = 256;
  CUdeviceptr src = alloc(n * 4), dst = alloc(n * 4), other = alloc(4), aside = alloc(4);
  ASSERT_CU(cuMemsetD8Async(dst, 0, n * 4, blocking));
  ASSERT_CU(cuStreamSynchronize(blocking));
  {
    Gate gate(nullptr);  // the legacy stream's work stays queued until the gate opens
    ASSERT_CU(launch(kernel("test_fill_index"), {1}, {n}, 0, nullptr, src, n, 5u));
    ASSERT_CU(cuMemsetD8Async(other, 0, 4, nullptr));
    // The blocking stream's copy waits for both operations of the legacy stream.
    ASSERT_CU(cuMemcpyDtoDAsync_v2(dst, src, n * 4, blocking));
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuStreamQuery(blocking));
    // The non-blocking stream runs beside them: its work completes while the legacy stream is held.
    Signal ran;
    bool legacy_held = false;
    ASSERT_CU(cuMemsetD8Async(aside, 1, 4, independent));
    ASSERT_CU(on_stream(independent, [&] {
      legacy_held = !gate.passed();
      ran.set();
    }));
    ASSERT_TRUE(ran.wait_or_fail()) << "the non-blocking stream waited for the legacy stream";
    EXPECT_TRUE(legacy_held);
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuStreamQuery(nullptr));
  }
  ASSERT_CU(cuStreamSynchronize(blocking));
  EXPECT_CU(cuStreamQuery(nullptr));
  auto v = read<uint32_t>(dst, n, blocking);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(i + 5, v[i]);
}

TEST_F(Sim, ReleasesWaitForTheWorkThatStillUsesTheirObjects) {
  CUstream s;
  ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
  const uint32_t n = 1024;
  CUdeviceptr buf = alloc(n * 4);
  void* pinned;
  ASSERT_CU(cuMemHostAlloc(&pinned, n * 4, 0));
  memset(pinned, 0, n * 4);
  CUevent done;
  ASSERT_CU(cuEventCreate(&done, CU_EVENT_DISABLE_TIMING));
  {
    Gate gate(s);
    ASSERT_CU(launch(kernel("test_fill_index"), {n / 256}, {256}, 0, s, buf, n, 2u));
    ASSERT_CU(cuMemcpyDtoHAsync_v2(pinned, buf, n * 4, s));
    ASSERT_CU(cuEventRecord(done, s));
    // Destroying the stream returns at once, with its work still held behind the gate; that work
    // still runs to the end, and a context-wide synchronisation waits for it.
    ASSERT_CU(cuStreamDestroy_v2(s));
    EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuStreamQuery(s));
    EXPECT_EQ(0u, static_cast<uint32_t*>(pinned)[n - 1]);
  }
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_CU(cuEventQuery(done));
  EXPECT_EQ(n + 1, static_cast<uint32_t*>(pinned)[n - 1]);
  // A plain free waits for queued kernels that use the memory instead of pulling it from under them.
  // The kernel is held until the free has begun; a host function queued after it marks its end.
  std::atomic<int> sequence{0};
  int kernel_done = 0, free_returned = 0;
  {
    Gate gate(nullptr);
    ASSERT_CU(launch(kernel("test_fill_index"), {n / 256}, {256}, 0, nullptr, buf, n, 2u));
    ASSERT_CU(on_stream(nullptr, [&] { kernel_done = ++sequence; }));
    OpenAfterCall opener(gate, "cuMemFree_v2");
    ASSERT_CU(cuMemFree_v2(buf));
    free_returned = ++sequence;
  }
  EXPECT_EQ(1, kernel_done);
  EXPECT_EQ(2, free_returned);
  EXPECT_CU(cuMemFreeHost(pinned));
}

TEST_F(Sim, ManyHostThreadsDriveTheirOwnStreamsAtOnce) {
  const int threads = 8, rounds = 100;
  const uint32_t n = 300;
  CUfunction fill = kernel("test_fill_index");
  std::vector<std::thread> pool;
  std::vector<int> bad(threads, 0);
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      if (cuCtxSetCurrent(ctx) != CUDA_SUCCESS) return void(bad[t] = -1);
      CUstream s;
      CUevent e;
      if (cuStreamCreate(&s, CU_STREAM_NON_BLOCKING) || cuEventCreate(&e, CU_EVENT_DISABLE_TIMING))
        return void(bad[t] = -1);
      std::vector<uint32_t> host(n);
      for (int r = 0; r < rounds; ++r) {
        CUdeviceptr p;
        uint32_t len = n, off = static_cast<uint32_t>(t * 1000 + r);
        void* params[] = {&p, &len, &off};
        if (cuMemAllocAsync(&p, n * 4, s) || cuLaunchKernel(fill, 3, 1, 1, 100, 1, 1, 0, s, params, nullptr) ||
            cuEventRecord(e, s) || cuStreamWaitEvent(s, e, 0) || cuMemcpyDtoHAsync_v2(host.data(), p, n * 4, s) ||
            cuMemFreeAsync(p, s))
          return void(bad[t] = -1);
        for (uint32_t i = 0; i < n; ++i) bad[t] += host[i] != i + off;
      }
      cuEventDestroy_v2(e);
      cuStreamDestroy_v2(s);
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(0, bad[t]) << "thread " << t;
  EXPECT_EQ(uint64_t{threads} * rounds, sim.simgpu_call_count("cuLaunchKernel"));  // no call lost
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_EQ(0u, sim.simgpu_live_allocations(0));
  EXPECT_EQ(0u, sim.simgpu_live_streams());
  EXPECT_EQ(0u, sim.simgpu_live_events());
}

TEST_F(Sim, EventOrdersWorkAcrossStreams) {
  CUstream a, b;
  ASSERT_CU(cuStreamCreate(&a, CU_STREAM_NON_BLOCKING));
  ASSERT_CU(cuStreamCreate(&b, CU_STREAM_NON_BLOCKING));
  const uint32_t n = 1024;
  CUdeviceptr src = alloc(n * 4), dst = alloc(n * 4);
  ASSERT_CU(cuMemsetD8Async(dst, 0, n * 4, b));
  ASSERT_CU(cuStreamSynchronize(b));
  CUevent never, done;
  ASSERT_CU(cuEventCreate(&never, CU_EVENT_DISABLE_TIMING));
  ASSERT_CU(cuEventCreate(&done, CU_EVENT_DISABLE_TIMING));
  EXPECT_CU(cuEventQuery(never));  // an event never recorded counts as complete
  {
    Gate gate(a);
    ASSERT_CU(launch(kernel("test_fill_index"), {n / 128}, {128}, 0, a, src, n, 1u));
    ASSERT_CU(cuEventRecord(done, a));
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuEventQuery(done));
    ASSERT_CU(cuStreamWaitEvent(b, done, 0));
    ASSERT_CU(cuMemcpyDtoDAsync_v2(dst, src, n * 4, b));
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuStreamQuery(b));  // b's copy is held back by the wait
  }
  ASSERT_CU(cuStreamSynchronize(b));  // only b: the wait must have held b's copy back
  EXPECT_CU(cuEventQuery(done));
  auto v = read<uint32_t>(dst, n, b);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(i + 1, v[i]);
  EXPECT_CU(cuEventDestroy_v2(never));
  EXPECT_CU(cuEventDestroy_v2(done));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuEventQuery(done));
}

// A wait holds the stream at the event's recording as it was when the wait was queued; recording the
// event again later moves only the waits that come after. A gate holds stream a, so the order does
// not depend on timing.
TEST_F(Sim, WaitRefersToTheRecordingBeforeIt) {
  CUstream a, b;
  ASSERT_CU(cuStreamCreate(&a, CU_STREAM_NON_BLOCKING));
  ASSERT_CU(cuStreamCreate(&b, CU_STREAM_NON_BLOCKING));
  CUevent e;
  ASSERT_CU(cuEventCreate(&e, CU_EVENT_DISABLE_TIMING));
  CUdeviceptr buf = alloc(4), first = alloc(4), second = alloc(4);
  ASSERT_CU(cuMemsetD8Async(buf, 1, 4, a));
  ASSERT_CU(cuEventRecord(e, a));
  ASSERT_CU(cuStreamWaitEvent(b, e, 0));
  Gate gate(a);
  ASSERT_CU(cuMemsetD8Async(buf, 2, 4, a));
  ASSERT_CU(cuEventRecord(e, a));
  ASSERT_CU(cuMemcpyDtoDAsync_v2(first, buf, 4, b));
  // b gets past its first wait and copy while a is held at the gate.
  Signal first_done;
  bool a_held = false;
  ASSERT_CU(on_stream(b, [&] {
    a_held = !gate.passed();
    first_done.set();
  }));
  ASSERT_TRUE(first_done.wait_or_fail()) << "the first wait held b behind the later recording";
  EXPECT_TRUE(a_held);
  EXPECT_EQ(CUDA_ERROR_NOT_READY, cuEventQuery(e));
  // A wait queued now refers to the second recording, behind the gate.
  ASSERT_CU(cuStreamWaitEvent(b, e, 0));
  ASSERT_CU(cuMemcpyDtoDAsync_v2(second, buf, 4, b));
  bool a_passed = false;
  ASSERT_CU(on_stream(b, [&] { a_passed = gate.passed(); }));
  EXPECT_EQ(CUDA_ERROR_NOT_READY, cuStreamQuery(b));
  gate.open();
  ASSERT_CU(cuStreamSynchronize(b));
  EXPECT_TRUE(a_passed);
  EXPECT_EQ(0x01010101u, read<uint32_t>(first, 1, b)[0]);
  EXPECT_EQ(0x02020202u, read<uint32_t>(second, 1, b)[0]);
  EXPECT_CU(cuEventDestroy_v2(e));
}

TEST_F(Sim, ElapsedTimeNeedsTimingEventsThatHaveCompleted) {
  CUevent start, end, untimed;
  ASSERT_CU(cuEventCreate(&start, 0));
  ASSERT_CU(cuEventCreate(&end, 0));
  ASSERT_CU(cuEventCreate(&untimed, CU_EVENT_DISABLE_TIMING));
  float ms = -1;
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuEventElapsedTime(&ms, start, end));  // not recorded
  // The start completes within [before, started], the end within [opened, after]: the measured time
  // lies between opened - started and after - before, however long each step takes.
  const auto before = Clock::now();
  ASSERT_CU(cuEventRecord(start, nullptr));
  ASSERT_CU(cuEventSynchronize(start));
  const auto started = Clock::now();
  Clock::time_point opened;
  {
    Gate gate(nullptr);
    ASSERT_CU(cuEventRecord(end, nullptr));
    EXPECT_EQ(CUDA_ERROR_NOT_READY, cuEventElapsedTime(&ms, start, end));
    while (Clock::now() - started < std::chrono::milliseconds(2)) {
    }  // a span long enough for the lower bound to mean something
    opened = Clock::now();
    gate.open();
  }
  ASSERT_CU(cuEventSynchronize(end));
  const auto after = Clock::now();
  ASSERT_CU(cuEventElapsedTime(&ms, start, end));
  using Ms = std::chrono::duration<float, std::milli>;
  const float slack = 0.01f;  // the driver's clock reading and float rounding
  EXPECT_GE(ms, Ms(opened - started).count() - slack);
  EXPECT_LE(ms, Ms(after - before).count() + slack);
  ASSERT_CU(cuEventRecord(untimed, nullptr));
  ASSERT_CU(cuEventSynchronize(untimed));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuEventElapsedTime(&ms, start, untimed));
  EXPECT_CU(cuEventElapsedTime_v2(&ms, start, end));
}

TEST_F(Sim, PageableCopiesTakeTheDataAndCompleteBeforeReturning) {
  CUstream s;
  ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
  const uint32_t n = 512;
  CUdeviceptr buf = alloc(n * 4);
  std::vector<uint32_t> host(n, 5), back(n, 0);
  bool kernel_done = false, done_at_return = false;
  {
    // Nothing on the stream runs before the read-back below has been called.
    Gate gate(s);
    ASSERT_CU(cuMemcpyHtoDAsync_v2(buf, host.data(), n * 4, s));
    std::fill(host.begin(), host.end(), 9);  // the copy has already taken the fives
    ASSERT_CU(launch(kernel("test_fill_index"), {1}, {64}, 0, s, buf, 64u, 1000u));
    ASSERT_CU(on_stream(s, [&] { kernel_done = true; }));
    OpenAfterCall opener(gate, "cuMemcpyDtoHAsync_v2");
    ASSERT_CU(cuMemcpyDtoHAsync_v2(back.data(), buf, n * 4, s));  // no synchronisation before reading
    done_at_return = kernel_done;
  }
  EXPECT_TRUE(done_at_return);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(i < 64 ? i + 1000 : 5u, back[i]) << i;
}

TEST_F(Sim, AllocationIsAccountedAndLimitedByTheDeviceSize) {
  sim.simgpu_set_device_memory(1 << 20);
  size_t free_bytes, total;
  ASSERT_CU(cuMemGetInfo_v2(&free_bytes, &total));
  EXPECT_EQ(size_t{1} << 20, total);
  CUdeviceptr a, b, c;
  ASSERT_CU(cuMemAllocAsync(&a, 600000, nullptr));
  EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, cuMemAllocAsync(&b, 600000, nullptr));
  EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, cuMemAlloc_v2(&b, 600000));
  ASSERT_CU(cuMemAlloc_v2(&c, (1 << 20) - 600000));  // exactly full
  EXPECT_EQ(uint64_t{1} << 20, sim.simgpu_device_memory_used(0));
  EXPECT_EQ(2u, sim.simgpu_live_allocations(0));
  ASSERT_CU(cuMemGetInfo_v2(&free_bytes, &total));
  EXPECT_EQ(0u, free_bytes);
  ASSERT_CU(cuMemFreeAsync(a, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemFreeAsync(a, nullptr));  // already freed
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_EQ(uint64_t{(1 << 20) - 600000}, sim.simgpu_device_memory_used(0));
  ASSERT_CU(cuMemAllocAsync(&b, 600000, nullptr));
  EXPECT_CU(cuMemFree_v2(b));
  EXPECT_CU(cuMemFreeAsync(c, nullptr));  // stream-ordered free of plain memory is allowed
  ASSERT_CU(cuCtxSynchronize());
  EXPECT_EQ(0u, sim.simgpu_device_memory_used(0));
  EXPECT_EQ(0u, sim.simgpu_live_allocations(0));
  for (CUdeviceptr bad : {c, c + 8, CUdeviceptr{0x1234}}) EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemFree_v2(bad)) << bad;
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemAlloc_v2(&a, 0));
}

// This process's resident memory in bytes.
int64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

TEST_F(Sim, UntouchedAndZeroFilledDeviceMemoryCostsNoHostMemory) {
  // Far more than this machine's memory, allocated, cleared twice and touched at a few places: only
  // the touched pages may cost host memory.
  constexpr size_t kBytes = size_t{32} << 30;
  const int64_t before = resident_bytes();
  CUdeviceptr buf = alloc(kBytes);
  ASSERT_NE(buf, 0u);
  size_t free_bytes, total;
  ASSERT_CU(cuMemGetInfo_v2(&free_bytes, &total));
  EXPECT_EQ(free_bytes, total - kBytes);
  ASSERT_CU(cuMemsetD8_v2(buf, 0, kBytes));
  ASSERT_CU(cuMemsetD32Async(buf, 0, kBytes / 4, nullptr));
  const size_t offsets[] = {0, kBytes / 3 & ~size_t{3}, kBytes - 8};
  for (size_t offset : offsets) {
    const uint32_t word = 0x600dcafe;
    ASSERT_CU(cuMemcpyHtoD_v2(buf + offset + 4, &word, 4));
  }
  for (size_t offset : offsets) {
    uint32_t back[2] = {1, 1};
    ASSERT_CU(cuMemcpyDtoH_v2(back, buf + offset, 8));
    EXPECT_EQ(back[0], 0u) << offset;
    EXPECT_EQ(back[1], 0x600dcafeu) << offset;
  }
  EXPECT_LT(resident_bytes() - before, int64_t{64} << 20);
  ASSERT_CU(cuMemFree_v2(buf));
}

TEST_F(Sim, ZeroFillsOfLargeRangesClearExactlyTheirBytes) {
  // Large enough for whole pages to be given back instead of written, the edges written.
  constexpr size_t kBytes = size_t{24} << 20;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  struct Case {
    const char* label;
    size_t begin, end;
    unsigned width;
  };
  const Case cases[] = {
      {"whole buffer", 0, kBytes, 1},
      {"unaligned at both ends", 3, kBytes - 5, 1},
      {"words, page-aligned start", 4 * page, kBytes - 2 * page - 8, 4},
      {"short range inside two pages", 100, 100 + 2 * page, 1},
  };
  CUdeviceptr buf = alloc(kBytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_CU(cuMemsetD8_v2(buf, 0x5c, kBytes));
    if (c.width == 1)
      ASSERT_CU(cuMemsetD8_v2(buf + c.begin, 0, c.end - c.begin));
    else
      ASSERT_CU(cuMemsetD32_v2(buf + c.begin, 0, (c.end - c.begin) / 4));
    const std::vector<uint8_t> back = read<uint8_t>(buf, kBytes);
    const auto differs = [&](size_t from, size_t to, uint8_t expected) {
      auto it = std::find_if(back.begin() + from, back.begin() + to, [&](uint8_t b) { return b != expected; });
      return it == back.begin() + to ? std::string() : "byte " + std::to_string(it - back.begin());
    };
    EXPECT_EQ(differs(0, c.begin, 0x5c), "");
    EXPECT_EQ(differs(c.begin, c.end, 0), "");
    EXPECT_EQ(differs(c.end, kBytes, 0x5c), "");
  }
  ASSERT_CU(cuMemFree_v2(buf));
}

TEST_F(Sim, MemoryPoolsAttributeSwitchesStreamOrderedAllocation) {
  CUdevice dev;
  ASSERT_CU(cuDeviceGet(&dev, 0));
  int v = -1;
  ASSERT_CU(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, dev));
  EXPECT_EQ(1, v);
  CUdeviceptr p;
  ASSERT_CU(cuMemAlloc_v2(&p, 64));
  sim.simgpu_set_memory_pools_supported(0);
  ASSERT_CU(cuDeviceGetAttribute(&v, CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED, dev));
  EXPECT_EQ(0, v);
  CUdeviceptr q;
  EXPECT_EQ(CUDA_ERROR_NOT_SUPPORTED, cuMemAllocAsync(&q, 64, nullptr));
  EXPECT_EQ(CUDA_ERROR_NOT_SUPPORTED, cuMemFreeAsync(p, nullptr));
  EXPECT_CU(cuMemFree_v2(p));
}

TEST_F(Sim, MemsetAndCopiesCheckTheirRanges) {
  CUdeviceptr p = alloc(100);
  std::vector<uint8_t> host(200);
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemsetD8Async(p, 1, 101, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemsetD8Async(p + 50, 1, 51, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemcpyHtoDAsync_v2(p, host.data(), 101, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemcpyDtoHAsync_v2(host.data(), p + 1, 100, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuMemcpyDtoDAsync_v2(p, 0x1000, 10, nullptr));
  ASSERT_CU(cuMemsetD8Async(p, 0x3c, 100, nullptr));
  ASSERT_CU(cuMemsetD8Async(p + 10, 0x01, 5, nullptr));
  ASSERT_CU(cuMemcpyDtoHAsync_v2(host.data(), p, 100, nullptr));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(i >= 10 && i < 15 ? 0x01 : 0x3c, host[i]) << i;
}

TEST_F(Sim, InjectedFailuresHitTheNthCallAndAreLogged) {
  sim.simgpu_fail_call("cuMemAllocAsync", 2, CUDA_ERROR_OUT_OF_MEMORY);
  CUdeviceptr p[3] = {0, 0, 0};
  EXPECT_CU(cuMemAllocAsync(&p[0], 16, nullptr));
  EXPECT_EQ(CUDA_ERROR_OUT_OF_MEMORY, cuMemAllocAsync(&p[1], 16, nullptr));
  EXPECT_EQ(0u, p[1]);  // an injected failure writes nothing
  EXPECT_CU(cuMemAllocAsync(&p[2], 16, nullptr));
  EXPECT_EQ(3u, sim.simgpu_call_count("cuMemAllocAsync"));
  auto calls = sim.calls_of("cuMemAllocAsync");
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("cuMemAllocAsync(bytes=16, stream=(nil)) = 2 (injected)", calls[1]);
  EXPECT_EQ(0u, calls[0].find("cuMemAllocAsync(bytes=16, stream=(nil)) = 0 -> dptr=0x"));

  // From the first next call on, for good; another entry point is not affected.
  sim.simgpu_fail_call_range("cuStreamSynchronize", 1, 0, CUDA_ERROR_LAUNCH_FAILED);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CUDA_ERROR_LAUNCH_FAILED, cuStreamSynchronize(nullptr));
  EXPECT_CU(cuCtxSynchronize());
  sim.simgpu_clear_failures();
  EXPECT_CU(cuStreamSynchronize(nullptr));

  // Entry points without an implementation can be failed too, and otherwise answer "not supported".
  EXPECT_EQ(CUDA_ERROR_NOT_SUPPORTED, cuArrayDestroy(nullptr));
  sim.simgpu_fail_call("cuGetErrorString", 1, CUDA_ERROR_INVALID_VALUE);
  const char* text = nullptr;
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuGetErrorString(CUDA_ERROR_UNKNOWN, &text));
  EXPECT_EQ(nullptr, text);
  sim.simgpu_call_log_clear();
  EXPECT_EQ(0u, sim.simgpu_call_log_size());
  EXPECT_EQ(0u, sim.simgpu_call_count("cuMemAllocAsync"));
}

TEST_F(Sim, InjectionsAndCountsDoNotDependOnTheLog) {
  sim.simgpu_call_log_clear();
  sim.simgpu_call_log_enable(0);
  CUcontext cur;
  for (int i = 0; i < 3; ++i) ASSERT_CU(cuCtxGetCurrent(&cur));
  EXPECT_EQ(3u, sim.simgpu_call_count("cuCtxGetCurrent"));
  // Overlapping requests: calls 2 and 3 from the range, the single failure at 3 is used up unseen.
  sim.simgpu_fail_call_range("cuCtxSynchronize", 2, 2, CUDA_ERROR_LAUNCH_FAILED);
  sim.simgpu_fail_call("cuCtxSynchronize", 3, CUDA_ERROR_UNKNOWN);
  const CUresult expected[] = {CUDA_SUCCESS, CUDA_ERROR_LAUNCH_FAILED, CUDA_ERROR_LAUNCH_FAILED, CUDA_SUCCESS,
                               CUDA_SUCCESS};
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(expected[i], cuCtxSynchronize()) << "call " << i + 1;
  EXPECT_EQ(0u, sim.simgpu_call_log_size());
  // Positions count from the request, not from the first call of the name.
  sim.simgpu_fail_call("cuCtxGetCurrent", 1, CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, cuCtxGetCurrent(&cur));
  EXPECT_CU(cuCtxGetCurrent(&cur));
  sim.simgpu_call_log_enable(1);
  EXPECT_CU(cuCtxGetCurrent(&cur));
  EXPECT_EQ(1u, sim.calls_of("cuCtxGetCurrent").size());
  EXPECT_EQ(6u, sim.simgpu_call_count("cuCtxGetCurrent"));
}

TEST_F(Sim, ErrorNamesAndTexts) {
  struct Row {
    CUresult code;
    const char* name;
    const char* text;
  };
  const Row rows[] = {
      {CUDA_SUCCESS, "CUDA_SUCCESS", "no error"},
      {CUDA_ERROR_INVALID_VALUE, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
      {CUDA_ERROR_OUT_OF_MEMORY, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
      {CUDA_ERROR_INVALID_CONTEXT, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
      {CUDA_ERROR_NOT_FOUND, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
      {CUDA_ERROR_NOT_READY, "CUDA_ERROR_NOT_READY", "device not ready"},
      {CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION",
       "one or more resources are insufficient or non-applicable for the operation"},
      {CUDA_ERROR_UNKNOWN, "CUDA_ERROR_UNKNOWN", "unknown error"},
  };
  for (const Row& r : rows) {
    const char *name = nullptr, *text = nullptr;
    ASSERT_CU(cuGetErrorName(r.code, &name));
    ASSERT_CU(cuGetErrorString(r.code, &text));
    EXPECT_STREQ(r.name, name);
    EXPECT_STREQ(r.text, text);
  }
  for (int code : {9, 203, 1000, 1001}) {
    const char* name = "unchanged";
    EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuGetErrorName(static_cast<CUresult>(code), &name)) << code;
    EXPECT_EQ(nullptr, name);
  }
}

TEST_F(Sim, ContextsArePerThreadAndPrimaryContextsCounted) {
  EXPECT_EQ(1, sim.simgpu_primary_ctx_refcount(0));
  CUcontext again;
  ASSERT_CU(cuDevicePrimaryCtxRetain(&again, 0));
  EXPECT_EQ(ctx, again);
  EXPECT_EQ(2, sim.simgpu_primary_ctx_refcount(0));
  std::thread other([&] {
    CUcontext cur = ctx;
    EXPECT_CU(cuCtxGetCurrent(&cur));
    EXPECT_EQ(nullptr, cur);  // a new thread has no current context
    CUdeviceptr p;
    EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, cuMemAlloc_v2(&p, 8));
    EXPECT_CU(cuCtxSetCurrent(ctx));
    EXPECT_CU(cuMemAlloc_v2(&p, 8));
  });
  other.join();
  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));
  ASSERT_CU(cuDevicePrimaryCtxRelease_v2(0));
  EXPECT_EQ(0, sim.simgpu_primary_ctx_refcount(0));
  EXPECT_EQ(0u, sim.simgpu_live_allocations(0));  // the last release frees the context's memory
  EXPECT_EQ(CUDA_ERROR_INVALID_CONTEXT, cuDevicePrimaryCtxRelease_v2(0));
  CUdeviceptr p;
  EXPECT_EQ(CUDA_ERROR_CONTEXT_IS_DESTROYED, cuMemAlloc_v2(&p, 8));
  EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, cuDevicePrimaryCtxRetain(&again, 1));

  sim.simgpu_set_device_count(2);
  sim.simgpu_reset();
  CUdevice d;
  EXPECT_EQ(CUDA_ERROR_NOT_INITIALIZED, cuDeviceGet(&d, 0));
  ASSERT_CU(cuInit(0));
  int count = 0;
  ASSERT_CU(cuDeviceGetCount(&count));
  EXPECT_EQ(2, count);
  CUuuid u0, u1;
  ASSERT_CU(cuDeviceGetUuid(&u0, 0));
  ASSERT_CU(cuDeviceGetUuid(&u1, 1));
  EXPECT_NE(0, memcmp(u0.bytes, u1.bytes, 16));
  char name[8];
  ASSERT_CU(cuDeviceGetName(name, sizeof name, 1));
  EXPECT_STREQ("simgpu ", name);  // truncated to the buffer, always terminated
  EXPECT_EQ(CUDA_ERROR_INVALID_DEVICE, cuDeviceGet(&d, 2));
  sim.simgpu_set_device_count(1);
}

// The last release drains the context's work before it drops the context; a retain that comes in
// meanwhile must get a live context, not one whose resources are then pulled from under it.
TEST_F(Sim, RetainDuringTheLastReleaseKeepsTheContextAlive) {
  CUdeviceptr buf = alloc(4);
  CUcontext again = nullptr;
  {
    // The release drains work held behind the gate; the retain comes once the count has dropped to
    // zero, so it falls inside the drain.
    Gate gate(nullptr);
    ASSERT_CU(cuMemsetD8Async(buf, 0, 4, nullptr));
    std::thread releaser([] { EXPECT_CU(cuDevicePrimaryCtxRelease_v2(0)); });
    while (sim.simgpu_primary_ctx_refcount(0) != 0) std::this_thread::yield();
    EXPECT_CU(cuDevicePrimaryCtxRetain(&again, 0));
    EXPECT_FALSE(gate.passed());
    gate.open();
    releaser.join();
  }
  EXPECT_EQ(1, sim.simgpu_primary_ctx_refcount(0));
  ASSERT_CU(cuCtxSetCurrent(again));
  CUdeviceptr p;
  EXPECT_CU(cuMemAlloc_v2(&p, 8));
}

TEST_F(Sim, ModuleLookupsAndLoadingFailures) {
  CUfunction f;
  EXPECT_EQ(CUDA_ERROR_NOT_FOUND, cuModuleGetFunction(&f, module, "no_such_kernel"));
  CUfunction a, b;
  ASSERT_CU(cuModuleGetFunction(&a, module, "finalize_kernel"));
  ASSERT_CU(cuModuleGetFunction(&b, module, "finalize_kernel"));
  EXPECT_EQ(a, b);
  CUmodule m;
  EXPECT_EQ(CUDA_ERROR_FILE_NOT_FOUND, cuModuleLoad(&m, "/nonexistent/module.so"));
  char text[] = "/tmp/simgpu_not_a_module_XXXXXX";
  int fd = mkstemp(text);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(5, write(fd, "hello", 5));
  close(fd);
  EXPECT_EQ(CUDA_ERROR_INVALID_IMAGE, cuModuleLoad(&m, text));
  unlink(text);
  EXPECT_EQ(CUDA_ERROR_JIT_COMPILER_NOT_FOUND, cuModuleLoadData(&m, "\n.version 8.0\n.target sm_90\n"));
  EXPECT_EQ(CUDA_ERROR_INVALID_IMAGE, cuModuleLoadData(&m, "\x7f"));

  // The module's file content as an image loads a second, independent copy.
  std::ifstream in(KAV_SIM_MODULE, std::ios::binary);
  std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_CU(cuModuleLoadData(&m, image.data()));
  EXPECT_EQ(2u, sim.simgpu_live_modules());
  ASSERT_CU(cuModuleGetFunction(&f, m, "test_fill_index"));
  CUdeviceptr out = alloc(16 * 4);
  ASSERT_CU(launch(f, {1}, {16}, 0, nullptr, out, 16u, 3u));
  ASSERT_CU(cuModuleUnload(m));  // the queued launch keeps the code alive
  auto v = read<uint32_t>(out, 16);
  EXPECT_EQ(18u, v[15]);
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuModuleUnload(m));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, launch(f, {1}, {16}, 0, nullptr, out, 16u, 3u));
  EXPECT_EQ(1u, sim.simgpu_live_modules());
}

// Unloading returns at once; launches already queued, spread over the worker pool and meeting
// barriers, still run the module's code, which stays mapped until the last of them is done.
TEST_F(Sim, LaunchesQueuedBeforeAnUnloadStillRun) {
  std::ifstream in(KAV_SIM_MODULE, std::ios::binary);
  const std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const unsigned blocks = 64, threads = 256, n = blocks * threads;
  for (bool from_image : {false, true}) {
    SCOPED_TRACE(from_image ? "loaded from an image" : "loaded from the file");
    CUstream s;
    ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
    CUmodule m;
    ASSERT_CU(from_image ? cuModuleLoadData(&m, image.data()) : cuModuleLoad(&m, KAV_SIM_MODULE));
    CUfunction fill, sum;
    ASSERT_CU(cuModuleGetFunction(&fill, m, "test_fill_index"));
    ASSERT_CU(cuModuleGetFunction(&sum, m, "test_block_sum_reverse"));
    CUdeviceptr data = alloc(n * 4), sums = alloc(blocks * 4);
    {
      Gate gate(s);
      ASSERT_CU(launch(fill, {blocks}, {threads}, 0, s, data, n, 1u));
      ASSERT_CU(launch(sum, {blocks}, {threads}, threads * 4, s, data, sums));
      ASSERT_CU(cuModuleUnload(m));
      if (!from_image) ASSERT_CU(cuModuleUnload(module));  // the fixture's handle of the same file too
    }
    ASSERT_CU(cuStreamDestroy_v2(s));
    ASSERT_CU(cuCtxSynchronize());
    auto v = read<uint32_t>(sums, blocks);
    for (uint32_t b = 0; b < blocks; ++b) {
      const uint64_t first = uint64_t{b} * threads + 1, last = first + threads - 1;
      ASSERT_EQ((first + last) * threads / 2, v[b]) << "block " << b;
    }
  }
  EXPECT_EQ(0u, sim.simgpu_live_modules());
}

TEST_F(Sim, LaunchRejectsInvalidShapes) {
  CUfunction f = kernel("test_fill_index");
  CUdeviceptr out = alloc(4);
  uint32_t n = 0, off = 0;
  void* params[] = {&out, &n, &off};
  struct Case {
    unsigned g[3], b[3], shared;
    void** params;
    CUresult expected;
  };
  const Case cases[] = {
      {{1, 1, 1}, {1024, 1, 1}, 0, params, CUDA_SUCCESS},
      {{1, 1, 1}, {1025, 1, 1}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {32, 32, 2}, 0, params, CUDA_ERROR_INVALID_VALUE},  // 2048 threads
      {{1, 1, 1}, {1, 1, 65}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{0, 1, 1}, {1, 1, 1}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 0, 1}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 65536, 1}, {1, 1, 1}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 65535, 1}, {1, 1, 1}, 0, params, CUDA_SUCCESS},
      {{1, 1, 65535}, {1, 1, 1}, 0, params, CUDA_SUCCESS},
      {{2147483648u, 1, 1}, {1, 1, 1}, 0, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024, params, CUDA_SUCCESS},
      {{1, 1, 1}, {1, 1, 1}, 48 * 1024 + 1, params, CUDA_ERROR_INVALID_VALUE},
      {{1, 1, 1}, {1, 1, 1}, 0, nullptr, CUDA_ERROR_INVALID_VALUE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected,
              cuLaunchKernel(f, c.g[0], c.g[1], c.g[2], c.b[0], c.b[1], c.b[2], c.shared, nullptr, c.params, nullptr))
        << c.g[0] << "x" << c.g[1] << "x" << c.g[2] << " / " << c.b[0] << "x" << c.b[1] << "x" << c.b[2] << " shared "
        << c.shared;
  ASSERT_CU(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 100 * 1024));
  EXPECT_CU(cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 100 * 1024, nullptr, params, nullptr));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuLaunchKernel(nullptr, 1, 1, 1, 1, 1, 1, 0, nullptr, params, nullptr));
  CUstream gone;
  ASSERT_CU(cuStreamCreate(&gone, 0));
  ASSERT_CU(cuStreamDestroy_v2(gone));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuLaunchKernel(f, 1, 1, 1, 1, 1, 1, 0, gone, params, nullptr));
  EXPECT_CU(cuCtxSynchronize());
}

TEST_F(Sim, CapturedWorkReplaysAsAGraph) {
  CUstream s;
  ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
  CUdeviceptr out = alloc(64 * 4);
  ASSERT_CU(cuMemsetD8Async(out, 0, 64 * 4, s));
  ASSERT_CU(cuStreamSynchronize(s));
  ASSERT_CU(cuStreamBeginCapture_v2(s, CU_STREAM_CAPTURE_MODE_GLOBAL));
  CUstreamCaptureStatus status;
  ASSERT_CU(cuStreamIsCapturing(s, &status));
  EXPECT_EQ(CU_STREAM_CAPTURE_STATUS_ACTIVE, status);
  ASSERT_CU(launch(kernel("test_fill_index"), {1}, {64}, 0, s, out, 64u, 40u));
  CUgraph g;
  ASSERT_CU(cuStreamEndCapture(s, &g));
  ASSERT_CU(cuStreamSynchronize(s));
  EXPECT_EQ(0u, read<uint32_t>(out, 64, s)[5]);  // captured, not run
  CUgraphExec e;
  ASSERT_CU(cuGraphInstantiateWithFlags(&e, g, 0));
  ASSERT_CU(cuGraphLaunch(e, s));
  EXPECT_EQ(45u, read<uint32_t>(out, 64, s)[5]);
  EXPECT_CU(cuGraphExecDestroy(e));
  EXPECT_CU(cuGraphDestroy(g));
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuGraphDestroy(g));

  // Work a graph cannot hold ends the capture as invalid, with no graph.
  ASSERT_CU(cuStreamBeginCapture_v2(s, CU_STREAM_CAPTURE_MODE_GLOBAL));
  uint32_t host[4];
  EXPECT_EQ(CUDA_ERROR_STREAM_CAPTURE_UNSUPPORTED, cuStreamSynchronize(s));
  g = reinterpret_cast<CUgraph>(1);
  EXPECT_EQ(CUDA_ERROR_STREAM_CAPTURE_INVALIDATED, cuStreamEndCapture(s, &g));
  EXPECT_EQ(nullptr, g);
  EXPECT_EQ(CUDA_ERROR_ILLEGAL_STATE, cuStreamEndCapture(s, &g));
  EXPECT_CU(cuMemcpyDtoHAsync_v2(host, out, sizeof host, s));
}

TEST_F(Sim, ExternalMemoryMapsAFileDescriptor) {
  int fd = memfd_create("simgpu-test", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, 8192));
  CUDA_EXTERNAL_MEMORY_HANDLE_DESC desc{};
  desc.type = CU_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD;
  desc.handle.fd = fd;
  desc.size = 8192;
  CUexternalMemory ext;
  ASSERT_CU(cuImportExternalMemory(&ext, &desc));
  CUDA_EXTERNAL_MEMORY_BUFFER_DESC buf{};
  buf.offset = 4096;
  buf.size = 4096;
  CUdeviceptr p;
  ASSERT_CU(cuExternalMemoryGetMappedBuffer(&p, ext, &buf));
  ASSERT_CU(cuMemsetD8_v2(p, 0x7e, 16));
  void* view = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(MAP_FAILED, view);
  EXPECT_EQ(0x7e, static_cast<unsigned char*>(view)[4096 + 15]);
  EXPECT_EQ(0, static_cast<unsigned char*>(view)[4096 + 16]);
  munmap(view, 8192);
  buf.offset = 4097;
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuExternalMemoryGetMappedBuffer(&p, ext, &buf));
  buf.offset = 0;
  buf.size = 0;
  EXPECT_EQ(CUDA_ERROR_INVALID_VALUE, cuExternalMemoryGetMappedBuffer(&p, ext, &buf));
  EXPECT_CU(cuMemFree_v2(p));
  EXPECT_CU(cuDestroyExternalMemory(ext));
  EXPECT_EQ(CUDA_ERROR_INVALID_HANDLE, cuDestroyExternalMemory(ext));
}

}  // namespace
