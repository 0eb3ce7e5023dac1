// cuBLASLt: the workspace under the device-memory budget, the handle's creation and release, the
// attribute writers, the heuristic's answers and a bias+ReLU matmul against a host reference.
#include "devkin/cublaslt/safe.hpp"
#include "fixture.hpp"

namespace {

using namespace vendor_test;
using namespace devkin::cublaslt;
using namespace devkin::cublaslt::safe;

constexpr int kComputeCapabilityMajor = 75;  // CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR

class Cublaslt : public VendorTest {
 protected:
  // The attribute writes logged by the stand-in, as "attr=<n>, size=<bytes>, value=<v>".
  static std::vector<std::string> writes(const std::string& entry) {
    std::vector<std::string> out;
    // A log entry reads name(arguments), so the text starts one past the name and stops before the
    // first ')'. For entry "f" and the log text "f(attr=7)", substr(2, 8 - 1 - 1) gives "attr=7".
    for (const std::string& e : vendor_calls_of(entry))
      out.push_back(e.substr(entry.size() + 1, e.find(')') - entry.size() - 1));
    return out;
  }
};

TEST_F(Cublaslt, WorkspaceSizeFollowsTheComputeCapability) {
  // That is 4 MiB for 7 and 8 and 32 MiB for 9 and 10, which pins the step from both sides.
  const std::pair<int, std::uint64_t> cases[] = {{7, 4194304}, {8, 4194304}, {9, 33554432}, {10, 33554432}};
  for (const auto& [major, size] : cases) {
    // The context already exists by now, so a size fixed when the context was made would fail
    // here.
    sim().simgpu_set_device_attribute(kComputeCapabilityMajor, major);
    Workspace w = must(Workspace::new_(stream));
    EXPECT_EQ(w.size, size) << major;
    EXPECT_EQ(w.buffer.len, size);
    EXPECT_NE(w.buffer.cu_device_ptr, 0u);
  }
}

TEST_F(Cublaslt, WorkspaceAccountingAndEvents) {
  sim().simgpu_set_device_attribute(kComputeCapabilityMajor, 8);
  {
    // Tracking off: no accounting.
    Workspace w = must(Workspace::new_(stream));
    EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
    EXPECT_EQ(__devkin_device_memory_used, 0u);
    EXPECT_TRUE(w.buffer.read_event && w.buffer.write_event);
  }
  ctx->disable_event_tracking();
  {
    Workspace w = must(Workspace::new_(stream));
    EXPECT_FALSE(w.buffer.read_event || w.buffer.write_event);
  }
  ctx->enable_event_tracking();
  // Tracking on with no budget counts; with usage + size equal to the budget it still passes.
  ctx->enable_memory_tracking(0);
  {
    Workspace w = must(Workspace::new_(stream));
    EXPECT_EQ(**ctx->device_memory_usage.read(), 4194304u);
    EXPECT_EQ(__devkin_device_memory_used, 4194304u);
  }
  EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
  // Room for exactly held and one workspace: 100 + 4194304 equals the limit. A check that refused
  // equality would end the process in the block below.
  ctx->memory_limit.store(4194304 + 100);
  auto held = must(stream->alloc<std::uint8_t>(100));
  {
    Workspace w = must(Workspace::new_(stream));
    EXPECT_EQ(**ctx->device_memory_usage.read(), 4194304u + 100);
    EXPECT_EQ(__devkin_device_memory_used, 4194304u + 100);
  }
}

TEST_F(Cublaslt, WorkspaceOverTheBudgetEndsTheProcessBeforeAllocating) {
  // A child of its own, without the parent's stream workers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  sim().simgpu_set_device_attribute(kComputeCapabilityMajor, 8);
  // One byte short: 100 + 4194304 = 4194404 is over the limit of 4194403.
  ctx->enable_memory_tracking(4194304 + 99);
  auto held = must(stream->alloc<std::uint8_t>(100));
  // The threadsafe style runs the test again from its start in the child, so the limit and held
  // exist there too. If new_ returns at all, exit(0) follows, which does not match the expected
  // code 82.
  EXPECT_EXIT(
      {
        // Were the memory allocated before the check, the failing allocation would return instead.
        sim().simgpu_fail_call("cuMemAllocAsync", 1, CUDA_ERROR_OUT_OF_MEMORY);
        sim().simgpu_fail_call("cuMemAlloc_v2", 1, CUDA_ERROR_OUT_OF_MEMORY);
        (void)Workspace::new_(stream);
        std::exit(0);
      },
      testing::ExitedWithCode(82), "");
}

// A failed event gives the memory back and takes it off the counters, rather than leaking it.
TEST_F(Cublaslt, FailedWorkspaceEventReleasesTheMemory) {
  sim().simgpu_set_device_attribute(kComputeCapabilityMajor, 8);
  ctx->enable_memory_tracking(0);
  // A tracked workspace makes two events. When the second creation fails, the first event already
  // exists and has to go as well, which the live event count shows.
  for (const std::uint64_t nth : {1u, 2u}) {
    SCOPED_TRACE(nth);
    const std::uint64_t events = sim().simgpu_live_events();
    sim().simgpu_fail_call("cuEventCreate", nth, CUDA_ERROR_OUT_OF_MEMORY);
    auto w = Workspace::new_(stream);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code, static_cast<std::uint32_t>(CUDA_ERROR_OUT_OF_MEMORY));
    must(stream->synchronize());
    EXPECT_EQ(sim().simgpu_live_allocations(0), 0u);
    EXPECT_EQ(sim().simgpu_live_events(), events);
    EXPECT_EQ(**ctx->device_memory_usage.read(), 0u);
    EXPECT_EQ(__devkin_device_memory_used, 0u);
  }
}

