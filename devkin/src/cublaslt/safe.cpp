/*
 * Owns the cuBLASLt objects needed for matrix multiplication: the library handle with its scratch
 * memory and stream, the layouts, the descriptors and the preferences. Each new_ creates the raw
 * object through the result layer and wraps it at once, and each destructor gives it back. A
 * destructor cannot return an error, so a failed destroy is raised as a fault, which is why the
 * destructors are noexcept(false). The workspace also takes part in the context's memory budget,
 * through the same counter and limit that are checked before it is allocated.
 */
#include "devkin/cublaslt/safe.hpp"

#include <string>

#include "../driver/safe/faults.hpp"
#include "../util/text.hpp"
#include "devkin/counters.hpp"
#include "kav/fault.hpp"
#include "kav/metering.h"

namespace devkin::cublaslt::safe {

namespace {

using text::result_check_text;

// 4 MiB and 32 MiB, in bytes.
constexpr std::uint64_t kSmallWorkspace = 4194304;
constexpr std::uint64_t kLargeWorkspace = 33554432;

}  // namespace

// The steps of the device layer's alloc for bytes, repeated here so that the workspace stays unmetered.
driver::DriverResult<Workspace> Workspace::new_(Shared<driver::CudaStream> stream) {
  // Both references stay valid throughout, since the by-value stream parameter keeps the stream
  // alive until return.
  const driver::CudaStream& s = *stream;
  const driver::CudaContext& c = *s.ctx;
  if (auto bound = c.bind_to_thread(); !bound) return tl::unexpected(bound.error());
  auto major = c.attribute(CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR);
  if (!major) return tl::unexpected(major.error());
  // Compute capability 8.x and below gets 4 MiB; 9.0 and above gets 32 MiB.
  const std::uint64_t size = *major > 8 ? kLargeWorkspace : kSmallWorkspace;

  if (c.memory_tracking.load(std::memory_order_acquire)) {
    // A limit of 0 means that no budget is set. With a limit of 32 MiB and 30 MiB in use, a 4 MiB
    // workspace makes 34 and is refused, while reaching exactly 32 is allowed.
    if (const std::uint64_t limit = c.memory_limit.load(std::memory_order_acquire); limit != 0) {
      auto usage = c.device_memory_usage.read();
      if (!usage) driver::detail::fault_alloc_budget_lock(usage.error());
      std::uint64_t sum = 0;
      // A sum beyond 64 bits certainly exceeds the budget.
      const bool over = __builtin_add_overflow(**usage, size, &sum) || sum > limit;
      // The lock is given up before the exit call, so it is not held while that runs.
      usage->unlock();
      if (over) __metering_exit(82);
    }
  }
  if (auto bound = c.bind_to_thread(); !bound) return tl::unexpected(bound.error());
  auto address =
      c.has_async_alloc ? driver::result::malloc_async(s.cu_stream, size) : driver::result::malloc_sync(size);
  if (!address) return tl::unexpected(address.error());
  // Usage is counted only once the allocation has succeeded, so a failed one leaves nothing to
  // undo.
  if (c.memory_tracking.load(std::memory_order_acquire)) {
    auto usage = c.device_memory_usage.write();
    if (!usage) driver::detail::fault_alloc_accounting_lock(usage.error());
    **usage += size;
    usage->unlock();
    RTSigFuel::add_device_memory_used(size);
  }

  // The buffer takes over the address here, before the events are made, so that an early return
  // below has an owner to release it.
  Workspace workspace;
  workspace.size = size;
  workspace.buffer.stream = stream;
  workspace.buffer.cu_device_ptr = *address;
  workspace.buffer.len = size;
  if (c.is_event_tracking()) {
    // A failed event releases the buffer formed so far, which frees the memory and uncounts it rather
    // than leaking memory no record owns.
    auto read_event = c.new_event();
    if (!read_event) return tl::unexpected(read_event.error());
    workspace.buffer.read_event.emplace(std::move(*read_event));
    auto write_event = c.new_event();
    if (!write_event) return tl::unexpected(write_event.error());
    workspace.buffer.write_event.emplace(std::move(*write_event));
  }
  return workspace;
}

// A failed handle is returned as an error, but a failed workspace is a fault: its DriverError does
// not fit the CublasError of this result.
CublasResult<CudaBlasLT> CudaBlasLT::new_(Shared<driver::CudaStream> stream) {
  auto handle = result::create_handle();
  if (!handle) return tl::unexpected(handle.error());
  auto workspace = Workspace::new_(stream);
  if (!workspace) {
    // The handle is not kept by anything, so it goes before the fault; its own failure cannot be told.
    (void)result::destroy_handle(*handle);
    kav::fault(result_check_text(workspace.error().debug_text()));
  }
  return CudaBlasLT(std::move(*workspace), std::move(stream), *handle);
}

// The exchange nulls the member before the destroy call, so a fault raised here cannot lead to a
// second destroy of the same handle.
CudaBlasLT::~CudaBlasLT() noexcept(false) {
  if (cublasLtHandle_t handle = std::exchange(handle_, nullptr); handle != nullptr) {
    if (auto r = result::destroy_handle(handle); !r) kav::fault(result_check_text(r.error().debug_text()));
  }
}

CublasResult<MatrixLayout> MatrixLayout::new_(cudaDataType type, std::uint64_t rows, std::uint64_t cols,
                                              std::int64_t ld) {
  auto layout = result::create_matrix_layout(type, rows, cols, ld);
  if (!layout) return tl::unexpected(layout.error());
  return MatrixLayout(*layout);
}

MatrixLayout::~MatrixLayout() noexcept(false) {
  if (auto h = std::exchange(handle, nullptr); h != nullptr) {
    if (auto r = result::destroy_matrix_layout(h); !r)
      kav::fault("Unable to destroy matrix layout: " + r.error().debug_text());
  }
}

// The stride is the distance in elements between the starts of neighbouring matrices. If the
// second call fails, the count set by the first stays in the layout.
CublasResult<void> MatrixLayout::set_batch(std::int32_t count, std::int64_t stride) const {
  if (auto r = result::set_matrix_layout_attribute(handle, CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT, &count, sizeof count);
      !r)
    return r;
  return result::set_matrix_layout_attribute(handle, CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET, &stride,
                                             sizeof stride);
}

CublasResult<MatmulDesc> MatmulDesc::new_(cublasComputeType_t compute_type, cudaDataType scale_type) {
  auto desc = result::create_matmul_desc(compute_type, scale_type);
  if (!desc) return tl::unexpected(desc.error());
  return MatmulDesc(*desc);
}

MatmulDesc::~MatmulDesc() noexcept(false) {
  if (auto h = std::exchange(handle, nullptr); h != nullptr) {
    if (auto r = result::destroy_matmul_desc(h); !r)
      kav::fault("Unable to destroy matmul desc: " + r.error().debug_text());
  }
}

// The attributes for the operands are consecutive, so the operand's value is used as an offset: 0
// selects CUBLASLT_MATMUL_DESC_TRANSA and 1 the one after it, TRANSB. The values of MatmulOperand
// must keep that order.
CublasResult<void> MatmulDesc::set_transpose(bool transposed, MatmulOperand operand) const {
  const std::int32_t value = transposed ? CUBLAS_OP_T : CUBLAS_OP_N;
  const auto attr =
      static_cast<cublasLtMatmulDescAttributes_t>(CUBLASLT_MATMUL_DESC_TRANSA + static_cast<std::uint32_t>(operand));
  return result::set_matmul_desc_attribute(handle, attr, &value, sizeof value);
}

// A null bias means no bias, and bias_stride is then ignored. An early error leaves the attributes
// already set in place.
CublasResult<void> MatmulDesc::set_epilogue(std::optional<EpilogueActivation> activation, const CUdeviceptr* bias,
                                            std::optional<std::int64_t> bias_stride) const {
  if (bias != nullptr) {
    // The attribute's value is the device address itself, so bias, which points to that address on
    // the host, is passed as it is.
    if (auto r = result::set_matmul_desc_attribute(handle, CUBLASLT_MATMUL_DESC_BIAS_POINTER, bias, sizeof *bias); !r)
      return r;
    if (bias_stride) {
      const std::int64_t stride = *bias_stride;
      if (auto r =
              result::set_matmul_desc_attribute(handle, CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE, &stride, sizeof stride);
          !r)
        return r;
    }
  }
  // Activation and bias share one attribute, so each pair needs its own constant: GELU with a bias
  // gives GELU_BIAS, and neither gives DEFAULT. An empty activation equals neither enumerator and
  // keeps the value chosen here.
  std::uint32_t epilogue = bias != nullptr ? CUBLASLT_EPILOGUE_BIAS : CUBLASLT_EPILOGUE_DEFAULT;
  if (activation == EpilogueActivation::ReLU)
    epilogue = bias != nullptr ? CUBLASLT_EPILOGUE_RELU_BIAS : CUBLASLT_EPILOGUE_RELU;
  if (activation == EpilogueActivation::GELU)
    epilogue = bias != nullptr ? CUBLASLT_EPILOGUE_GELU_BIAS : CUBLASLT_EPILOGUE_GELU;
  return result::set_matmul_desc_attribute(handle, CUBLASLT_MATMUL_DESC_EPILOGUE, &epilogue, sizeof epilogue);
}

CublasResult<MatmulPref> MatmulPref::new_() {
  auto pref = result::create_matmul_pref();
  if (!pref) return tl::unexpected(pref.error());
  return MatmulPref(*pref);
}

MatmulPref::~MatmulPref() noexcept(false) {
  if (auto h = std::exchange(handle, nullptr); h != nullptr) {
    if (auto r = result::destroy_matmul_pref(h); !r)
      kav::fault("Unable to destroy matmul pref: " + r.error().debug_text());
  }
}

// This caps the algorithms the heuristic may choose, so it has to be set before the query and must
// not exceed the workspace later passed to matmul.
CublasResult<void> MatmulPref::set_workspace_size(std::uint64_t bytes) const {
  return result::set_matmul_pref_attribute(handle, CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES, &bytes, sizeof bytes);
}

}  // namespace devkin::cublaslt::safe
