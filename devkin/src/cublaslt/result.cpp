/*
 * Wraps the cuBLASLt C calls so that a failing status comes back as a CublasError inside the
 * result. Each wrapper takes its entry point from the table behind culib() and passes the returned
 * status through check. Nothing here owns a handle: the caller must give whatever a create
 * function returns to the matching destroy function. A multiplication needs a handle, a descriptor
 * and the layouts first; the heuristic query then picks an algorithm for matmul to run.
 */
#include "devkin/cublaslt/result.hpp"

#include "devkin/cublaslt/sys.hpp"

namespace devkin::cublaslt::result {

namespace {

using namespace sys;

constexpr auto check = vendor_check<CublasError, cublasStatus_t>;

#define LT(name) DEVKIN_VENDOR_ENTRY(culib(), name)

}  // namespace

CublasResult<cublasLtHandle_t> create_handle() {
  cublasLtHandle_t handle = nullptr;
  if (auto r = check(LT(cublasLtCreate)(&handle)); !r) return tl::unexpected(r.error());
  return handle;
}

CublasResult<void> destroy_handle(cublasLtHandle_t handle) { return check(LT(cublasLtDestroy)(handle)); }

// ld counts elements, not bytes. cuBLASLt layouts are column-major by default, so a dense matrix
// of 3 rows and 5 columns has ld 3.
CublasResult<cublasLtMatrixLayout_t> create_matrix_layout(cudaDataType type, std::uint64_t rows, std::uint64_t cols,
                                                          std::int64_t ld) {
  cublasLtMatrixLayout_t layout = nullptr;
  if (auto r = check(LT(cublasLtMatrixLayoutCreate)(&layout, type, rows, cols, ld)); !r)
    return tl::unexpected(r.error());
  return layout;
}

// buf is untyped, so the compiler cannot catch a mismatch: it must point to a value of the type
// this attribute expects, and size must be that type's size.
CublasResult<void> set_matrix_layout_attribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr,
                                               const void* buf, std::size_t size) {
  return check(LT(cublasLtMatrixLayoutSetAttribute)(layout, attr, buf, size));
}

CublasResult<void> destroy_matrix_layout(cublasLtMatrixLayout_t layout) {
  return check(LT(cublasLtMatrixLayoutDestroy)(layout));
}

CublasResult<cublasLtMatmulDesc_t> create_matmul_desc(cublasComputeType_t compute_type, cudaDataType scale_type) {
  cublasLtMatmulDesc_t desc = nullptr;
  if (auto r = check(LT(cublasLtMatmulDescCreate)(&desc, compute_type, scale_type)); !r)
    return tl::unexpected(r.error());
  return desc;
}

CublasResult<void> set_matmul_desc_attribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                             const void* buf, std::size_t size) {
  return check(LT(cublasLtMatmulDescSetAttribute)(desc, attr, buf, size));
}

CublasResult<void> destroy_matmul_desc(cublasLtMatmulDesc_t desc) { return check(LT(cublasLtMatmulDescDestroy)(desc)); }

CublasResult<cublasLtMatmulPreference_t> create_matmul_pref() {
  cublasLtMatmulPreference_t pref = nullptr;
  if (auto r = check(LT(cublasLtMatmulPreferenceCreate)(&pref)); !r) return tl::unexpected(r.error());
  return pref;
}

CublasResult<void> set_matmul_pref_attribute(cublasLtMatmulPreference_t pref, cublasLtMatmulPreferenceAttributes_t attr,
                                             const void* buf, std::size_t size) {
  return check(LT(cublasLtMatmulPreferenceSetAttribute)(pref, attr, buf, size));
}

CublasResult<void> destroy_matmul_pref(cublasLtMatmulPreference_t pref) {
  return check(LT(cublasLtMatmulPreferenceDestroy)(pref));
}

// Asks for one candidate only, so a single struct serves as the output array and returned can be
// just 0 or 1.
CublasResult<cublasLtMatmulHeuristicResult_t> get_matmul_algo_heuristic(
    cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, cublasLtMatrixLayout_t a_layout,
    cublasLtMatrixLayout_t b_layout, cublasLtMatrixLayout_t c_layout, cublasLtMatrixLayout_t d_layout,
    cublasLtMatmulPreference_t pref) {
  cublasLtMatmulHeuristicResult_t heuristic{};
  int returned = 0;
  if (auto r = check(LT(cublasLtMatmulAlgoGetHeuristic)(handle, desc, a_layout, b_layout, c_layout, d_layout, pref, 1,
                                                        &heuristic, &returned));
      !r)
    return tl::unexpected(r.error());
  // Finding no algorithm is not a failing status. Without this test the zeroed struct would pass
  // as a match, because its state of 0 equals CUBLAS_STATUS_SUCCESS.
  if (returned == 0) return tl::unexpected(CublasError(CUBLAS_STATUS_NOT_SUPPORTED));
  // The candidate carries its own status, separate from that of the call, and is usable only if
  // this one is success too.
  if (heuristic.state != CUBLAS_STATUS_SUCCESS)
    return tl::unexpected(CublasError(static_cast<std::uint32_t>(heuristic.state)));
  return heuristic;
}

// The parameters are not in the library's order: beta stands next to alpha here but goes after
// b_layout in the call. Both are untyped pointers, so a swap would still compile.
CublasResult<void> matmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha, const void* beta,
                          const void* a, cublasLtMatrixLayout_t a_layout, const void* b,
                          cublasLtMatrixLayout_t b_layout, const void* c, cublasLtMatrixLayout_t c_layout, void* d,
                          cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo, void* workspace,
                          std::size_t workspace_size, cudaStream_t stream) {
  return check(LT(cublasLtMatmul)(handle, desc, alpha, a, a_layout, b, b_layout, beta, c, c_layout, d, d_layout, algo,
                                  workspace, workspace_size, stream));
}

}  // namespace devkin::cublaslt::result
