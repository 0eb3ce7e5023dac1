// cuRAND: CudaRng's creation, stream binding and release with every failure path, and fills whose
// numbers follow their distributions and repeat for the same seed and offset.
#include <cmath>
#include <numeric>

#include "devkin/curand/safe.hpp"
#include "fixture.hpp"

namespace {

using namespace vendor_test;
using namespace devkin::curand;
using safe::CudaRng;

// Checks CudaRng by the order of logged library calls, the stream's reference count and the error
// texts, then checks the numbers by their statistics and by repeating a seed. uniform() downloads
// after synchronizing the fixture's stream, so the generator passed in has to be bound to that
// same stream. A CudaRng destroys its generator in its destructor, so scopes and moves decide when
// the release call appears in the log.
class Curand : public VendorTest {
 protected:
  template <class T>
  std::vector<T> uniform(const CudaRng& rng, std::size_t n) {
    auto buffer = must(stream->alloc<T>(n));
    must(result::UniformFill<T>::fill(rng.generator(), buffer.cu_device_ptr, n));
    return download(buffer);
  }
};

template <class T>
std::pair<double, double> mean_and_sd(const std::vector<T>& v) {
  // The sum starts from 0.0, so it runs in double and 32-bit words cannot overflow it. Both
  // results divide by the full count, not by one less, so the vector must not be empty.
  const double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double sq = 0;
  for (T x : v) sq += (static_cast<double>(x) - mean) * (static_cast<double>(x) - mean);
  return {mean, std::sqrt(sq / static_cast<double>(v.size()))};
}

TEST_F(Curand, NewCreatesBindsAndSeedsADefaultGenerator) {
  // A stream other than the fixture's, so the count shows that the record holds the stream it was
  // given: one reference more while it lives, none after.
  auto other = must(ctx->new_stream());
  const std::uint64_t refs = other->ref_count();
  {
    CudaRng rng = must(CudaRng::new_(1234, other));
    EXPECT_EQ(vendor_calls(), (std::vector<std::string>{"curandCreateGenerator", "curandSetStream",
                                                        "curandSetPseudoRandomGeneratorSeed"}));
    EXPECT_NE(vendor_log().at(0).find("(kind=100)"), std::string::npos);
    EXPECT_NE(vendor_log().at(2).find("(seed=1234)"), std::string::npos);
    EXPECT_EQ(other->ref_count(), refs + 1);
  }
  EXPECT_EQ(vendor_calls().back(), "curandDestroyGenerator");
  EXPECT_EQ(other->ref_count(), refs);
  // The result layer asks for kind 100 or passes the caller's kind through.
  vendor_clear_log();
  auto gen = must(result::create_generator_kind(CURAND_RNG_PSEUDO_PHILOX4_32_10));
  EXPECT_NE(vendor_log().at(0).find("(kind=161)"), std::string::npos);
  must(result::destroy_generator(gen));
  EXPECT_EQ(result::create_generator_kind(static_cast<curandRngType_t>(7)).error(), CurandError(103));
}

TEST_F(Curand, NewFailuresLeaveNoGeneratorBehind) {
  // A failed create has nothing to destroy, while the two later failures must be followed by
  // curandDestroyGenerator or the generator would leak.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"curandCreateGenerator", {"curandCreateGenerator"}},
      {"curandSetStream", {"curandCreateGenerator", "curandSetStream", "curandDestroyGenerator"}},
      {"curandSetPseudoRandomGeneratorSeed",
       {"curandCreateGenerator", "curandSetStream", "curandSetPseudoRandomGeneratorSeed", "curandDestroyGenerator"}},
  };
  for (const auto& [failing, calls] : cases) {
    vendor_clear_log();
    const std::uint64_t refs = stream->ref_count();
    vendor_fail_call(failing, 1, CURAND_STATUS_INITIALIZATION_FAILED);
    auto rng = CudaRng::new_(1, stream);
    ASSERT_FALSE(rng) << failing;
    EXPECT_EQ(rng.error().debug_text(), "CurandError(CURAND_STATUS_INITIALIZATION_FAILED)");
    EXPECT_EQ(vendor_calls(), calls) << failing;
    EXPECT_EQ(stream->ref_count(), refs);
    EXPECT_EQ(vendor_live_objects(), 0u) << failing;
  }
}

TEST_F(Curand, NewWithAPendingErrorKeepsItAndStillMakesTheGenerator) {
  ctx->store_error(devkin::driver::DriverError(CUDA_ERROR_ILLEGAL_ADDRESS));
  // Compared again after the inner block, so neither creation nor release may query the current
  // context, and the stored error must still be there for check_err to return.
  const std::uint64_t queries = sim().simgpu_call_count("cuCtxGetCurrent");
  {
    CudaRng rng = must(CudaRng::new_(5, stream));
    EXPECT_EQ(vendor_calls().size(), 3u);
  }
  EXPECT_EQ(sim().simgpu_call_count("cuCtxGetCurrent"), queries);
  EXPECT_EQ(ctx->check_err().error().code, static_cast<std::uint32_t>(CUDA_ERROR_ILLEGAL_ADDRESS));
}

