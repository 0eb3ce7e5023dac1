// cuBLASLt with every status turned into a result. Unmetered: no call charges fuel or signs. Each
// operation loads the cuBLASLt table if need be, makes one call with the arguments unchanged and
// returns success or the status as a CublasError.
#pragma once

#include <cublasLt.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "devkin/cublas_status.hpp"
#include "devkin/vendor_error.hpp"

namespace devkin::cublaslt {

// A cuBLAS status reported by cuBLASLt; a type of its own beside the cuBLAS wrapper's, with the same texts.
DEVKIN_VENDOR_ERROR(CublasError, status, cublas_status_name);

template <class T>
using CublasResult = tl::expected<T, CublasError>;

namespace result {

CublasResult<cublasLtHandle_t> create_handle();
CublasResult<void> destroy_handle(cublasLtHandle_t handle);
CublasResult<cublasLtMatrixLayout_t> create_matrix_layout(cudaDataType type, std::uint64_t rows, std::uint64_t cols,
                                                          std::int64_t ld);
CublasResult<void> set_matrix_layout_attribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr,
                                               const void* buf, std::size_t size);
CublasResult<void> destroy_matrix_layout(cublasLtMatrixLayout_t layout);
CublasResult<cublasLtMatmulDesc_t> create_matmul_desc(cublasComputeType_t compute_type, cudaDataType scale_type);
CublasResult<void> set_matmul_desc_attribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                             const void* buf, std::size_t size);
CublasResult<void> destroy_matmul_desc(cublasLtMatmulDesc_t desc);
CublasResult<cublasLtMatmulPreference_t> create_matmul_pref();
CublasResult<void> set_matmul_pref_attribute(cublasLtMatmulPreference_t pref, cublasLtMatmulPreferenceAttributes_t attr,
                                             const void* buf, std::size_t size);
CublasResult<void> destroy_matmul_pref(cublasLtMatmulPreference_t pref);
// Asks for exactly one algorithm: an empty answer is CUBLAS_STATUS_NOT_SUPPORTED, a non-zero state the
// CublasError of that state.
CublasResult<cublasLtMatmulHeuristicResult_t> get_matmul_algo_heuristic(
    cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, cublasLtMatrixLayout_t a_layout,
    cublasLtMatrixLayout_t b_layout, cublasLtMatrixLayout_t c_layout, cublasLtMatrixLayout_t d_layout,
    cublasLtMatmulPreference_t pref);
// beta comes right after alpha here and moves to its eighth place in the call.
CublasResult<void> matmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha, const void* beta,
                          const void* a, cublasLtMatrixLayout_t a_layout, const void* b,
                          cublasLtMatrixLayout_t b_layout, const void* c, cublasLtMatrixLayout_t c_layout, void* d,
                          cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo, void* workspace,
                          std::size_t workspace_size, cudaStream_t stream);

}  // namespace result
}  // namespace devkin::cublaslt