TEST_F(Cublaslt, DeferredErrorStopsTheWorkspaceAndFaultsTheHandle) {
  ctx->store_error(devkin::driver::DriverError(CUDA_ERROR_LAUNCH_FAILED));
  // Either entry point may serve the allocation, so the sum is compared; an unchanged total shows
  // that no memory was asked for.
  const std::uint64_t allocations =
      sim().simgpu_call_count("cuMemAllocAsync") + sim().simgpu_call_count("cuMemAlloc_v2");
  auto w = Workspace::new_(stream);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code, static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
  EXPECT_EQ(sim().simgpu_call_count("cuMemAllocAsync") + sim().simgpu_call_count("cuMemAlloc_v2"), allocations);

  ctx->store_error(devkin::driver::DriverError(CUDA_ERROR_LAUNCH_FAILED));
  const std::uint64_t refs = stream->ref_count();
  std::string diagnostic;
  // A failing cublasLtCreate comes back from new_ as an error, but a failing workspace inside new_
  // is raised as a fault, so this call needs fault_message().
  const std::string message = fault_message([&] { (void)CudaBlasLT::new_(stream); }, &diagnostic);
  EXPECT_EQ(message.rfind(std::string(kav::kResultCheckFailed) + ": DriverError(CUDA_ERROR_LAUNCH_FAILED, ", 0), 0u)
      << message;
  EXPECT_NE(diagnostic.find("devkin/src/cublaslt/safe.cpp:"), std::string::npos) << diagnostic;
  EXPECT_EQ(stream->ref_count(), refs);
  // The handle made before the fault is not left behind.
  EXPECT_EQ(vendor_call_count("cublasLtCreate"), vendor_call_count("cublasLtDestroy"));
}

