/*
 * Owns a cuRAND generator together with a share of the stream it runs on. Creation binds the
 * context, makes the generator, attaches the stream and seeds it, so a caller never receives a
 * half-prepared one. The destructor raises a fault if the generator cannot be destroyed, as it has
 * no result to return.
 */
#include "devkin/curand/safe.hpp"

#include <string>

#include "../util/text.hpp"
#include "kav/fault.hpp"

namespace devkin::curand::safe {

CurandResult<CudaRng> CudaRng::new_(std::uint64_t seed, Shared<driver::CudaStream> stream) {
  // A binding failure is deferred, not returned here.
  stream->ctx->bind_or_defer();
  auto generator = result::create_generator();
  if (!generator) return tl::unexpected(generator.error());
  // From here a failure releases the record: the generator is destroyed, then the stream given up.
  CudaRng rng(*generator, std::move(stream));
  if (auto bound = result::set_stream(rng.generator_, rng.stream_->cu_stream); !bound)
    return tl::unexpected(bound.error());
  if (auto seeded = rng.set_seed(seed); !seeded) return tl::unexpected(seeded.error());
  return rng;
}

CudaRng::~CudaRng() noexcept(false) {
  // Nulling the member first rules out a second destroy.
  if (curandGenerator_t generator = std::exchange(generator_, nullptr); generator != nullptr) {
    if (auto r = result::destroy_generator(generator); !r) kav::fault(text::result_check_text(r.error().debug_text()));
  }
}

CurandResult<void> CudaRng::set_stream(Shared<driver::CudaStream> stream) {
  stream_.reset();
  stream_ = std::move(stream);
  return result::set_stream(generator_, stream_->cu_stream);
}

// This is const because only the state behind the handle changes.
CurandResult<void> CudaRng::set_seed(std::uint64_t seed) const { return result::set_seed(generator_, seed); }

CurandResult<void> CudaRng::set_offset(std::uint64_t offset) const { return result::set_offset(generator_, offset); }

}  // namespace devkin::curand::safe