TEST_F(Curand, SetStreamAndReleaseFailures) {
  auto other = must(ctx->new_stream());
  CudaRng rng = must(CudaRng::new_(5, stream));
  vendor_fail_call("curandSetStream", 1, CURAND_STATUS_NOT_INITIALIZED);
  auto bound = rng.set_stream(other);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().display_text(), "CurandError(CURAND_STATUS_NOT_INITIALIZED)");
  // Although the library call failed, the record now holds the new stream, so its reference counts
  // on other from here on.
  EXPECT_TRUE(same_record(rng.stream(), other));

  const std::uint64_t refs = other->ref_count();
  std::string diagnostic;
  const std::string message = fault_message(
      [&] {
        // Moving into a local makes the destructor run inside fault_message(). The refs - 1 check
        // below shows that the stream reference goes even though the release faults.
        CudaRng doomed = std::move(rng);
        vendor_fail_call("curandDestroyGenerator", 1, CURAND_STATUS_INTERNAL_ERROR);
      },
      &diagnostic);
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": CurandError(CURAND_STATUS_INTERNAL_ERROR)");
  EXPECT_NE(diagnostic.find("devkin/src/curand/safe.cpp:"), std::string::npos) << diagnostic;
  EXPECT_EQ(other->ref_count(), refs - 1);
  // The moved-from record holds no generator and makes no call on release.
  const std::uint64_t destroys = vendor_call_count("curandDestroyGenerator");
  { CudaRng empty = std::move(rng); }
  EXPECT_EQ(vendor_call_count("curandDestroyGenerator"), destroys);
}

TEST_F(Curand, UniformFillsAreInRangeAndRepeatForSeedAndOffset) {
  const std::size_t n = 4000;
  CudaRng rng = must(CudaRng::new_(42, stream));
  const auto first = uniform<float>(rng, n);
  for (float x : first) ASSERT_TRUE(x > 0.0f && x <= 1.0f) << x;
  const auto [mean, sd] = mean_and_sd(first);
  // The standard error of the mean is sqrt(1/12) / sqrt(4000), about 0.0046, so 0.03 leaves wide
  // room, and the fixed seed makes the outcome repeatable.
  EXPECT_NEAR(mean, 0.5, 0.03);
  EXPECT_NEAR(sd, std::sqrt(1.0 / 12.0), 0.02);

  // The same seed from offset 0 gives the same numbers; offset 100 starts 100 numbers later.
  must(rng.set_seed(42));
  must(rng.set_offset(0));
  EXPECT_EQ(uniform<float>(rng, n), first);
  must(rng.set_offset(100));
  const auto shifted = uniform<float>(rng, 50);
  EXPECT_EQ(shifted, std::vector<float>(first.begin() + 100, first.begin() + 150));
  must(rng.set_seed(43));
  // The offset goes back to 0 so that the seed is the only difference from the first fill.
  must(rng.set_offset(0));
  EXPECT_NE(uniform<float>(rng, n), first);

  const auto words = uniform<std::uint32_t>(rng, n);
  EXPECT_NEAR(mean_and_sd(words).first / 4294967296.0, 0.5, 0.03);
  const auto doubles = uniform<double>(rng, n);
  for (double x : doubles) ASSERT_TRUE(x > 0.0 && x <= 1.0);
}

TEST_F(Curand, NormalFillsFollowMeanAndDeviation) {
  const std::size_t n = 4000;
  CudaRng rng = must(CudaRng::new_(7, stream));
  auto buffer = must(stream->alloc<float>(n));
  // With deviation 2 and 4000 numbers the standard error of the mean is about 2 / 63 = 0.03, well
  // inside the 0.15 allowed.
  must(result::NormalFill<float>::fill(rng.generator(), buffer.cu_device_ptr, n, 3.0f, 2.0f));
  const auto [mean, sd] = mean_and_sd(download(buffer));
  EXPECT_NEAR(mean, 3.0, 0.15);
  EXPECT_NEAR(sd, 2.0, 0.1);

  auto doubles = must(stream->alloc<double>(n));
  must(result::LogNormalFill<double>::fill(rng.generator(), doubles.cu_device_ptr, n, 0.0, 0.5));
  // A log-normal number is the exponential of a normal one, so it stays above 0 although the
  // normal mean is 0.
  for (double x : download(doubles)) ASSERT_GT(x, 0.0);
  // The library's own limits come back as its status.
  auto odd = result::generate::normal_f64(rng.generator(), doubles.cu_device_ptr, 3, 0.0, 1.0);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().debug_text(), "CurandError(CURAND_STATUS_LENGTH_NOT_MULTIPLE)");
}

TEST(CurandTexts, StatusNames) {
  // Known codes print their name; a number without one, such as 5, is printed as it is.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {100, "CurandError(CURAND_STATUS_VERSION_MISMATCH)"},
      {101, "CurandError(CURAND_STATUS_NOT_INITIALIZED)"},
      {106, "CurandError(CURAND_STATUS_DOUBLE_PRECISION_REQUIRED)"},
      {201, "CurandError(CURAND_STATUS_LAUNCH_FAILURE)"},
      {204, "CurandError(CURAND_STATUS_ARCH_MISMATCH)"},
      {999, "CurandError(CURAND_STATUS_INTERNAL_ERROR)"},
      {5, "CurandError(5)"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(CurandError(status).display_text(), text);
}

}  // namespace
