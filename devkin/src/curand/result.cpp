/*
 * Names the cuRAND status codes and wraps the cuRAND C calls so that a failing status comes back
 * as a CurandError. A generator is created first, then optionally given a stream, a seed and an
 * offset, and then used by the generate functions, which fill device memory. The caller owns the
 * generator and must destroy it. Each generate function fixes the element type through the entry
 * point it calls, and the output address is cast to match.
 */
#include "devkin/curand/result.hpp"

#include "devkin/curand/sys.hpp"

namespace devkin::curand {

const char* curand_status_name(std::uint32_t status) noexcept {
  switch (status) {
    case 0: return "CURAND_STATUS_SUCCESS";
    case 100: return "CURAND_STATUS_VERSION_MISMATCH";
    case 101: return "CURAND_STATUS_NOT_INITIALIZED";
    case 102: return "CURAND_STATUS_ALLOCATION_FAILED";
    case 103: return "CURAND_STATUS_TYPE_ERROR";
    case 104: return "CURAND_STATUS_OUT_OF_RANGE";
    case 105: return "CURAND_STATUS_LENGTH_NOT_MULTIPLE";
    case 106: return "CURAND_STATUS_DOUBLE_PRECISION_REQUIRED";
    case 201: return "CURAND_STATUS_LAUNCH_FAILURE";
    case 202: return "CURAND_STATUS_PREEXISTING_FAILURE";
    case 203: return "CURAND_STATUS_INITIALIZATION_FAILED";
    case 204: return "CURAND_STATUS_ARCH_MISMATCH";
    case 999: return "CURAND_STATUS_INTERNAL_ERROR";
    // Unlisted codes give null, not a placeholder text: 106 has a name, 107 does not.
    default: return nullptr;
  }
}

namespace result {

namespace {

using namespace sys;

constexpr auto check = vendor_check<CurandError, curandStatus_t>;

#define RAND(name) DEVKIN_VENDOR_ENTRY(culib(), name)

// Only changes the type of a device address to suit the cuRAND signatures. The result must not be
// dereferenced on the host.
template <class T>
T* at(CUdeviceptr address) noexcept {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

}  // namespace

// The default kind is pseudo-random, which is what set_seed needs.
CurandResult<curandGenerator_t> create_generator() { return create_generator_kind(CURAND_RNG_PSEUDO_DEFAULT); }

CurandResult<curandGenerator_t> create_generator_kind(curandRngType_t kind) {
  curandGenerator_t gen = nullptr;
  if (auto r = check(RAND(curandCreateGenerator)(&gen, kind)); !r) return tl::unexpected(r.error());
  return gen;
}

// cuRAND accepts a seed for pseudo-random generators only; a quasi-random one reports
// CURAND_STATUS_TYPE_ERROR.
CurandResult<void> set_seed(curandGenerator_t gen, unsigned long long seed) {
  return check(RAND(curandSetPseudoRandomGeneratorSeed)(gen, seed));
}

// The offset is an absolute position in the generator's sequence, not a step from the current one.
CurandResult<void> set_offset(curandGenerator_t gen, unsigned long long offset) {
  return check(RAND(curandSetGeneratorOffset)(gen, offset));
}

CurandResult<void> set_stream(curandGenerator_t gen, cudaStream_t stream) {
  return check(RAND(curandSetStream)(gen, stream));
}

CurandResult<void> destroy_generator(curandGenerator_t gen) { return check(RAND(curandDestroyGenerator)(gen)); }

namespace generate {

// In this and the following functions num counts elements, not bytes: 10 floats need 40 bytes at
// out, and 10 doubles need 80.
CurandResult<void> uniform_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num) {
  return check(RAND(curandGenerateUniform)(gen, at<float>(out), num));
}
CurandResult<void> uniform_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num) {
  return check(RAND(curandGenerateUniformDouble)(gen, at<double>(out), num));
}
// Yields integers with all 32 bits random, not values between 0 and 1 as the floating-point
// variants do.
CurandResult<void> uniform_u32(curandGenerator_t gen, CUdeviceptr out, std::size_t num) {
  return check(RAND(curandGenerate)(gen, at<unsigned int>(out), num));
}
// cuRAND serves this call only for 64-bit quasi-random generators, so the handle has to come from
// create_generator_kind with such a kind.
CurandResult<void> uniform_u64(curandGenerator_t gen, CUdeviceptr out, std::size_t num) {
  return check(RAND(curandGenerateLongLong)(gen, at<unsigned long long>(out), num));
}
CurandResult<void> normal_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, float mean, float std) {
  return check(RAND(curandGenerateNormal)(gen, at<float>(out), num, mean, std));
}
CurandResult<void> normal_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double mean, double std) {
  return check(RAND(curandGenerateNormalDouble)(gen, at<double>(out), num, mean, std));
}
// mean and std describe the underlying normal distribution, not the values written: with mean 0
// the median of the output is 1.
CurandResult<void> log_normal_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, float mean, float std) {
  return check(RAND(curandGenerateLogNormal)(gen, at<float>(out), num, mean, std));
}
CurandResult<void> log_normal_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double mean, double std) {
  return check(RAND(curandGenerateLogNormalDouble)(gen, at<double>(out), num, mean, std));
}
// lambda is both the mean and the variance of the counts written.
CurandResult<void> poisson_u32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double lambda) {
  return check(RAND(curandGeneratePoisson)(gen, at<unsigned int>(out), num, lambda));
}

}  // namespace generate
}  // namespace result
}  // namespace devkin::curand
