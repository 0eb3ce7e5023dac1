// CudaBlas: one cuBLAS handle bound to the queue of one stream, destroyed exactly once on release.
#pragma once

#include "devkin/core.hpp"
#include "devkin/cublas/result.hpp"

namespace devkin::cublas::safe {

class CudaBlas {
 public:
  // Binds the stream's context to this thread (failures deferred to its error_state), creates a
  // handle and binds it to the stream. On failure the stream reference is released and, when the
  // binding failed, the new handle destroyed first. A successful call charges 10 fuel.
  static CublasResult<CudaBlas> new_(Shared<driver::CudaStream> stream);

  CudaBlas(CudaBlas&& other) noexcept
      : stream_(std::move(other.stream_)), handle_(std::exchange(other.handle_, nullptr)) {}
  CudaBlas& operator=(CudaBlas&&) = delete;
  CudaBlas(const CudaBlas&) = delete;
  CudaBlas& operator=(const CudaBlas&) = delete;
  // Destroys the handle (a failure is a fault), then gives up the stream reference.
  ~CudaBlas() noexcept(false);

  // Gives up the current stream, takes `stream` over and binds the handle to it. A failed binding
  // leaves the record on the new stream.
  CublasResult<void> set_stream(Shared<driver::CudaStream> stream);
  CublasResult<void> set_pointer_mode(cublasPointerMode_t mode) const;
  CublasResult<cublasPointerMode_t> get_pointer_mode() const;

  cublasHandle_t handle() const noexcept { return handle_; }
  const Shared<driver::CudaStream>& stream() const noexcept { return stream_; }

 private:
  CudaBlas(Shared<driver::CudaStream> stream, cublasHandle_t handle) noexcept
      : stream_(std::move(stream)), handle_(handle) {}

  Shared<driver::CudaStream> stream_;
  cublasHandle_t handle_ = nullptr;
};

}  // namespace devkin::cublas::safe
