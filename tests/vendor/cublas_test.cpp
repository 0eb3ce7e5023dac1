// cuBLAS: the metered entries' charges and signature, the result layer's products against a host
// reference, and CudaBlas's creation, stream binding and release with every failure path.
#include <cmath>
#include <functional>

#include "devkin/cublas/safe.hpp"
#include "devkin/cublas/sys.hpp"
#include "fixture.hpp"

namespace {

using namespace vendor_test;
using namespace devkin::cublas;
using safe::CudaBlas;
namespace loaded = devkin::cublas::sys::loaded;

// Looks the expected value up by entry name, so the tests hold no signature numbers of their own
// and a misspelt name cannot pass for another entry.
constexpr std::uint64_t constant(const char* name) { return devkin::cublas::sys::entry_constant_of(name); }

// C = alpha·op(A)·op(B) + beta·C on the host, column-major.
template <class T>
std::vector<T> host_gemm(bool ta, bool tb, int m, int n, int k, T alpha, const std::vector<T>& a, int lda,
                         const std::vector<T>& b, int ldb, T beta, std::vector<T> c, int ldc) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      T sum = 0;
      // Transposing only swaps the index roles: element (i, p) of op(A) is a[i + p·lda] as stored,
      // or a[p + i·lda] with `ta`. For lda = 4, i = 1, p = 2 the transposed read is a[6].
      for (int p = 0; p < k; ++p)
        sum += (ta ? a[p + i * lda] : a[i + p * lda]) * (tb ? b[j + p * ldb] : b[p + j * ldb]);
      // `c` is a by-value copy, so the caller's starting matrix stays intact. The old element is
      // multiplied even when beta is 0, so C has to hold finite numbers here.
      c[i + j * ldc] = alpha * sum + beta * c[i + j * ldc];
    }
  return c;
}

// Evenly spaced test data: ramp<float>(3, 1.0f, 0.5f) gives 1, 1.5, 2. Each element is computed
// from its index, not from its neighbour, so rounding would not build up along the vector.
template <class T>
std::vector<T> ramp(std::size_t n, T start, T step) {
  std::vector<T> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<T>(i);
  return v;
}

// Several tests read fuel, signature or the vendor call log without setting them first, so they
// rely on the fixture starting every test with the counters at zero and the log empty.
class Cublas : public VendorTest {};

