// A cuBLAS stand-in on simgpu: handles with their stream and pointer mode, and the matrix-vector and
// matrix-matrix products of 32- and 64-bit floats (column-major, as cuBLAS), computed in stream order.
#include <cublas_api.h>

#include <vector>

#include "standin.hpp"

// The state behind a cublasHandle_t, which cuBLAS's header declares as a pointer to this struct;
// it therefore has to sit outside the unnamed namespace. A new handle starts on the null stream
// and reads its scalars from the host.
struct cublasContext {
  cudaStream_t stream = nullptr;
  cublasPointerMode_t mode = CUBLAS_POINTER_MODE_HOST;
};

namespace {

// These two fix the status type. An entry point begins with ENTER and returns through DONE under
// the same name, which is why the shared helpers below take the name as a parameter.
#define ENTER(...) VENDOR_ENTER(cublasStatus_t, __VA_ARGS__)
#define DONE(name, status) VENDOR_DONE(cublasStatus_t, name, status)

// Success means that the work was accepted by the stream, not that it has run, so results may be
// read only after the stream is synchronized. The work can outlive the call that queued it and
// must hold its arguments by value.
cublasStatus_t queued(const char* name, cudaStream_t stream, std::function<void()> work) {
  if (standin::enqueue(stream, std::move(work)) != CUDA_SUCCESS) return DONE(name, CUBLAS_STATUS_EXECUTION_FAILED);
  return DONE(name, CUBLAS_STATUS_SUCCESS);
}

// A scalar read at call time from the host, or in stream order from the device.
template <class T>
struct Scalar {
  // A non-null device pointer decides which of the two is used; value counts only while device is
  // null.
  T value{};
  const T* device = nullptr;
  // For a device scalar this reads memory at the moment it is called. It belongs inside the queued
  // work, where an earlier job on the same stream may just have written the scalar.
  T get() const { return device != nullptr ? *device : value; }
};

// Settles the pointer mode at call time, so changing the handle's mode later does not affect work
// already queued. In host mode *p is copied at once and the caller's variable may go away after
// the call; p must point to a value even when the product is empty. In device mode the memory
// behind p must last until the work has run.
template <class T>
Scalar<T> scalar(const cublasContext* h, const T* p) {
  Scalar<T> s;
  if (h->mode == CUBLAS_POINTER_MODE_DEVICE)
    s.device = p;
  else
    s.value = *p;
  return s;
}

// Element (i, j) of op(M) for a column-major M with leading dimension ld.
template <class T>
T element(const T* m, int ld, cublasOperation_t op, int i, int j) {
  // With ld = 3, element (1, 2) is m[1 + 2 * 3] = m[7] untransposed and m[2 + 1 * 3] = m[5]
  // transposed. The index is widened before the multiplication, so large matrices do not overflow
  // int. Whatever is not CUBLAS_OP_N is read as transposed, so callers check valid_op first.
  return op == CUBLAS_OP_N ? m[i + static_cast<long long>(j) * ld] : m[j + static_cast<long long>(i) * ld];
}

// Computes C = alpha * op(A) * op(B) + beta * C, where op(A) is m by k, op(B) is k by n and C is m
// by n. C is written while A and B are still being read, so it must not overlap them.
template <class T>
void gemm_one(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, T alpha, const T* a, int lda, const T* b,
              int ldb, T beta, T* c, int ldc) {
  for (int j = 0; j < n; ++j)
    for (int i = 0; i < m; ++i) {
      // With k = 0 the sum stays 0 and the entry is just scaled by beta.
      T sum = 0;
      for (int p = 0; p < k; ++p) sum += element(a, lda, ta, i, p) * element(b, ldb, tb, p, j);
      T& out = c[i + static_cast<long long>(j) * ldc];
      // A beta of zero must not read C: the memory may be uninitialised, and 0 * NaN would be NaN.
      // Otherwise, with alpha = 2, sum = 3, beta = 0.5 and an old value of 4, the entry becomes 6
      // + 2 = 8.
      out = alpha * sum + (beta == T(0) ? T(0) : beta * out);
    }
}

// The conjugate transpose is not accepted, though for real numbers it equals the transpose;
// callers get CUBLAS_STATUS_INVALID_VALUE.
bool valid_op(cublasOperation_t op) { return op == CUBLAS_OP_N || op == CUBLAS_OP_T; }

// All the matrix products end here. sa, sb and sc are the distances between consecutive matrices,
// counted in elements and not in bytes; a single product comes in as a batch of 1 with strides of
// 0.
template <class T>
cublasStatus_t gemm_batched(const char* name, cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m,
                            int n, int k, const T* alpha, const T* a, int lda, long long sa, const T* b, int ldb,
                            long long sb, const T* beta, T* c, int ldc, long long sc, int batch) {
  if (h == nullptr) return DONE(name, CUBLAS_STATUS_NOT_INITIALIZED);
  // A column of C must fit its leading dimension, which is at least 1 even for an empty matrix: m
  // = 4 with ldc = 3 is refused, and so is m = 0 with ldc = 0. Sizes of zero are otherwise valid.
  if (!valid_op(ta) || !valid_op(tb) || m < 0 || n < 0 || k < 0 || batch < 0 || ldc < (m > 1 ? m : 1))
    return DONE(name, CUBLAS_STATUS_INVALID_VALUE);
  // Read after the checks, so a refused call does not touch alpha or beta.
  const Scalar<T> al = scalar(h, alpha), be = scalar(h, beta);
  // The copy takes the scalars and the matrix pointers, not the matrices, which must stay
  // allocated until the stream has run. The handle is not captured.
  return queued(name, h->stream, [=] {
    // With sa = 16, matrix 2 of the batch starts at a + 32. A batch of 0 queues work that does
    // nothing and still reports success.
    for (int i = 0; i < batch; ++i)
      gemm_one(ta, tb, m, n, k, al.get(), a + i * sa, lda, b + i * sb, ldb, be.get(), c + i * sc, ldc);
  });
}

// Computes y = alpha * op(A) * x + beta * y in stream order, with the same treatment of scalars
// and pointers as the matrix products.
template <class T>
cublasStatus_t gemv(const char* name, cublasHandle_t h, cublasOperation_t trans, int m, int n, const T* alpha,
                    const T* a, int lda, const T* x, int incx, const T* beta, T* y, int incy) {
  if (h == nullptr) return DONE(name, CUBLAS_STATUS_NOT_INITIALIZED);
  // An increment of zero is refused because all entries of the vector would fall on one element.
  if (!valid_op(trans) || m < 0 || n < 0 || incx == 0 || incy == 0) return DONE(name, CUBLAS_STATUS_INVALID_VALUE);
  const Scalar<T> al = scalar(h, alpha), be = scalar(h, beta);
  return queued(name, h->stream, [=] {
    // m and n describe A as stored, so a transpose swaps the lengths of the vectors. For a 2 by 3
    // matrix, y has 2 entries and x has 3; transposed, y has 3 and x has 2.
    const int rows = trans == CUBLAS_OP_N ? m : n, cols = trans == CUBLAS_OP_N ? n : m;
    for (int i = 0; i < rows; ++i) {
      T sum = 0;
      for (int j = 0; j < cols; ++j) sum += element(a, lda, trans, i, j) * x[j * incx];
      // As in gemm_one, y is not read when beta is zero, so it may start uninitialised.
      y[i * incy] = al.get() * sum + (be.get() == T(0) ? T(0) : be.get() * y[i * incy]);
    }
  });
}

// The Ex forms for matching 32- or 64-bit float types and compute types; anything else is not supported.
cublasStatus_t gemm_ex(const char* name, cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                       int k, const void* alpha, const void* A, cudaDataType at, int lda, long long int sa,
                       const void* B, cudaDataType bt, int ldb, long long int sb, const void* beta, void* C,
                       cudaDataType ct, int ldc, long long int sc, int batch, cublasComputeType_t compute) {
  // The void pointers are cast according to these type codes, and alpha and beta are read in the
  // compute type, so all four have to agree. A 64-bit C with 32-bit inputs, for instance, falls
  // through to CUBLAS_STATUS_NOT_SUPPORTED. The types are checked before the handle, so a null
  // handle with unsupported types gives that status too.
  if (at == CUDA_R_32F && bt == CUDA_R_32F && ct == CUDA_R_32F && compute == CUBLAS_COMPUTE_32F)
    return gemm_batched(name, h, ta, tb, m, n, k, static_cast<const float*>(alpha), static_cast<const float*>(A), lda,
                        sa, static_cast<const float*>(B), ldb, sb, static_cast<const float*>(beta),
                        static_cast<float*>(C), ldc, sc, batch);
  if (at == CUDA_R_64F && bt == CUDA_R_64F && ct == CUDA_R_64F && compute == CUBLAS_COMPUTE_64F)
    return gemm_batched(name, h, ta, tb, m, n, k, static_cast<const double*>(alpha), static_cast<const double*>(A), lda,
                        sa, static_cast<const double*>(B), ldb, sb, static_cast<const double*>(beta),
                        static_cast<double*>(C), ldc, sc, batch);
  return DONE(name, CUBLAS_STATUS_NOT_SUPPORTED);
}

}  // namespace

