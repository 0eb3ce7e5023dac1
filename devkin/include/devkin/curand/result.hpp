// cuRAND with every status turned into a result. Unmetered. Each operation loads the cuRAND table if
// need be, makes one call with the arguments unchanged and returns success or a CurandError.
#pragma once

#include <cuda.h>
#include <curand.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "devkin/vendor_error.hpp"

namespace devkin::curand {

// The published name of a status, or null for a code outside cuRAND's enumeration.
const char* curand_status_name(std::uint32_t status) noexcept;

// "CurandError(<status name>)", e.g. CurandError(CURAND_STATUS_LAUNCH_FAILURE).
DEVKIN_VENDOR_ERROR(CurandError, status, curand_status_name);

template <class T>
using CurandResult = tl::expected<T, CurandError>;

namespace result {

// Kind 100, cuRAND's default pseudo-random generator.
CurandResult<curandGenerator_t> create_generator();
CurandResult<curandGenerator_t> create_generator_kind(curandRngType_t kind);
CurandResult<void> set_seed(curandGenerator_t gen, unsigned long long seed);
CurandResult<void> set_offset(curandGenerator_t gen, unsigned long long offset);
// An empty stream is the default stream.
CurandResult<void> set_stream(curandGenerator_t gen, cudaStream_t stream);
CurandResult<void> destroy_generator(curandGenerator_t gen);

// `out` is the device address of the first element, `num` the element count.
namespace generate {
CurandResult<void> uniform_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num);
CurandResult<void> uniform_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num);
CurandResult<void> uniform_u32(curandGenerator_t gen, CUdeviceptr out, std::size_t num);
CurandResult<void> uniform_u64(curandGenerator_t gen, CUdeviceptr out, std::size_t num);
CurandResult<void> normal_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, float mean, float std);
CurandResult<void> normal_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double mean, double std);
CurandResult<void> log_normal_f32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, float mean, float std);
CurandResult<void> log_normal_f64(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double mean, double std);
CurandResult<void> poisson_u32(curandGenerator_t gen, CUdeviceptr out, std::size_t num, double lambda);
}  // namespace generate

// The fill families: the generate operation for the element type of the buffer being filled. They
// neither wait on nor record buffer events; only the generator's stream orders them.
template <class T>
struct UniformFill;
template <class T>
struct NormalFill;
template <class T>
struct LogNormalFill;

#define DEVKIN_CURAND_FILL(Family, T, op)                                                     \
  template <>                                                                                 \
  struct Family<T> {                                                                          \
    static CurandResult<void> fill(curandGenerator_t gen, CUdeviceptr out, std::size_t num) { \
      return generate::op(gen, out, num);                                                     \
    }                                                                                         \
  };
#define DEVKIN_CURAND_FILL2(Family, T, op)                                                                   \
  template <>                                                                                                \
  struct Family<T> {                                                                                         \
    static CurandResult<void> fill(curandGenerator_t gen, CUdeviceptr out, std::size_t num, T mean, T std) { \
      return generate::op(gen, out, num, mean, std);                                                         \
    }                                                                                                        \
  };
DEVKIN_CURAND_FILL(UniformFill, float, uniform_f32)
DEVKIN_CURAND_FILL(UniformFill, double, uniform_f64)
DEVKIN_CURAND_FILL(UniformFill, std::uint32_t, uniform_u32)
DEVKIN_CURAND_FILL(UniformFill, std::uint64_t, uniform_u64)
DEVKIN_CURAND_FILL2(NormalFill, float, normal_f32)
DEVKIN_CURAND_FILL2(NormalFill, double, normal_f64)
DEVKIN_CURAND_FILL2(LogNormalFill, float, log_normal_f32)
DEVKIN_CURAND_FILL2(LogNormalFill, double, log_normal_f64)
#undef DEVKIN_CURAND_FILL
#undef DEVKIN_CURAND_FILL2

}  // namespace result
}  // namespace devkin::curand
