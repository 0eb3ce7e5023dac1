// Prototypes of CUDA 12 vendor entry points that the CUDA 13 headers we build with no longer declare,
// in one place. Each is a function-pointer type named PFN_<entry point>, used where a wrapper calls it.
#pragma once

#include <cuda_runtime_api.h>

namespace devkin::runtime {
struct DeviceProp;
}

namespace devkin::vendor_prototypes {

// cudaGetDeviceProperties_v2(struct cudaDeviceProp* prop, int device). The record it fills is the
// CUDA 12 cudaDeviceProp of 1032 bytes, larger than the toolkit's, hence our own record type.
using PFN_cudaGetDeviceProperties_v2 = cudaError_t (*)(runtime::DeviceProp* prop, int device);

}  // namespace devkin::vendor_prototypes

// cuBLAS entry points whose names the toolkit's cublas_api.h also overloads, for C++ callers, with
// inline wrappers taking a cudaDataType compute type. These are the exported C functions, with the
// cublasComputeType_t compute type of the CUDA 12 prototype.
#ifdef CUBLAS_API_H_
namespace devkin::vendor_prototypes {

using cublasGemmEx_t = cublasStatus_t(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                                      int n, int k, const void* alpha, const void* A, cudaDataType Atype, int lda,
                                      const void* B, cudaDataType Btype, int ldb, const void* beta, void* C,
                                      cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
                                      cublasGemmAlgo_t algo);
using cublasGemmBatchedEx_t = cublasStatus_t(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                                             int m, int n, int k, const void* alpha, const void* const Aarray[],
                                             cudaDataType Atype, int lda, const void* const Barray[],
                                             cudaDataType Btype, int ldb, const void* beta, void* const Carray[],
                                             cudaDataType Ctype, int ldc, int batchCount,
                                             cublasComputeType_t computeType, cublasGemmAlgo_t algo);
using cublasGemmStridedBatchedEx_t = cublasStatus_t(cublasHandle_t handle, cublasOperation_t transa,
                                                    cublasOperation_t transb, int m, int n, int k, const void* alpha,
                                                    const void* A, cudaDataType Atype, int lda, long long int strideA,
                                                    const void* B, cudaDataType Btype, int ldb, long long int strideB,
                                                    const void* beta, void* C, cudaDataType Ctype, int ldc,
                                                    long long int strideC, int batchCount,
                                                    cublasComputeType_t computeType, cublasGemmAlgo_t algo);

}  // namespace devkin::vendor_prototypes

// The prototype of cuBLAS entry point `name`: the hand-declared one above where there is one (found
// through a DEVKIN_HAND_<name> probe), otherwise the toolkit's declaration.
#define DEVKIN_HAND_cublasGemmEx ~, ::devkin::vendor_prototypes::cublasGemmEx_t
#define DEVKIN_HAND_cublasGemmBatchedEx ~, ::devkin::vendor_prototypes::cublasGemmBatchedEx_t
#define DEVKIN_HAND_cublasGemmStridedBatchedEx ~, ::devkin::vendor_prototypes::cublasGemmStridedBatchedEx_t
#define DEVKIN_SECOND_(a, b, ...) b
#define DEVKIN_SECOND(...) DEVKIN_SECOND_(__VA_ARGS__)
#define DEVKIN_CUBLAS_PROTOTYPE(name) DEVKIN_SECOND(DEVKIN_HAND_##name, decltype(::name), ~)
#endif
