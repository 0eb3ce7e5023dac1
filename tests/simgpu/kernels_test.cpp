// The kernel module on the CPU: index mapping, barriers and shared memory, atomics, big grids, the
// finalize kernel, and the faults that module bugs must raise.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <numeric>
#include <string>
#include <utility>

#include "kav/kernels/finalize.h"
#include "sim_fixture.hpp"

namespace {

// Runs `body` with the environment variable set to `value` (unset for nullptr), then puts back what
// the whole suite may run under.
template <class Body>
void with_env(const char* name, const char* value, Body body) {
  const char* outer = getenv(name);
  const bool had = outer != nullptr;
  const std::string saved = had ? outer : "";
  auto set = [&](bool present, const char* v) {
    if (present) {
      setenv(name, v, 1);
    } else {
      unsetenv(name);
    }
  };
  set(value != nullptr, value);
  body();
  set(had, saved.c_str());
}

TEST_F(Sim, EveryThreadSeesItsCoordinates) {
  struct Shape {
    dim3_t grid, block;
  };
  for (Shape sh :
       {Shape{{1}, {1}}, Shape{{3, 4, 5}, {4, 3, 2}}, Shape{{7, 1, 2}, {32, 1, 1}}, Shape{{2}, {1, 1, 64}}}) {
    size_t blocks = size_t{sh.grid.x} * sh.grid.y * sh.grid.z, threads = size_t{sh.block.x} * sh.block.y * sh.block.z;
    CUdeviceptr out = alloc(blocks * threads * 6 * 4);
    ASSERT_CU(launch(kernel("test_coordinates"), sh.grid, sh.block, 0, nullptr, out));
    auto v = read<uint32_t>(out, blocks * threads * 6);
    size_t k = 0;
    for (unsigned bz = 0; bz < sh.grid.z; ++bz)
      for (unsigned by = 0; by < sh.grid.y; ++by)
        for (unsigned bx = 0; bx < sh.grid.x; ++bx)
          for (unsigned tz = 0; tz < sh.block.z; ++tz)
            for (unsigned ty = 0; ty < sh.block.y; ++ty)
              for (unsigned tx = 0; tx < sh.block.x; ++tx, k += 6) {
                const uint32_t expected[6] = {bx, by, bz, tx, ty, tz};
                for (int j = 0; j < 6; ++j) ASSERT_EQ(expected[j], v[k + j]) << "entry " << k / 6 << " field " << j;
              }
    EXPECT_CU(cuMemFree_v2(out));
  }
}

TEST_F(Sim, GridLargerThanTheWorkerPoolRunsEveryBlock) {
  sim.simgpu_set_worker_threads(3);
  const uint32_t n = 5000 * 7 - 3;  // 5000 blocks of 7 threads, the last one partly idle
  CUdeviceptr out = alloc(n * 4);
  ASSERT_CU(launch(kernel("test_fill_index"), {5000}, {7}, 0, nullptr, out, n, 11u));
  auto v = read<uint32_t>(out, n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(i + 11, v[i]) << i;
  EXPECT_EQ(3u, sim.simgpu_worker_threads());
}

// No more blocks run at once than the pool has threads, whether "KAV_SIM_WORKERS" sizes it (looked up
// at the first launch after a reset, here the fixture's) or a test does, and also when kernels of
// several streams run at the same time.
TEST_F(Sim, NoMoreBlocksRunAtOnceThanThePoolHasWorkers) {
  const struct {
    const char* environment;
    unsigned requested;  // 0: the default
    unsigned workers;
    unsigned streams, blocks, rounds;  // each stream launches `blocks` blocks that wait `rounds` reads
  } cases[] = {
      {"1", 0, 1, 1, 400, 20000}, {"1", 3, 3, 1, 400, 20000}, {"2", 0, 2, 1, 400, 20000},
      {"1", 0, 1, 3, 1, 2000000}, {"2", 0, 2, 3, 1, 2000000}, {"2", 0, 2, 3, 40, 200000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("KAV_SIM_WORKERS=") + c.environment + ", requested " + std::to_string(c.requested) + ", " +
                 std::to_string(c.streams) + " streams of " + std::to_string(c.blocks) + " blocks");
    SetUp();  // a reset, so that the default is looked up again
    ASSERT_FALSE(HasFatalFailure());
    with_env("KAV_SIM_WORKERS", c.environment, [&] {
      sim.simgpu_set_worker_threads(c.requested);
      CUdeviceptr counts = alloc(3 * 4);
      ASSERT_CU(cuMemsetD8_v2(counts, 0, 3 * 4));
      std::vector<CUstream> streams(c.streams);
      for (CUstream& s : streams) ASSERT_CU(cuStreamCreate(&s, CU_STREAM_NON_BLOCKING));
      for (CUstream s : streams)
        ASSERT_CU(launch(kernel("test_blocks_at_once"), {c.blocks}, {1}, 0, s, counts, c.rounds));
      ASSERT_CU(cuCtxSynchronize());
      const auto v = read<uint32_t>(counts, 3);
      EXPECT_EQ(c.workers, sim.simgpu_worker_threads());
      EXPECT_GE(v[1], 1u);
      EXPECT_LE(v[1], c.workers);
      for (CUstream s : streams) EXPECT_CU(cuStreamDestroy_v2(s));
    });
  }
}

TEST_F(Sim, BarriersAndSharedMemoryInBlocksOf1024Threads) {
  const uint32_t threads = 1024, blocks = 6;
  std::vector<uint32_t> in(threads * blocks);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint32_t>((i * 2654435761u) >> 20);
  CUdeviceptr data = upload(in);
  CUdeviceptr sums = alloc(blocks * 4);
  ASSERT_CU(launch(kernel("test_block_sum_reverse"), {blocks}, {threads}, threads * 4, nullptr, data, sums));
  auto out = read<uint32_t>(data, in.size());
  auto s = read<uint32_t>(sums, blocks);
  for (uint32_t b = 0; b < blocks; ++b) {
    auto first = in.begin() + b * threads;
    EXPECT_EQ(std::accumulate(first, first + threads, 0u), s[b]) << "block " << b;
    for (uint32_t t = 0; t < threads; ++t) ASSERT_EQ(in[b * threads + threads - 1 - t], out[b * threads + t]);
  }
}

// Between barriers the fibers run by thread index, reversed, or in a seeded permutation that is new
// each phase and each block.
TEST_F(Sim, FiberOrderBetweenBarriersFollowsTheSetting) {
  const uint32_t threads = 64, blocks = 2;
  auto passes = [&](const char* order) {
    CUdeviceptr out = alloc(blocks * 2 * threads * 4);
    with_env("SIMGPU_FIBER_ORDER", order, [&] {
      EXPECT_EQ(CUDA_SUCCESS, launch(kernel("test_fiber_order"), {blocks}, {threads}, 0, nullptr, out));
      // The setting is read when the blocks run.
      EXPECT_EQ(CUDA_SUCCESS, cuCtxSynchronize());
    });
    return read<uint32_t>(out, blocks * 2 * threads);
  };
  std::vector<uint32_t> forward(threads), reverse(threads);
  std::iota(forward.begin(), forward.end(), 0u);
  std::iota(reverse.rbegin(), reverse.rend(), 0u);
  auto phase = [&](const std::vector<uint32_t>& v, uint32_t block, uint32_t p) {
    auto first = v.begin() + (block * 2 + p) * threads;
    return std::vector<uint32_t>(first, first + threads);
  };
  for (const char* order : {static_cast<const char*>(nullptr), "forward", "reverse"}) {
    const auto v = passes(order);
    for (uint32_t b = 0; b < blocks; ++b)
      for (uint32_t p = 0; p < 2; ++p)
        EXPECT_EQ(order && order[0] == 'r' ? reverse : forward, phase(v, b, p)) << (order ? order : "unset");
  }
  const auto a = passes("shuffle:5"), again = passes("shuffle:5"), other = passes("shuffle:6");
  EXPECT_EQ(a, again);
  EXPECT_NE(a, other);
  for (uint32_t b = 0; b < blocks; ++b)
    for (uint32_t p = 0; p < 2; ++p) {
      auto sorted = phase(a, b, p);
      EXPECT_NE(forward, sorted);
      std::sort(sorted.begin(), sorted.end());
      EXPECT_EQ(forward, sorted) << "each phase passes every thread once";
    }
  EXPECT_NE(phase(a, 0, 0), phase(a, 0, 1));
  EXPECT_NE(phase(a, 0, 0), phase(a, 1, 0));
}

TEST_F(Sim, BarrierPredicatesCombineAllThreads) {
  struct Case {
    uint32_t threads, modulus, count, all, any;
  };
  for (Case c : {Case{1024, 3, 342, 0, 1}, Case{64, 1, 64, 1, 1}, Case{100, 101, 1, 0, 1}}) {
    CUdeviceptr out = alloc(2 * 3 * 4);
    ASSERT_CU(launch(kernel("test_barrier_predicates"), {2}, {c.threads}, 0, nullptr, out, c.modulus));
    auto v = read<uint32_t>(out, 6);
    for (int b = 0; b < 2; ++b) {
      EXPECT_EQ(c.count, v[b * 3 + 0]) << c.threads << "/" << c.modulus;
      EXPECT_EQ(c.all, v[b * 3 + 1]) << c.threads << "/" << c.modulus;
      EXPECT_EQ(c.any, v[b * 3 + 2]) << c.threads << "/" << c.modulus;
    }
  }
}

TEST_F(Sim, AtomicsUnderContention) {
  const uint32_t blocks = 64, threads = 256, rounds = 50, total = blocks * threads;
  CUdeviceptr counts = alloc(4 * 4), sum = alloc(8), minmax = upload(std::vector<int>{1 << 30, -1});
  ASSERT_CU(cuMemsetD8Async(counts, 0, 16, nullptr));
  ASSERT_CU(cuMemsetD8Async(sum, 0, 8, nullptr));
  ASSERT_CU(launch(kernel("test_atomics"), {blocks}, {threads}, 0, nullptr, counts, sum, minmax, rounds));
  auto c = read<uint32_t>(counts, 4);
  auto s = read<unsigned long long>(sum, 1);
  auto m = read<int>(minmax, 2);
  EXPECT_EQ(total * rounds, c[0]);
  EXPECT_EQ(total % 10, c[1]);  // atomicInc wraps after 9
  EXPECT_GE(c[2], 1u);          // the winner's index + 1
  EXPECT_LE(c[2], total);
  EXPECT_EQ(1u, c[3]);  // exactly one compare-and-swap wins
  EXPECT_EQ(static_cast<unsigned long long>(rounds) * total * (total - 1) / 2, s[0]);
  EXPECT_EQ(0, m[0]);
  EXPECT_EQ(static_cast<int>(total - 1), m[1]);
}

TEST_F(Sim, FinalizeKernelReportsExhaustionAboveTheBudget) {
  CUfunction f = kernel("finalize_kernel");
  for (unsigned long long fuel : {0ull, 12345ull, KAV_DEVICE_FUEL_BUDGET, KAV_DEVICE_FUEL_BUDGET + 1, ~0ull}) {
    CUdeviceptr used = upload(std::vector<unsigned long long>{fuel});
    CUdeviceptr aux = upload(std::vector<unsigned long long>{0});
    CUdeviceptr exhausted = upload(std::vector<unsigned long long>{0});
    ASSERT_CU(launch(f, {1}, {1}, 0, nullptr, used, aux, exhausted));
    EXPECT_EQ(fuel > KAV_DEVICE_FUEL_BUDGET ? 1ull : 0ull, read<unsigned long long>(exhausted, 1)[0]) << fuel;
    EXPECT_EQ(fuel, read<unsigned long long>(aux, 1)[0]);
  }
}

TEST_F(Sim, VectorAddMatchesTheHostLoop) {
  const uint32_t n = 100003;
  std::vector<float> a(n), b(n);
  for (uint32_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>(i) * 0.5f;
    b[i] = 3.0f - static_cast<float>(i % 17);
  }
  CUdeviceptr da = upload(a), db = upload(b), dc = alloc(n * 4);
  ASSERT_CU(launch(kernel("test_vector_add"), {(n + 255) / 256}, {256}, 0, nullptr, da, db, dc, n));
  auto c = read<float>(dc, n);
  for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(a[i] + b[i], c[i]) << i;
}

using SimDeath = Sim;

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_TEST_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define SIM_TEST_TSAN 1
#endif
#endif
#ifdef SIM_TEST_ASAN
// The sanitizer reports the read past the buffer, and the fault on the guard page below the stack.
#define EXPECT_OUT_OF_BOUNDS_DEATH(statement) EXPECT_DEATH(statement, "heap-buffer-overflow")
#define EXPECT_STACK_OVERFLOW_DEATH(statement) EXPECT_DEATH(statement, "AddressSanitizer")
constexpr uint32_t kOverflowDepth = 4096;  // 1 KiB frames, far beyond the stack
#elif defined(SIM_TEST_TSAN)
// The thread sanitizer turns the fault on the guard page into its own report; the stack as below.
#define EXPECT_OUT_OF_BOUNDS_DEATH(statement) EXPECT_DEATH(statement, "ThreadSanitizer: SEGV")
#define EXPECT_STACK_OVERFLOW_DEATH(statement) EXPECT_DEATH(statement, "overflowed its 32 KiB stack per thread")
constexpr uint32_t kOverflowDepth = 48;
#else
// The guard page after the buffer; the pattern at the low end of the stack.
#define EXPECT_OUT_OF_BOUNDS_DEATH(statement) EXPECT_EXIT(statement, ::testing::KilledBySignal(SIGSEGV), "")
#define EXPECT_STACK_OVERFLOW_DEATH(statement) EXPECT_DEATH(statement, "overflowed its 32 KiB stack per thread")
constexpr uint32_t kOverflowDepth = 48;  // past its own stack, within its neighbour's
#endif

TEST_F(SimDeath, KernelReadingPastItsBufferIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_OUT_OF_BOUNDS_DEATH({
    CUdeviceptr in = alloc(64 * 4);
    CUdeviceptr out = alloc(4);
    (void)launch(kernel("test_read_at"), {1}, {1}, 0, nullptr, in, 64u, out);
    (void)cuCtxSynchronize();
  });
  // The same read inside the buffer is fine.
  CUdeviceptr in = upload(std::vector<uint32_t>(64, 9)), out = alloc(4);
  ASSERT_CU(launch(kernel("test_read_at"), {1}, {1}, 0, nullptr, in, 63u, out));
  EXPECT_EQ(9u, read<uint32_t>(out, 1)[0]);
}

TEST_F(SimDeath, ThreadOverflowingItsStackEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_STACK_OVERFLOW_DEATH({
    CUdeviceptr out = alloc(4);
    (void)launch(kernel("test_deep_stack"), {1}, {2}, 0, nullptr, kOverflowDepth, out);
    (void)cuCtxSynchronize();
  });
  // A few levels fit and give the recursion's sum: level d adds the low byte of d + 1023.
  const uint32_t depth = 6;
  uint32_t expected = 0;
  for (uint32_t d = 1; d <= depth; ++d) expected += (d + 1023) & 0xff;
  CUdeviceptr out = alloc(4);
  ASSERT_CU(launch(kernel("test_deep_stack"), {1}, {2}, 0, nullptr, depth, out));
  EXPECT_EQ(expected, read<uint32_t>(out, 1)[0]);
}

TEST_F(SimDeath, ThreadsWaitingAtDifferentBarriersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)launch(kernel("test_divergent_barrier"), {1}, {4}, 0, nullptr);
        (void)cuCtxSynchronize();
      },
      "test_divergent_barrier.*different barriers \\(.*test_kernels.cu:[0-9]+ and .*test_kernels.cu:[0-9]+\\)");
}