TEST_F(Cublas, SgemmChargesFiveMnkAndOtherEntriesFive) {
  // `after` is start + 5·m·n·k: from 0, 5·2·3·4 = 120. A zero size charges nothing, not a minimum
  // of 5, so 7 stays 7. In the last row m·n is 2^32, which 32 bits would cut to 0, and the full
  // charge is 5·2^33.
  struct Case {
    int m, n, k;
    std::uint64_t start, after;
  } const cases[] = {
      {2, 3, 4, 0, 120},
      {0, 3, 4, 7, 7},
      {2, 0, 4, 7, 7},
      {2, 3, 0, 7, 7},
      {-1, 1, 1, 100, 95},                   // a negative product lowers the counter
      {65536, 65536, 2, 0, 42949672960ull},  // m·n is formed in 64 bits, not 32
  };
  for (const Case& c : cases) {
    __devkin_fuel_used = c.start;
    // No handle: the stand-in refuses the call, which is charged all the same.
    const cublasStatus_t status = loaded::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, c.m, c.n, c.k, nullptr,
                                                         nullptr, 1, nullptr, 1, nullptr, nullptr, 1);
    EXPECT_EQ(status, CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(__devkin_fuel_used, c.after) << c.m << "x" << c.n << "x" << c.k;
  }

  // Every other entry charges 5 whatever its sizes, the other matrix products and the 64-bit form of
  // cublasSgemm_v2 among them, and signs with its own constant.
  constexpr auto N = CUBLAS_OP_N;
  // The entries take different parameter lists, so each call is wrapped in a function without
  // parameters. The sizes are again 2, 3 and 4: an entry wrongly charged by the product formula
  // would add 120 and stand out from the flat 5.
  const struct {
    const char* entry;
    std::function<cublasStatus_t()> call;
  } others[] = {
      {"cublasSgemm_v2_64",
       [&] {
         return loaded::cublasSgemm_v2_64(nullptr, N, N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2);
       }},
      {"cublasDgemm_v2",
       [&] {
         return loaded::cublasDgemm_v2(nullptr, N, N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2);
       }},
      {"cublasDgemm_v2_64",
       [&] {
         return loaded::cublasDgemm_v2_64(nullptr, N, N, 2, 3, 4, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2);
       }},
      {"cublasSgemmStridedBatched_64",
       [&] {
         return loaded::cublasSgemmStridedBatched_64(nullptr, N, N, 2, 3, 4, nullptr, nullptr, 2, 8, nullptr, 4, 12,
                                                     nullptr, nullptr, 2, 6, 3);
       }},
  };
  for (const auto& other : others) {
    // Both counters are set again for each entry. Starting fuel at 7 shows that the charge is
    // added, not assigned (7 + 5 = 12), and a signature of 0 makes the XOR leave exactly the
    // entry's constant.
    __devkin_fuel_used = 7;
    __devkin_runtime_signature = 0;
    (void)other.call();
    EXPECT_EQ(__devkin_fuel_used, 12u) << other.entry;
    EXPECT_EQ(__devkin_runtime_signature, constant(other.entry)) << other.entry;
  }

  __devkin_fuel_used = ~std::uint64_t{0} - 2;  // 2^64 - 3
  EXPECT_EQ(loaded::cublasDgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, nullptr, nullptr, 1, nullptr, 1, nullptr,
                                   nullptr, 1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  // The counter wraps modulo 2^64 without saturating or faulting: (2^64 - 3) + 5 leaves 2.
  EXPECT_EQ(__devkin_fuel_used, 2u);
}

TEST_F(Cublas, EntriesSignWithTheirConstantsInAnyOrder) {
  cublasPointerMode_t mode{};
  (void)loaded::cublasGetPointerMode_v2(nullptr, &mode);
  EXPECT_EQ(__devkin_runtime_signature, constant("cublasGetPointerMode_v2"));
  (void)loaded::cublasSetPointerMode_v2(nullptr, CUBLAS_POINTER_MODE_HOST);
  (void)loaded::cublasGetPointerMode_v2(nullptr, &mode);
  // An entry called twice cancels out; the signature depends only on what was called an odd number of times.
  EXPECT_EQ(__devkin_runtime_signature, constant("cublasSetPointerMode_v2"));
  // Three calls at 5 each. Cancelling in the signature does not cancel the charge, so the repeated
  // entry is paid for twice.
  EXPECT_EQ(__devkin_fuel_used, 15u);
  EXPECT_EQ(devkin::RTSigFuel::take_fuel_used(), 15u);
  // take_fuel_used hands over the total and zeroes the counter, which is why the injected failure
  // below is seen to cost exactly 5.
  EXPECT_EQ(__devkin_fuel_used, 0u);
  // The library function's status comes back unchanged, injected or not.
  vendor_fail_call("cublasGetPointerMode_v2", 1, CUBLAS_STATUS_ARCH_MISMATCH);
  EXPECT_EQ(loaded::cublasGetPointerMode_v2(nullptr, &mode), CUBLAS_STATUS_ARCH_MISMATCH);
  EXPECT_EQ(__devkin_fuel_used, 5u);
  // XOR with 0 changes nothing, so an entry whose constant were 0 could be called without leaving
  // a trace in the signature.
  for (std::size_t i = 0; i < devkin::cublas::sys::kEntryCount; ++i)
    ASSERT_NE(devkin::cublas::sys::kEntryConstants[i], 0u) << devkin::cublas::sys::kEntryNames[i];
}

TEST_F(Cublas, NewBindsTheHandleToTheStreamForTenFuel) {
  // A stream of the test's own, so that the reference counts below move only through this test's
  // wrapper.
  auto other = must(ctx->new_stream());
  const std::uint64_t refs = other->ref_count();
  {
    CudaBlas blas = must(CudaBlas::new_(other));
    // Creating the handle and binding the stream are two metered entries at 5 each.
    EXPECT_EQ(__devkin_fuel_used, 10u);
    EXPECT_EQ(vendor_calls(), (std::vector<std::string>{"cublasCreate_v2", "cublasSetStream_v2"}));
    char expected[64];
    // The log is searched for the raw driver handle as %p prints it, which shows that the stream
    // passed in was bound, not the context's default one.
    std::snprintf(expected, sizeof expected, "stream=%p", static_cast<void*>(other->cu_stream));
    EXPECT_NE(vendor_calls_of("cublasSetStream_v2").at(0).find(expected), std::string::npos);
    EXPECT_EQ(other->ref_count(), refs + 1);
    EXPECT_TRUE(same_record(blas.stream(), other));
  }
  // The inner scope has ended, so the destructor has run: one more entry brings the fuel from 10
  // to 15, and the stream reference is given back.
  EXPECT_EQ(vendor_calls().back(), "cublasDestroy_v2");
  EXPECT_EQ(__devkin_fuel_used, 15u);
  EXPECT_EQ(other->ref_count(), refs);
}

TEST_F(Cublas, NewFailurePathsReleaseWhatTheyMade) {
  // When creation fails there is no handle, so nothing is destroyed and the cost is one entry.
  // When binding fails the handle already exists and has to be destroyed: create, bind and destroy
  // make 15.
  struct Case {
    const char* failing;
    std::uint64_t fuel;
    std::vector<std::string> calls;
  } const cases[] = {
      {"cublasCreate_v2", 5, {"cublasCreate_v2"}},
      {"cublasSetStream_v2", 15, {"cublasCreate_v2", "cublasSetStream_v2", "cublasDestroy_v2"}},
  };
  for (const Case& c : cases) {
    // The cases share one test, so log and fuel are cleared here; otherwise the second case would
    // also see the calls and the charge of the first.
    vendor_clear_log();
    __devkin_fuel_used = 0;
    const std::uint64_t refs = stream->ref_count();
    vendor_fail_call(c.failing, 1, CUBLAS_STATUS_ALLOC_FAILED);
    auto blas = CudaBlas::new_(stream);
    ASSERT_FALSE(blas) << c.failing;
    EXPECT_EQ(blas.error(), CublasError(CUBLAS_STATUS_ALLOC_FAILED));
    EXPECT_EQ(__devkin_fuel_used, c.fuel) << c.failing;
    EXPECT_EQ(vendor_calls(), c.calls) << c.failing;
    // Checked while `blas` still holds the error: a failed result must not keep a reference to the
    // stream.
    EXPECT_EQ(stream->ref_count(), refs) << c.failing;
    EXPECT_EQ(vendor_live_objects(), 0u) << c.failing;
  }
}

TEST_F(Cublas, NewLeavesADeferredErrorPendingAndMakesNoContextQuery) {
  ctx->store_error(devkin::driver::DriverError(CUDA_ERROR_LAUNCH_FAILED));
  // Read after the error is stored and compared right after new_, so that only queries made by
  // new_ itself could raise it.
  const std::uint64_t queries = sim().simgpu_call_count("cuCtxGetCurrent");
  {
    CudaBlas blas = must(CudaBlas::new_(stream));
    EXPECT_EQ(sim().simgpu_call_count("cuCtxGetCurrent"), queries);
    EXPECT_EQ(__devkin_fuel_used, 10u);
    EXPECT_EQ(vendor_calls(), (std::vector<std::string>{"cublasCreate_v2", "cublasSetStream_v2"}));
  }
  // The wrapper is gone by now, so the stored error has outlasted both creation and destruction.
  // check_err still finds it, which means neither of them consumed it; had new_ returned it,
  // must() would have ended the test.
  auto pending = ctx->check_err();
  ASSERT_FALSE(pending);
  EXPECT_EQ(pending.error().code, static_cast<std::uint32_t>(CUDA_ERROR_LAUNCH_FAILED));
}

TEST_F(Cublas, FailedDestroyFaultsAndStillReleasesTheStream) {
  auto other = must(ctx->new_stream());
  const std::uint64_t refs = other->ref_count();
  std::string diagnostic;
  const std::string message = fault_message(
      [&] {
        // The wrapper lives inside the callable so that its destructor runs, and faults, where
        // fault_message can catch it. The failure is injected only once the handle exists.
        CudaBlas blas = must(CudaBlas::new_(other));
        vendor_fail_call("cublasDestroy_v2", 1, CUBLAS_STATUS_INTERNAL_ERROR);
      },
      &diagnostic);
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": CublasError(CUBLAS_STATUS_INTERNAL_ERROR)");
  // Only the file name and the colon are matched, so moving code within that source does not break
  // the test.
  EXPECT_NE(diagnostic.find("devkin/src/cublas/safe.cpp:"), std::string::npos) << diagnostic;
  // The fault leaves the destructor early, yet the stream reference must still be dropped, or the
  // stream would outlive its users.
  EXPECT_EQ(other->ref_count(), refs);
}