extern "C" {

// The caller owns the new handle until it passes it to cublasDestroy_v2.
cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  ENTER("cublasCreate_v2", nullptr);
  *handle = standin::made<cublasContext>();
  return DONE("cublasCreate_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  ENTER("cublasDestroy_v2", "handle=%p", static_cast<void*>(handle));
  if (handle == nullptr) return DONE("cublasDestroy_v2", CUBLAS_STATUS_NOT_INITIALIZED);
  // Work already queued holds its own copies of the scalars and pointers, so it does not depend on
  // the handle staying alive.
  standin::destroyed(handle);
  return DONE("cublasDestroy_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t stream) {
  ENTER("cublasSetStream_v2", "handle=%p, stream=%p", static_cast<void*>(handle), static_cast<void*>(stream));
  if (handle == nullptr) return DONE("cublasSetStream_v2", CUBLAS_STATUS_NOT_INITIALIZED);
  // The handle keeps the stream without owning it. Products read this field when they are called,
  // so work queued earlier stays on its old stream.
  handle->stream = stream;
  return DONE("cublasSetStream_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* stream) {
  ENTER("cublasGetStream_v2", "handle=%p", static_cast<void*>(handle));
  if (handle == nullptr) return DONE("cublasGetStream_v2", CUBLAS_STATUS_NOT_INITIALIZED);
  *stream = handle->stream;
  return DONE("cublasGetStream_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  ENTER("cublasSetPointerMode_v2", "handle=%p, mode=%d", static_cast<void*>(handle), static_cast<int>(mode));
  if (handle == nullptr) return DONE("cublasSetPointerMode_v2", CUBLAS_STATUS_NOT_INITIALIZED);
  // Checked before the assignment, so a refused value leaves the previous mode in force.
  if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE)
    return DONE("cublasSetPointerMode_v2", CUBLAS_STATUS_INVALID_VALUE);
  handle->mode = mode;
  return DONE("cublasSetPointerMode_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  ENTER("cublasGetPointerMode_v2", "handle=%p", static_cast<void*>(handle));
  if (handle == nullptr) return DONE("cublasGetPointerMode_v2", CUBLAS_STATUS_NOT_INITIALIZED);
  *mode = handle->mode;
  return DONE("cublasGetPointerMode_v2", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t h, cublasOperation_t trans, int m, int n, const float* alpha,
                              const float* A, int lda, const float* x, int incx, const float* beta, float* y,
                              int incy) {
  ENTER("cublasSgemv_v2", "m=%d, n=%d", m, n);
  return gemv("cublasSgemv_v2", h, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t h, cublasOperation_t trans, int m, int n, const double* alpha,
                              const double* A, int lda, const double* x, int incx, const double* beta, double* y,
                              int incy) {
  ENTER("cublasDgemv_v2", "m=%d, n=%d", m, n);
  return gemv("cublasDgemv_v2", h, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                              const float* alpha, const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  ENTER("cublasSgemm_v2", "m=%d, n=%d, k=%d", m, n, k);
  // The zeros are the strides and the 1 is the batch count, so the loop runs once, on the matrices
  // as passed.
  return gemm_batched("cublasSgemm_v2", h, ta, tb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                              const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  ENTER("cublasDgemm_v2", "m=%d, n=%d, k=%d", m, n, k);
  return gemm_batched("cublasDgemm_v2", h, ta, tb, m, n, k, alpha, A, lda, 0, B, ldb, 0, beta, C, ldc, 0, 1);
}

cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                                         int k, const float* alpha, const float* A, int lda, long long int sa,
                                         const float* B, int ldb, long long int sb, const float* beta, float* C,
                                         int ldc, long long int sc, int batch) {
  ENTER("cublasSgemmStridedBatched", "m=%d, n=%d, k=%d, batch=%d", m, n, k, batch);
  return gemm_batched("cublasSgemmStridedBatched", h, ta, tb, m, n, k, alpha, A, lda, sa, B, ldb, sb, beta, C, ldc, sc,
                      batch);
}

cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                                         int k, const double* alpha, const double* A, int lda, long long int sa,
                                         const double* B, int ldb, long long int sb, const double* beta, double* C,
                                         int ldc, long long int sc, int batch) {
  ENTER("cublasDgemmStridedBatched", "m=%d, n=%d, k=%d, batch=%d", m, n, k, batch);
  return gemm_batched("cublasDgemmStridedBatched", h, ta, tb, m, n, k, alpha, A, lda, sa, B, ldb, sb, beta, C, ldc, sc,
                      batch);
}

cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n,
                                          int k, const void* alpha, const void* A, cudaDataType at, int lda,
                                          long long int sa, const void* B, cudaDataType bt, int ldb, long long int sb,
                                          const void* beta, void* C, cudaDataType ct, int ldc, long long int sc,
                                          int batch, cublasComputeType_t compute, cublasGemmAlgo_t) {
  // The algorithm parameter is left unnamed because it has no effect: the product is computed the
  // same way for any choice. The compute type is logged as its number.
  ENTER("cublasGemmStridedBatchedEx", "m=%d, n=%d, k=%d, batch=%d, compute=%d", m, n, k, batch,
        static_cast<int>(compute));
  return gemm_ex("cublasGemmStridedBatchedEx", h, ta, tb, m, n, k, alpha, A, at, lda, sa, B, bt, ldb, sb, beta, C, ct,
                 ldc, sc, batch, compute);
}

cublasStatus_t cublasGemmEx(cublasHandle_t h, cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k,
                            const void* alpha, const void* A, cudaDataType at, int lda, const void* B, cudaDataType bt,
                            int ldb, const void* beta, void* C, cudaDataType ct, int ldc, cublasComputeType_t compute,
                            cublasGemmAlgo_t) {
  ENTER("cublasGemmEx", "m=%d, n=%d, k=%d, compute=%d", m, n, k, static_cast<int>(compute));
  // A single product again, with strides of 0 and a batch of 1, so both Ex entry points accept the
  // same type combinations.
  return gemm_ex("cublasGemmEx", h, ta, tb, m, n, k, alpha, A, at, lda, 0, B, bt, ldb, 0, beta, C, ct, ldc, 0, 1,
                 compute);
}

}  // extern "C"