TEST_F(Cublaslt, HandleReleaseAndItsFault) {
  {
    CudaBlasLT lt = must(CudaBlasLT::new_(stream));
    EXPECT_NE(lt.handle(), nullptr);
    EXPECT_EQ(lt.workspace().size, lt.workspace().buffer.len);
  }
  EXPECT_EQ(vendor_calls(), (std::vector<std::string>{"cublasLtCreate", "cublasLtDestroy"}));

  // One create has already succeeded in this test, so the 1 counts from this arming and means the
  // next call.
  vendor_fail_call("cublasLtCreate", 1, CUBLAS_STATUS_NOT_INITIALIZED);
  const std::uint64_t refs = stream->ref_count();
  auto failed = CudaBlasLT::new_(stream);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display_text(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
  EXPECT_EQ(stream->ref_count(), refs);

  std::string diagnostic;
  const std::string message = fault_message(
      [&] {
        CudaBlasLT lt = must(CudaBlasLT::new_(stream));
        // Armed after creation, so only the release at the end of this lambda fails. The fault
        // leaves through the destructor of lt, which therefore has to be allowed to throw; a
        // noexcept one would end the process.
        vendor_fail_call("cublasLtDestroy", 1, CUBLAS_STATUS_INTERNAL_ERROR);
      },
      &diagnostic);
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
  EXPECT_NE(diagnostic.find("devkin/src/cublaslt/safe.cpp:"), std::string::npos);
  // The workspace and the stream reference still go while the fault unwinds.
  EXPECT_EQ(stream->ref_count(), refs);
}

TEST_F(Cublaslt, RecordsFaultWithTheirMessagesWhenDestroyFails) {
  const std::pair<const char*, const char*> cases[] = {
      {"cublasLtMatrixLayoutDestroy", "Unable to destroy matrix layout: CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
      {"cublasLtMatmulDescDestroy", "Unable to destroy matmul desc: CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
      {"cublasLtMatmulPreferenceDestroy", "Unable to destroy matmul pref: CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
  };
  // One failure is armed per case, as a second destructor throwing during the unwinding would end
  // the process. The records go in reverse order, pref, desc, layout, so a fault from pref still
  // has the other two released while it unwinds.
  for (const auto& [entry, text] : cases) {
    vendor_fail_call(entry, 1, CUBLAS_STATUS_INVALID_VALUE);
    const std::string message = fault_message([] {
      MatrixLayout layout = must(MatrixLayout::new_(CUDA_R_32F, 2, 2, 2));
      MatmulDesc desc = must(MatmulDesc::new_(CUBLAS_COMPUTE_32F, CUDA_R_32F));
      MatmulPref pref = must(MatmulPref::new_());
    });
    EXPECT_EQ(message, text);
  }
}

TEST_F(Cublaslt, AttributeWritersInOrder) {
  // One descriptor serves all cases, so attribute 7 has to be written even when nothing is asked
  // for; otherwise the value of the case before would stay in force.
  MatmulDesc desc = must(MatmulDesc::new_(CUBLAS_COMPUTE_32F, CUDA_R_32F));
  // Only logged as a number, 0x1000 = 4096, with no device memory behind it. Its address is passed
  // because a null pointer stands for no bias.
  const CUdeviceptr bias = 0x1000;
  // Attribute 7 combines the parts and is written last: ReLU gives 2, GELU 32 and a bias adds 4,
  // so ReLU with bias is 6 and GELU with bias 36; with neither it is 1. A stride is written only
  // together with a bias.
  struct Case {
    const char* what;
    std::optional<EpilogueActivation> activation;
    const CUdeviceptr* bias;
    std::optional<std::int64_t> stride;
    std::vector<std::string> writes;
  } const cases[] = {
      {"nothing", std::nullopt, nullptr, std::nullopt, {"attr=7, size=4, value=1"}},
      {"relu", EpilogueActivation::ReLU, nullptr, std::nullopt, {"attr=7, size=4, value=2"}},
      {"bias", std::nullopt, &bias, std::nullopt, {"attr=8, size=8, value=4096", "attr=7, size=4, value=4"}},
      {"relu, bias and stride",
       EpilogueActivation::ReLU,
       &bias,
       24,
       {"attr=8, size=8, value=4096", "attr=10, size=8, value=24", "attr=7, size=4, value=6"}},
      {"gelu and bias",
       EpilogueActivation::GELU,
       &bias,
       std::nullopt,
       {"attr=8, size=8, value=4096", "attr=7, size=4, value=36"}},
      {"gelu", EpilogueActivation::GELU, nullptr, std::nullopt, {"attr=7, size=4, value=32"}},
      {"stride without bias", std::nullopt, nullptr, 24, {"attr=7, size=4, value=1"}},
  };
  for (const Case& c : cases) {
    vendor_clear_log();
    must(desc.set_epilogue(c.activation, c.bias, c.stride));
    EXPECT_EQ(writes("cublasLtMatmulDescSetAttribute"), c.writes) << c.what;
  }
  vendor_clear_log();
  must(desc.set_transpose(true, MatmulOperand::B));
  must(desc.set_transpose(false, MatmulOperand::C));
  EXPECT_EQ(writes("cublasLtMatmulDescSetAttribute"),
            (std::vector<std::string>{"attr=4, size=4, value=1", "attr=5, size=4, value=0"}));

  MatrixLayout layout = must(MatrixLayout::new_(CUDA_R_32F, 4, 4, 4));
  must(layout.set_batch(3, 16));
  EXPECT_EQ(writes("cublasLtMatrixLayoutSetAttribute"),
            (std::vector<std::string>{"attr=5, size=4, value=3", "attr=6, size=8, value=16"}));
  vendor_clear_log();
  vendor_fail_call("cublasLtMatrixLayoutSetAttribute", 1, CUBLAS_STATUS_INVALID_VALUE);
  auto failed = layout.set_batch(3, 16);
  ASSERT_FALSE(failed);
  EXPECT_EQ(vendor_call_count("cublasLtMatrixLayoutSetAttribute"), 1u);  // the stride is not written

  MatmulPref pref = must(MatmulPref::new_());
  vendor_clear_log();
  must(pref.set_workspace_size(4194304));
  EXPECT_EQ(writes("cublasLtMatmulPreferenceSetAttribute"), std::vector<std::string>{"attr=1, size=8, value=4194304"});
}

TEST_F(Cublaslt, HeuristicAnswers) {
  CudaBlasLT lt = must(CudaBlasLT::new_(stream));
  MatmulDesc desc = must(MatmulDesc::new_(CUBLAS_COMPUTE_32F, CUDA_R_32F));
  MatrixLayout l = must(MatrixLayout::new_(CUDA_R_32F, 2, 2, 2));
  MatmulPref pref = must(MatmulPref::new_());
  auto ask = [&] {
    return result::get_matmul_algo_heuristic(lt.handle(), desc.handle, l.handle, l.handle, l.handle, l.handle,
                                             pref.handle);
  };
  EXPECT_TRUE(ask());
  EXPECT_NE(vendor_calls_of("cublasLtMatmulAlgoGetHeuristic").at(0).find("(requested=1)"), std::string::npos);
  vendor_set_knob("lt.heuristic_count", 0);
  auto none = ask();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().debug_text(), "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");
  // Puts the count back to 1, so that the error state of a candidate is tested and not its
  // absence.
  vendor_set_knob("lt.heuristic_count", 1);
  vendor_set_knob("lt.heuristic_state", CUBLAS_STATUS_EXECUTION_FAILED);
  auto bad = ask();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), CublasError(CUBLAS_STATUS_EXECUTION_FAILED));
  // The state knob still holds CUBLAS_STATUS_EXECUTION_FAILED; getting CUBLAS_STATUS_ARCH_MISMATCH
  // instead shows that the status of the call itself comes first.
  vendor_fail_call("cublasLtMatmulAlgoGetHeuristic", 1, CUBLAS_STATUS_ARCH_MISMATCH);
  EXPECT_EQ(ask().error(), CublasError(CUBLAS_STATUS_ARCH_MISMATCH));
}

TEST_F(Cublaslt, MatmulWithBiasAndReluAgreesWithTheHost) {
  __devkin_fuel_used = 11;
  __devkin_runtime_signature = 22;
  CudaBlasLT lt = must(CudaBlasLT::new_(stream));
  const int m = 3, n = 2, k = 2;
  const std::vector<float> a = {1, -2, 3, -4, 5, -6};  // 3x2, column-major
  const std::vector<float> b = {1, 2, -1, 0.5f};       // 2x2
  const std::vector<float> bias = {0.5f, -10.0f, 1.0f};
  auto da = upload(a), db = upload(b), dbias = upload(bias);
  // Filled with -99, which ReLU can never produce, so an element left unwritten fails the
  // comparison.
  auto dd = upload(std::vector<float>(m * n, -99.0f));
  MatmulDesc desc = must(MatmulDesc::new_(CUBLAS_COMPUTE_32F, CUDA_R_32F));
  must(desc.set_epilogue(EpilogueActivation::ReLU, &dbias.cu_device_ptr, std::nullopt));
  MatrixLayout la = must(MatrixLayout::new_(CUDA_R_32F, m, k, m)), lb = must(MatrixLayout::new_(CUDA_R_32F, k, n, k)),
               lc = must(MatrixLayout::new_(CUDA_R_32F, m, n, m));
  MatmulPref pref = must(MatmulPref::new_());
  // The heuristic has to know the real buffer size, since the algorithm it picks is run with that
  // same workspace below.
  must(pref.set_workspace_size(lt.workspace().size));
  auto heuristic = must(result::get_matmul_algo_heuristic(lt.handle(), desc.handle, la.handle, lb.handle, lc.handle,
                                                          lc.handle, pref.handle));
  const float alpha = 1.0f, beta = 0.0f;
  // The same buffer and layout serve as C and as the output, and beta 0 keeps the -99 filling out
  // of the result. The work goes to the fixture's stream, which download() waits for before it
  // reads.
  must(result::matmul(lt.handle(), desc.handle, &alpha, &beta, device(da), la.handle, device(db), lb.handle, device(dd),
                      lc.handle, device(dd), lc.handle, &heuristic.algo, device(lt.workspace().buffer),
                      lt.workspace().size, stream->cu_stream));
  std::vector<float> expected(m * n);
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      // The bias has one value per row and is added before the clamp. For i = 0, j = 0 the sum is
      // 0.5 + 1 * 1 + (-4) * 2 = -6.5, which becomes 0.
      float v = bias[i];
      for (int p = 0; p < k; ++p) v += a[i + p * m] * b[p + j * k];
      expected[i + j * m] = v < 0 ? 0 : v;
    }
  // Exact equality works because the inputs, products and sums are small multiples of 0.5, which
  // float holds exactly.
  EXPECT_EQ(download(dd), expected);
  // cuBLASLt is not metered.
  EXPECT_EQ(__devkin_fuel_used, 11u);
  EXPECT_EQ(__devkin_runtime_signature, 22u);
}

}  // namespace