TEST_F(Cublas, SetStreamMovesToTheNewStreamEvenWhenBindingFails) {
  auto first = must(ctx->new_stream());
  auto second = must(ctx->new_stream());
  CudaBlas blas = must(CudaBlas::new_(first));
  // Taken after the wrapper is bound, so the count of `first` includes the wrapper's own
  // reference; the move then shows as one less there and one more on `second`.
  const std::uint64_t first_refs = first->ref_count(), second_refs = second->ref_count();
  // Has to follow new_, which calls the same entry itself and would otherwise meet the injected
  // failure.
  vendor_fail_call("cublasSetStream_v2", 1, CUBLAS_STATUS_INVALID_VALUE);
  auto bound = blas.set_stream(second);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), CublasError(CUBLAS_STATUS_INVALID_VALUE));
  EXPECT_TRUE(same_record(blas.stream(), second));
  EXPECT_EQ(first->ref_count(), first_refs - 1);
  EXPECT_EQ(second->ref_count(), second_refs + 1);
}

TEST_F(Cublas, SgemmAndDgemmAgreeWithTheHostProduct) {
  CudaBlas blas = must(CudaBlas::new_(stream));
  struct Shape {
    bool ta, tb;
  } const shapes[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  const int m = 2, n = 3, k = 4;
  for (const Shape& s : shapes) {
    // The leading dimension is the row count of the matrix as stored. op(A) is 2x4, so a
    // transposed A is stored 4x2 with lda = 4, otherwise lda = 2; likewise ldb is 3 when B is
    // transposed and 4 when not.
    const int lda = s.ta ? k : m, ldb = s.tb ? n : k;
    // Values and scalars are small multiples of powers of two, so every product and sum is exact
    // in float. That is what permits comparing with == whatever order the device adds in; data
    // such as 0.1 would need a tolerance.
    const auto a = ramp<float>(static_cast<std::size_t>(m * k), 1.0f, 0.5f);
    const auto b = ramp<float>(static_cast<std::size_t>(k * n), -2.0f, 0.25f);
    const auto c0 = ramp<float>(static_cast<std::size_t>(m * n), 3.0f, -1.0f);
    const float alpha = 1.5f, beta = -0.5f;
    auto da = upload(a), db = upload(b), dc = upload(c0);
    __devkin_fuel_used = 0;
    // The scalars are passed by host address, which relies on the handle being in host pointer
    // mode, cuBLAS's default.
    must(result::sgemm(blas.handle(), s.ta ? CUBLAS_OP_T : CUBLAS_OP_N, s.tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k,
                       &alpha, device(da), lda, device(db), ldb, &beta, device(dc), m));
    EXPECT_EQ(__devkin_fuel_used, 120u);
    EXPECT_EQ(download(dc), host_gemm(s.ta, s.tb, m, n, k, alpha, a, lda, b, ldb, beta, c0, m));

    std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end()), cd(c0.begin(), c0.end());
    auto dad = upload(ad), dbd = upload(bd), dcd = upload(cd);
    const double alpha_d = alpha, beta_d = beta;
    // Reset again, since the single-precision product has just charged 120, while the double one
    // costs a flat 5 for the same sizes.
    __devkin_fuel_used = 0;
    must(result::dgemm(blas.handle(), s.ta ? CUBLAS_OP_T : CUBLAS_OP_N, s.tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k,
                       &alpha_d, device(dad), lda, device(dbd), ldb, &beta_d, device(dcd), m));
    EXPECT_EQ(__devkin_fuel_used, 5u);
    EXPECT_EQ(download(dcd), host_gemm<double>(s.ta, s.tb, m, n, k, alpha_d, ad, lda, bd, ldb, beta_d, cd, m));
  }
}