// A simulator setting that is none of its values ends the process with a message naming it.
TEST_F(SimDeath, AnUnknownSimulatorSettingEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, value] : {std::pair{"SIMGPU_FIBER_ORDER", "sideways"},
                                    {"SIMGPU_PHASE_PROFILE", "fast"},
                                    {"KAV_SIM_WORKERS", "0"},
                                    {"KAV_SIM_WORKERS", "2 "}}) {
    SCOPED_TRACE(name);
    EXPECT_DEATH(
        {
          setenv(name, value, 1);
          CUdeviceptr out = alloc(2 * 64 * 4);
          (void)launch(kernel("test_fiber_order"), {1}, {64}, 0, nullptr, out);
          (void)cuCtxSynchronize();
        },
        std::string(name) + " is \"" + value + "\"");
  }
}

// With "SIMGPU_PHASE_PROFILE" each block at or above the threshold reports its phases (barriers + 1)
// and times; unset or above what a block takes, nothing. (A setting that is not a number of
// milliseconds ends the process: see above.)
TEST_F(Sim, PhaseProfileReportsEachBlocksPhases) {
  auto report = [&](const char* setting) {
    CUdeviceptr out = alloc(2 * 2 * 64 * 4);
    std::string text;
    with_env("SIMGPU_PHASE_PROFILE", setting, [&] {
      testing::internal::CaptureStderr();
      EXPECT_EQ(CUDA_SUCCESS, launch(kernel("test_fiber_order"), {2}, {64}, 0, nullptr, out));
      EXPECT_EQ(CUDA_SUCCESS, cuCtxSynchronize());
      text = testing::internal::GetCapturedStderr();
    });
    return text;
  };
  const std::string all = report("0");
  for (const char* block : {"block 0: 4 phases", "block 1: 4 phases"})
    EXPECT_NE(std::string::npos, all.find(std::string("kernel \"test_fiber_order\" ") + block)) << all;
  EXPECT_EQ("", report(nullptr));
  EXPECT_EQ("", report("60000")) << "no block of this kernel runs for a minute";
}

TEST_F(SimDeath, BarrierInAKernelRegisteredWithoutBarriersEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        (void)launch(kernel("test_misregistered_barrier"), {1}, {2}, 0, nullptr);
        (void)cuCtxSynchronize();
      },
      "test_misregistered_barrier.*KAV_KERNEL_WITH_BARRIERS");
}

}  // namespace
