// cuBLASLt records: the handle with its stream and device workspace, and the owning records of a matrix
// layout, a matmul descriptor and a matmul preference. Each destroys its object exactly once on release;
// a failed destroy is a fault.
#pragma once

#include <cstdint>
#include <optional>

#include "devkin/core.hpp"
#include "devkin/cublaslt/result.hpp"

namespace devkin::cublaslt::safe {

// Device scratch memory for matmul: 32 MiB on devices of compute capability above 8, else 4 MiB,
// allocated under the device-memory budget like any buffer.
class Workspace {
 public:
  static driver::DriverResult<Workspace> new_(Shared<driver::CudaStream> stream);

  driver::CudaSlice<std::uint8_t> buffer;
  std::uint64_t size = 0;
};

class CudaBlasLT {
 public:
  // Creates the handle (a failure returns after the stream is released), then the workspace on the
  // same stream; a failed workspace is a fault.
  static CublasResult<CudaBlasLT> new_(Shared<driver::CudaStream> stream);

  CudaBlasLT(CudaBlasLT&& other) noexcept
      : workspace_(std::move(other.workspace_)),
        stream_(std::move(other.stream_)),
        handle_(std::exchange(other.handle_, nullptr)) {}
  CudaBlasLT& operator=(CudaBlasLT&&) = delete;
  ~CudaBlasLT() noexcept(false);

  cublasLtHandle_t handle() const noexcept { return handle_; }
  const Workspace& workspace() const noexcept { return workspace_; }
  const Shared<driver::CudaStream>& stream() const noexcept { return stream_; }

 private:
  CudaBlasLT(Workspace workspace, Shared<driver::CudaStream> stream, cublasLtHandle_t handle) noexcept
      : workspace_(std::move(workspace)), stream_(std::move(stream)), handle_(handle) {}

  Workspace workspace_;
  Shared<driver::CudaStream> stream_;
  cublasLtHandle_t handle_ = nullptr;
};

enum class MatmulOperand : std::uint32_t { A = 0, B = 1, C = 2 };
enum class EpilogueActivation : std::uint8_t { ReLU = 0, GELU = 1 };

class MatrixLayout {
 public:
  static CublasResult<MatrixLayout> new_(cudaDataType type, std::uint64_t rows, std::uint64_t cols, std::int64_t ld);
  MatrixLayout(MatrixLayout&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  MatrixLayout& operator=(MatrixLayout&&) = delete;
  ~MatrixLayout() noexcept(false);

  // Batch count (attribute 5), then the stride in elements (attribute 6); stops at the first failure.
  CublasResult<void> set_batch(std::int32_t count, std::int64_t stride) const;

  cublasLtMatrixLayout_t handle = nullptr;

 private:
  explicit MatrixLayout(cublasLtMatrixLayout_t h) noexcept : handle(h) {}
};

class MatmulDesc {
 public:
  static CublasResult<MatmulDesc> new_(cublasComputeType_t compute_type, cudaDataType scale_type);
  MatmulDesc(MatmulDesc&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  MatmulDesc& operator=(MatmulDesc&&) = delete;
  ~MatmulDesc() noexcept(false);

  // Attribute 3 + operand: 1 when transposed, 0 otherwise.
  CublasResult<void> set_transpose(bool transposed, MatmulOperand operand) const;
  // With a bias: its address (attribute 8), then the stride when given (attribute 10); always the
  // epilogue code (attribute 7). A stride without a bias is not written.
  CublasResult<void> set_epilogue(std::optional<EpilogueActivation> activation, const CUdeviceptr* bias,
                                  std::optional<std::int64_t> bias_stride) const;

  cublasLtMatmulDesc_t handle = nullptr;

 private:
  explicit MatmulDesc(cublasLtMatmulDesc_t h) noexcept : handle(h) {}
};

class MatmulPref {
 public:
  static CublasResult<MatmulPref> new_();
  MatmulPref(MatmulPref&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
  MatmulPref& operator=(MatmulPref&&) = delete;
  ~MatmulPref() noexcept(false);

  // Attribute 1, the 8-byte count.
  CublasResult<void> set_workspace_size(std::uint64_t bytes) const;

  cublasLtMatmulPreference_t handle = nullptr;

 private:
  explicit MatmulPref(cublasLtMatmulPreference_t h) noexcept : handle(h) {}
};

}  // namespace devkin::cublaslt::safe
