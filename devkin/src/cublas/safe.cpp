#include "devkin/cublas/safe.hpp"

#include <string>

#include "../util/text.hpp"
#include "kav/fault.hpp"

namespace devkin::cublas::safe {

CublasResult<CudaBlas> CudaBlas::new_(Shared<driver::CudaStream> stream) {
  // Never stops the creation: a failure waits in error_state for the next binding operation.
  stream->ctx->bind_or_defer();
  auto handle = result::create_handle();
  if (!handle) return tl::unexpected(handle.error());  // `stream` is released on return
  CudaBlas blas(std::move(stream), *handle);
  // On failure the record is released here: the handle is destroyed, then the stream given up.
  if (auto bound = result::set_stream(blas.handle_, blas.stream_->cu_stream); !bound)
    return tl::unexpected(bound.error());
  return blas;
}

CudaBlas::~CudaBlas() noexcept(false) {
  if (cublasHandle_t handle = std::exchange(handle_, nullptr); handle != nullptr) {
    // The stream member is still released while this fault unwinds.
    if (auto r = result::destroy_handle(handle); !r) kav::fault(text::result_check_text(r.error().debug_text()));
  }
}

CublasResult<void> CudaBlas::set_stream(Shared<driver::CudaStream> stream) {
  stream_.reset();
  stream_ = std::move(stream);
  return result::set_stream(handle_, stream_->cu_stream);
}

CublasResult<void> CudaBlas::set_pointer_mode(cublasPointerMode_t mode) const {
  return result::set_pointer_mode(handle_, mode);
}

CublasResult<cublasPointerMode_t> CudaBlas::get_pointer_mode() const { return result::get_pointer_mode(handle_); }

}  // namespace devkin::cublas::safe
