// CudaRng: one seeded cuRAND generator bound to the queue of one stream, destroyed once on release.
#pragma once

#include "devkin/core.hpp"
#include "devkin/curand/result.hpp"

namespace devkin::curand::safe {

class CudaRng {
 public:
  // Binds the stream's context (failures deferred), creates a generator of kind 100, binds it to the
  // stream and seeds it. Every failure releases what was made and the stream reference.
  static CurandResult<CudaRng> new_(std::uint64_t seed, Shared<driver::CudaStream> stream);

  CudaRng(CudaRng&& other) noexcept
      : generator_(std::exchange(other.generator_, nullptr)), stream_(std::move(other.stream_)) {}
  CudaRng& operator=(CudaRng&&) = delete;
  // Destroys the generator (a failure is a fault), then gives up the stream reference.
  ~CudaRng() noexcept(false);

  CurandResult<void> set_stream(Shared<driver::CudaStream> stream);
  CurandResult<void> set_seed(std::uint64_t seed) const;
  CurandResult<void> set_offset(std::uint64_t offset) const;

  curandGenerator_t generator() const noexcept { return generator_; }
  const Shared<driver::CudaStream>& stream() const noexcept { return stream_; }

 private:
  CudaRng(curandGenerator_t generator, Shared<driver::CudaStream> stream) noexcept
      : generator_(generator), stream_(std::move(stream)) {}

  curandGenerator_t generator_ = nullptr;
  Shared<driver::CudaStream> stream_;
};

}  // namespace devkin::curand::safe
