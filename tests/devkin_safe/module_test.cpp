// Modules and kernel handles.
#include <fstream>
#include <iterator>

#include "fixture.hpp"

namespace devkin_test {
namespace {

using ModuleTest = DeviceTest;

TEST_F(ModuleTest, MissingKernelIsADriverErrorAndTakesNoReference) {
  // The count is read before the failed lookup so that the last check can show that no reference
  // leaked. A leaked one would keep the module loaded after all its handles had gone.
  const auto refs = module->ref_count();
  auto missing = module->load_function("no_such_kernel");
  // This has to be an ASSERT, because the next line reads the error, which exists only when the
  // lookup failed.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, static_cast<std::uint32_t>(CUDA_ERROR_NOT_FOUND));
  EXPECT_EQ(module->ref_count(), refs);
}

TEST_F(ModuleTest, LookupNeitherBindsNorTouchesTheDeferredError) {
  // The planted error is what makes both halves of the test work: a lookup that consulted it would
  // fail, and one that consumed it would leave nothing for check_err to return at the end.
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  auto kernel = module->load_function("finalize_kernel");
  EXPECT_TRUE(kernel);
  EXPECT_EQ(calls("cuCtxGetCurrent"), 0u);
  EXPECT_EQ(code_of(ctx->check_err()), CUDA_ERROR_LAUNCH_FAILED);
}

TEST_F(ModuleTest, KernelHandlesKeepTheModuleLoadedUntilTheLastReferenceGoes) {
  auto first = must(module->load_function("finalize_kernel"));
  auto second = must(module->load_function("noop"));
  // The count is 3 because the module handle holds one reference and each of the two kernels holds
  // another.
  EXPECT_EQ(module->ref_count(), 3u);
  // The count goes from 3 to 2 here, to 1 when second is replaced and to 0 when first is replaced.
  // Only that last step may unload the module.
  module.reset();
  second = CudaFunction{};  // releasing one handle of several unloads nothing
  EXPECT_EQ(calls("cuModuleUnload"), 0u);
  EXPECT_EQ(sim().simgpu_live_modules(), 1u);
  first = CudaFunction{};
  EXPECT_EQ(calls("cuModuleUnload"), 1u);
  EXPECT_EQ(sim().simgpu_live_modules(), 0u);
}

TEST_F(ModuleTest, FailedUnloadIsDeferred) {
  sim().simgpu_fail_call("cuModuleUnload", 1, CUDA_ERROR_INVALID_HANDLE);
  // Releasing a handle has no return value, so the failed unload is kept in the context and comes
  // out of the next bind_to_thread.
  module.reset();
  EXPECT_EQ(code_of(ctx->bind_to_thread()), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(ModuleTest, ModuleLoadsFromEveryKindOfContainer) {
  std::ifstream file(DEVKIN_TEST_MODULE, std::ios::binary);
  // The extra parentheses around the first iterator are needed. Without them the line would
  // declare a function instead of a vector.
  std::vector<char> image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened also yields an empty vector, so this stops the test before it
  // loads an image holding nothing but the NUL.
  ASSERT_FALSE(image.empty());
  image.push_back('\0');  // an image ends with a NUL
  auto from_image = must(ctx->load_module(Ptx::from_image(image)));
  EXPECT_TRUE(from_image->load_function("fill_u32"));
  auto from_file = must(ctx->load_module(Ptx::from_file(DEVKIN_TEST_MODULE)));
  EXPECT_TRUE(from_file->load_function("fill_u32"));
  // The kernel looked up in the line above was a temporary that gave its reference back at the end
  // of that statement, which leaves only from_file.
  EXPECT_EQ(from_file->ref_count(), 1u);
  EXPECT_EQ(calls("cuModuleLoad"), 1u);
  EXPECT_EQ(calls("cuModuleLoadData"), 1u);
}

// A pending error is reported before loading (ContextTest.CallsReportAPendingErrorOnceInsteadOfCallingTheDriver).
TEST_F(ModuleTest, LoadModuleReturnsTheDriversFailure) {
  // The failure is injected, so the result does not depend on what the file system says about the
  // path.
  sim().simgpu_fail_call("cuModuleLoad", 1, CUDA_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(code_of(ctx->load_module(Ptx::from_file("missing.so"))), CUDA_ERROR_FILE_NOT_FOUND);
}

// Names, texts and images that cannot be handed to the driver are faults raised in the safe layer's core.
TEST_F(ModuleTest, TextsThatCannotReachTheDriverFault) {
  // The number in each NulError message is the index of the NUL: 4 in "fill\0u32", 2 in "ab\0c"
  // and 1 in "a\0b". These literals are given explicit lengths because a plain C string would end
  // at the NUL and the fault would never be reached.
  const struct {
    const char* what;
    std::function<void()> run;
    const char* message;
  } cases[] = {
      {"kernel name with NUL", [&] { (void)module->load_function(std::string_view("fill\0u32", 8)); }, "NulError(4"},
      {"module text with NUL", [&] { (void)ctx->load_module(Ptx::from_src(std::string("ab\0c", 4))); }, "NulError(2"},
      {"file path with NUL", [&] { (void)ctx->load_module(Ptx::from_file(std::string("a\0b", 3))); }, "NulError(1"},
      {"file path not UTF-8", [&] { (void)ctx->load_module(Ptx::from_file("bad\xff.so")); },
       kav::kValueCheckFailed.data()},
      {"image without a final NUL",
       [&] {
         (void)ctx->load_module(Ptx::from_image({'\x7f', '\0', 'E'}));
       },
       "image of 3 bytes that does not end with a NUL"},
      {"empty image", [&] { (void)ctx->load_module(Ptx::from_image({})); }, "image of 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string diagnostic = fault_diagnostic(c.run);
    EXPECT_NE(diagnostic.find(kSafeCoreFile), std::string::npos) << diagnostic;
    EXPECT_NE(diagnostic.find(c.message), std::string::npos) << diagnostic;
  }
  // A sum of zero shows that every case was stopped before the driver was asked to load a module
  // or look up a kernel.
  EXPECT_EQ(calls("cuModuleGetFunction") + calls("cuModuleLoad") + calls("cuModuleLoadData"), 0u);
}

TEST_F(ModuleTest, KernelAttributesReachTheDriverWithoutBinding) {
  auto kernel = must(module->load_function("fill_u32"));
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  EXPECT_EQ(code_of(kernel.set_attribute(CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 1024)), 0u);
  EXPECT_EQ(code_of(kernel.set_function_cache_config(CU_FUNC_CACHE_PREFER_L1)), 0u);
  EXPECT_EQ(calls("cuFuncSetAttribute"), 1u);
  EXPECT_EQ(calls("cuFuncSetCacheConfig"), 1u);
  EXPECT_EQ(ctx->error_state.load(), static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
  // None of the calls above consumes the planted error, so it is cleared by hand.
  ctx->error_state.store(0);
}

std::size_t no_dynamic_smem(int) { return 0; }

// Occupancy queries: absent flags reach the driver as 0, none binds, and a refusal is a DriverError.
TEST_F(ModuleTest, OccupancyQueriesForwardToTheDriverWithoutBinding) {
  auto kernel = must(module->load_function("fill_u32"));
  const LaunchDims dims{{4, 1, 1}, {128, 1, 1}, 0};
  // Two rows use the same entry point: leaving the flags out must be logged as flags=0, and
  // passing 1u as flags=1.
  const struct {
    const char* entry_point;
    std::function<std::uint32_t()> run;
    const char* logged;  // expected in the log entry, or null
  } cases[] = {
      {"cuOccupancyAvailableDynamicSMemPerBlock",
       [&] { return code_of(kernel.occupancy_available_dynamic_smem_per_block(2, 128)); }, "blocks=2, block=128"},
      {"cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
       [&] { return code_of(kernel.occupancy_max_active_blocks_per_multiprocessor(128, 0)); }, "flags=0"},
      {"cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags",
       [&] { return code_of(kernel.occupancy_max_active_blocks_per_multiprocessor(128, 0, 1u)); }, "flags=1"},
      {"cuOccupancyMaxPotentialBlockSizeWithFlags",
       [&] { return code_of(kernel.occupancy_max_potential_block_size(no_dynamic_smem, 0, 256)); },
       "limit=256, flags=0"},
      {"cuOccupancyMaxActiveClusters", [&] { return code_of(kernel.occupancy_max_active_clusters(dims, *stream)); },
       nullptr},
      {"cuOccupancyMaxPotentialClusterSize",
       [&] { return code_of(kernel.occupancy_max_potential_cluster_size(dims, *stream)); }, nullptr},
  };
  // The error is stored once for the whole loop. Each of the six cases runs twice, and the check
  // after the loop shows that none of those runs took the error or replaced it with its own
  // failure.
  ctx->store_error(DriverError(CUDA_ERROR_LAUNCH_FAILED));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry_point);
    sim().simgpu_call_log_clear();
    EXPECT_EQ(c.run(), 0u);
    auto log = sim().calls_of(c.entry_point);
    ASSERT_EQ(log.size(), 1u);
    if (c.logged != nullptr) EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
    EXPECT_EQ(calls("cuCtxGetCurrent"), 0u);
    // The count given to simgpu_fail_call starts here, so 1 means the next call, even though this
    // entry point has already succeeded once in this round.
    sim().simgpu_fail_call(c.entry_point, 1, CUDA_ERROR_INVALID_VALUE);
    EXPECT_EQ(c.run(), CUDA_ERROR_INVALID_VALUE);
  }
  EXPECT_EQ(ctx->error_state.load(), static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
  ctx->error_state.store(0);
}

}  // namespace
}  // namespace devkin_test
