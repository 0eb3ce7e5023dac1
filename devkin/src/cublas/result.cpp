#include "devkin/cublas/result.hpp"

#include "devkin/cublas/sys.hpp"

namespace devkin::cublas::result {

namespace {

namespace loaded = sys::loaded;

constexpr auto check = vendor_check<CublasError, cublasStatus_t>;

}  // namespace

CublasResult<cublasHandle_t> create_handle() {
  cublasHandle_t handle = nullptr;
  if (auto r = check(loaded::cublasCreate_v2(&handle)); !r) return tl::unexpected(r.error());
  return handle;
}

CublasResult<void> destroy_handle(cublasHandle_t handle) { return check(loaded::cublasDestroy_v2(handle)); }

CublasResult<void> set_stream(cublasHandle_t handle, cudaStream_t stream) {
  return check(loaded::cublasSetStream_v2(handle, stream));
}

CublasResult<void> set_pointer_mode(cublasHandle_t handle, cublasPointerMode_t mode) {
  return check(loaded::cublasSetPointerMode_v2(handle, mode));
}

CublasResult<cublasPointerMode_t> get_pointer_mode(cublasHandle_t handle) {
  cublasPointerMode_t mode{};
  if (auto r = check(loaded::cublasGetPointerMode_v2(handle, &mode)); !r) return tl::unexpected(r.error());
  return mode;
}

CublasResult<void> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                         const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy) {
  return check(loaded::cublasSgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy));
}

CublasResult<void> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                         const double* A, int lda, const double* x, int incx, const double* beta, double* y, int incy) {
  return check(loaded::cublasDgemv_v2(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy));
}

CublasResult<void> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                         const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                         float* C, int ldc) {
  return check(loaded::cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc));
}

CublasResult<void> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n, int k,
                         const double* alpha, const double* A, int lda, const double* B, int ldb, const double* beta,
                         double* C, int ldc) {
  return check(loaded::cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc));
}

CublasResult<void> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const float* alpha, const float* A, int lda,
                                         long long int strideA, const float* B, int ldb, long long int strideB,
                                         const float* beta, float* C, int ldc, long long int strideC, int batchCount) {
  return check(loaded::cublasSgemmStridedBatched(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb,
                                                 strideB, beta, C, ldc, strideC, batchCount));
}

CublasResult<void> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                         int m, int n, int k, const double* alpha, const double* A, int lda,
                                         long long int strideA, const double* B, int ldb, long long int strideB,
                                         const double* beta, double* C, int ldc, long long int strideC,
                                         int batchCount) {
  return check(loaded::cublasDgemmStridedBatched(handle, transa, transb, m, n, k, alpha, A, lda, strideA, B, ldb,
                                                 strideB, beta, C, ldc, strideC, batchCount));
}

CublasResult<void> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                           int k, const void* alpha, const void* A, cudaDataType Atype, int lda, const void* B,
                           cudaDataType Btype, int ldb, const void* beta, void* C, cudaDataType Ctype, int ldc,
                           cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  return check(loaded::cublasGemmEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, B, Btype, ldb, beta, C,
                                    Ctype, ldc, computeType, algo));
}

CublasResult<void> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                           int m, int n, int k, const void* alpha, const void* A, cudaDataType Atype,
                                           int lda, long long int strideA, const void* B, cudaDataType Btype, int ldb,
                                           long long int strideB, const void* beta, void* C, cudaDataType Ctype,
                                           int ldc, long long int strideC, int batchCount,
                                           cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  return check(loaded::cublasGemmStridedBatchedEx(handle, transa, transb, m, n, k, alpha, A, Atype, lda, strideA, B,
                                                  Btype, ldb, strideB, beta, C, Ctype, ldc, strideC, batchCount,
                                                  computeType, algo));
}

}  // namespace devkin::cublas::result