TEST_F(Cublas, BatchedAndExFormsAgreeWithTheHostProduct) {
  CudaBlas blas = must(CudaBlas::new_(stream));
  const int m = 3, n = 2, k = 2, batch = 3;
  // Strides count elements, not bytes: 6, 4 and 6, with the matrices packed without gaps. Batch 1
  // of A is therefore elements 6 to 11.
  const long long sa = m * k, sb = k * n, sc = m * n;
  const auto a = ramp<float>(static_cast<std::size_t>(sa * batch), 0.5f, 0.5f);
  const auto b = ramp<float>(static_cast<std::size_t>(sb * batch), 1.0f, -0.25f);
  const std::vector<float> zeros(static_cast<std::size_t>(sc * batch), 0.0f);
  std::vector<float> expected;
  for (int i = 0; i < batch; ++i) {
    std::vector<float> ai(a.begin() + i * sa, a.begin() + (i + 1) * sa),
        bi(b.begin() + i * sb, b.begin() + (i + 1) * sb);
    auto ci = host_gemm(false, false, m, n, k, 1.0f, ai, m, bi, k, 0.0f, std::vector<float>(sc, 0.0f), m);
    expected.insert(expected.end(), ci.begin(), ci.end());
  }
  const float one = 1.0f, zero = 0.0f;
  auto da = upload(a), db = upload(b);
  // One output buffer for each form, so neither can pass on what the other wrote.
  auto dc1 = upload(zeros), dc2 = upload(zeros);
  must(result::sgemm_strided_batched(blas.handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, device(da), m, sa,
                                     device(db), k, sb, &zero, device(dc1), m, sc, batch));
  must(result::gemm_strided_batched_ex(blas.handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, device(da), CUDA_R_32F,
                                       m, sa, device(db), CUDA_R_32F, k, sb, &zero, device(dc2), CUDA_R_32F, m, sc,
                                       batch, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  EXPECT_EQ(download(dc1), expected);
  EXPECT_EQ(download(dc2), expected);
  // The single Ex form is the first batch.
  auto dc3 = upload(zeros);
  must(result::gemm_ex(blas.handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, device(da), CUDA_R_32F, m, device(db),
                       CUDA_R_32F, k, &zero, device(dc3), CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
  const auto third = download(dc3);
  // Without a batch count only the first 6 of the 18 elements are written, so the comparison stops
  // at `sc`.
  EXPECT_EQ(std::vector<float>(third.begin(), third.begin() + sc),
            std::vector<float>(expected.begin(), expected.begin() + sc));
  // A type pair the library does not support comes back as its status.
  auto unsupported =
      result::gemm_ex(blas.handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, device(da), CUDA_R_16F, m, device(db),
                      CUDA_R_16F, k, &zero, device(dc3), CUDA_R_32F, m, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().debug_text(), "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");
}

TEST_F(Cublas, GemvWithScalarsOnTheDeviceInDevicePointerMode) {
  CudaBlas blas = must(CudaBlas::new_(stream));
  // From here on the library reads alpha and beta from device memory, so they are uploaded like
  // the vectors.
  must(blas.set_pointer_mode(CUBLAS_POINTER_MODE_DEVICE));
  EXPECT_EQ(must(blas.get_pointer_mode()), CUBLAS_POINTER_MODE_DEVICE);
  const int m = 3, n = 2;
  const std::vector<double> a = {1, 2, 3, 4, 5, 6}, x = {1, -1}, y0 = {10, 20, 30};
  auto da = upload(a), dx = upload(x), dy = upload(y0);
  auto dalpha = upload(std::vector<double>{2.0}), dbeta = upload(std::vector<double>{1.0});
  must(result::dgemv(blas.handle(), CUBLAS_OP_N, m, n, device(dalpha), device(da), m, device(dx), 1, device(dbeta),
                     device(dy), 1));
  // y = 2·A·x + y with A = [[1, 4], [2, 5], [3, 6]].
  EXPECT_EQ(download(dy), (std::vector<double>{4, 14, 24}));

  // Needed before the next call, which passes the addresses of host variables as its scalars.
  must(blas.set_pointer_mode(CUBLAS_POINTER_MODE_HOST));
  const std::vector<float> af = {1, 2, 3, 4, 5, 6}, xf = {1, 1, 1};
  auto daf = upload(af), dxf = upload(xf), dyf = upload(std::vector<float>{0, 0});
  const float one = 1, zero = 0;
  // m and n stay the sizes of A as stored, so with the transpose x has 3 elements and y has 2: the
  // column sums 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  must(result::sgemv(blas.handle(), CUBLAS_OP_T, m, n, &one, device(daf), m, device(dxf), 1, &zero, device(dyf), 1));
  EXPECT_EQ(download(dyf), (std::vector<float>{6, 15}));
}

TEST(CublasTexts, StatusNames) {
  // A status without a known name falls back to its number, as 12345 shows, and both text forms
  // have to agree.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)"},
      {3, "CublasError(CUBLAS_STATUS_ALLOC_FAILED)"},
      {7, "CublasError(CUBLAS_STATUS_INVALID_VALUE)"},
      {13, "CublasError(CUBLAS_STATUS_EXECUTION_FAILED)"},
      {15, "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)"},
      {16, "CublasError(CUBLAS_STATUS_LICENSE_ERROR)"},
      {12345, "CublasError(12345)"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(CublasError(status).debug_text(), text);
    EXPECT_EQ(CublasError(status).display_text(), text);
  }
}

}  // namespace
