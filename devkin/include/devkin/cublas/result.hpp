// cuBLAS with every status turned into a result: CublasError and the result layer. Every call goes
// through its metered entry (devkin/cublas/sys.hpp), so it is charged and signed before the library
// runs, also when it then fails. Arguments pass unchanged, in the order and with the types of the
// CUDA 12 prototypes; nothing is tested, converted or retried.
#pragma once

#include <cublas_api.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "devkin/cublas_status.hpp"
#include "devkin/vendor_error.hpp"

namespace devkin::cublas {

// A cuBLAS status other than success: "CublasError(<status name>)", e.g.
// CublasError(CUBLAS_STATUS_EXECUTION_FAILED).
DEVKIN_VENDOR_ERROR(CublasError, status, cublas_status_name);

template <class T>
using CublasResult = tl::expected<T, CublasError>;

namespace result {

CublasResult<cublasHandle_t> create_handle();
CublasResult<void> destroy_handle(cublasHandle_t handle);
// An empty stream is the default stream.
CublasResult<void> set_stream(cublasHandle_t handle, cudaStream_t stream);
CublasResult<void> set_pointer_mode(cublasHandle_t handle, cublasPointerMode_t mode);
CublasResult<cublasPointerMode_t> get_pointer_mode(cublasHandle_t handle);

CublasResult<void> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                         const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy);
CublasResult<void> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                         const double* A, int lda, const double* x, int incx, const double* beta, double* y, int incy);
CublasResult<void> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                         const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                         float* C, int ldc);
CublasResult<void> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                         const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta,
                         double* C, int ldc);
CublasResult<void> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const float* alpha, const float* A, int lda,
                                         long long int strideA, const float* B, int ldb, long long int strideB,
                                         const float* beta, float* C, int ldc, long long int strideC, int batchCount);
CublasResult<void> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const double* alpha, const double* A, int lda,
                                         long long int strideA, const double* B, int ldb, long long int strideB,
                                         const double* beta, double* C, int ldc, long long int strideC, int batchCount);
CublasResult<void> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           int k, const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B,
                           cudaDataType Btype, int ldb, const void* beta, void* C, cudaDataType Ctype, int ldc,
                           cublasComputeType_t computeType, cublasGemmAlgo_t algo);
CublasResult<void> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                           int m, int n, int k, const void* alpha, const void* A, cudaDataType Atype,
                                           int lda, long long int strideA, const void* B, cudaDataType Btype, int ldb,
                                           long long int strideB, const void* beta, void* C, cudaDataType Ctype,
                                           int ldc, long long int strideC, int batchCount,
                                           cublasComputeType_t computeType, cublasGemmAlgo_t algo);

}  // namespace result
}  // namespace devkin::cublas
