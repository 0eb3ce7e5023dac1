// A cuBLASLt stand-in on simgpu: handles, matrix layouts, matmul descriptors and preferences with
// their attributes, a heuristic that offers one algorithm, and a float matmul with the bias and ReLU
// epilogues, computed in stream order.
//
// Knobs (vendor_set_knob): "lt.heuristic_count" algorithms the heuristic returns (default 1),
// "lt.heuristic_state" the state of the one it returns (default 0).
#include <cublasLt.h>

#include <cstring>

#include "standin.hpp"

// Callers build layouts, a matmul descriptor and a preference, ask the heuristic for an algorithm,
// then pass all but the preference to the matmul. The opaque handles are addresses of the small
// structs below, cast on creation and cast back by as(). The setters only store values; they take
// effect when the heuristic reads the workspace limit or when the matmul reads the descriptor and
// layouts. The heuristic marks its algorithm with a number that the matmul checks before it
// accepts the work. The matmul copies what it needs into a function queued on the stream, so the
// arithmetic is separate from the argument checks. The context itself carries no state.
struct cublasLtContext {
  int unused = 0;
};

namespace {

#define ENTER(...) VENDOR_ENTER(cublasStatus_t, __VA_ARGS__)
#define DONE(name, status) VENDOR_DONE(cublasStatus_t, name, status)

// Shape of one column-major matrix: element (i, j) lies at index i + j * ld, so ld counts elements
// between columns, not bytes. The first four fields come from the create call in this order, the
// other two from attributes.
struct Layout {
  cudaDataType type;
  std::uint64_t rows, cols;
  std::int64_t ld;
  std::int32_t batch = 1;
  std::int64_t stride = 0;
};

// Holds what the matmul reads at call time. trans is indexed by operand (0 for A, 1 for B, 2 for
// C), and zero means not transposed. epilogue is a bit mask, and bias keeps a device address as a
// plain 64-bit number, with 0 for no bias.
struct Desc {
  cublasComputeType_t compute;
  cudaDataType scale;
  std::int32_t trans[3] = {0, 0, 0};
  std::uint32_t epilogue = CUBLASLT_EPILOGUE_DEFAULT;
  std::uint64_t bias = 0;
};

// The workspace limit starts at 0, so a preference without the attribute makes the heuristic
// report a workspace of 0 bytes.
struct Pref {
  std::uint64_t max_workspace = 0;
};

// Undoes the cast made by the matching create call. Nothing checks the type, so T must be the
// struct that the handle was created from.
template <class T, class H>
T* as(H h) {
  return reinterpret_cast<T*>(h);
}

// The attribute value as a number for the log: 4- and 8-byte values, in the widths the wrappers write.
long long value_of(const void* buf, std::size_t size) {
  if (size == 4) {
    std::int32_t v;
    std::memcpy(&v, buf, 4);
    return v;
  }
  if (size == 8) {
    long long v;
    std::memcpy(&v, buf, 8);
    return v;
  }
  return -1;
}

// Takes the expected width from the field it fills, so the field types above define which sizes
// the setters accept. A 4-byte buffer for the 8-byte stride, for example, returns false and leaves
// the field as it was.
template <class T>
bool read_value(T* out, const void* buf, std::size_t size) {
  if (size != sizeof(T)) return false;
  std::memcpy(out, buf, sizeof(T));
  return true;
}

}  // namespace

extern "C" {

cublasStatus_t cublasLtCreate(cublasLtHandle_t* handle) {
  ENTER("cublasLtCreate", nullptr);
  *handle = standin::made<cublasLtContext>();
  return DONE("cublasLtCreate", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtDestroy(cublasLtHandle_t handle) {
  ENTER("cublasLtDestroy", "handle=%p", static_cast<void*>(handle));
  // A null handle is reported as not initialised and never reaches standin::destroyed.
  if (handle == nullptr) return DONE("cublasLtDestroy", CUBLAS_STATUS_NOT_INITIALIZED);
  standin::destroyed(handle);
  return DONE("cublasLtDestroy", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatrixLayoutCreate(cublasLtMatrixLayout_t* layout, cudaDataType type, uint64_t rows,
                                          uint64_t cols, int64_t ld) {
  ENTER("cublasLtMatrixLayoutCreate", "type=%d, rows=%llu, cols=%llu, ld=%lld", static_cast<int>(type),
        static_cast<unsigned long long>(rows), static_cast<unsigned long long>(cols), static_cast<long long>(ld));
  *layout = reinterpret_cast<cublasLtMatrixLayout_t>(standin::made<Layout>(type, rows, cols, ld));
  return DONE("cublasLtMatrixLayoutCreate", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatrixLayoutSetAttribute(cublasLtMatrixLayout_t layout, cublasLtMatrixLayoutAttribute_t attr,
                                                const void* buf, size_t size) {
  ENTER("cublasLtMatrixLayoutSetAttribute", "attr=%d, size=%zu, value=%lld", static_cast<int>(attr), size,
        value_of(buf, size));
  Layout* l = as<Layout>(layout);
  // Stays false for an attribute that matches neither test, so an unknown attribute and a wrong
  // size both end as an invalid value.
  bool ok = false;
  if (attr == CUBLASLT_MATRIX_LAYOUT_BATCH_COUNT) ok = read_value(&l->batch, buf, size);
  if (attr == CUBLASLT_MATRIX_LAYOUT_STRIDED_BATCH_OFFSET) ok = read_value(&l->stride, buf, size);
  return DONE("cublasLtMatrixLayoutSetAttribute", ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE);
}

cublasStatus_t cublasLtMatrixLayoutDestroy(cublasLtMatrixLayout_t layout) {
  ENTER("cublasLtMatrixLayoutDestroy", nullptr);
  standin::destroyed(as<Layout>(layout));
  return DONE("cublasLtMatrixLayoutDestroy", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulDescCreate(cublasLtMatmulDesc_t* desc, cublasComputeType_t compute, cudaDataType scale) {
  ENTER("cublasLtMatmulDescCreate", "compute=%d, scale=%d", static_cast<int>(compute), static_cast<int>(scale));
  *desc = reinterpret_cast<cublasLtMatmulDesc_t>(standin::made<Desc>(compute, scale));
  return DONE("cublasLtMatmulDescCreate", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulDescSetAttribute(cublasLtMatmulDesc_t desc, cublasLtMatmulDescAttributes_t attr,
                                              const void* buf, size_t size) {
  ENTER("cublasLtMatmulDescSetAttribute", "attr=%d, size=%zu, value=%lld", static_cast<int>(attr), size,
        value_of(buf, size));
  Desc* d = as<Desc>(desc);
  bool ok = false;
  // Relies on the TRANSA, TRANSB and TRANSC enumerators being consecutive: the difference from
  // TRANSA is the index into trans, so TRANSB gives 1. The range test keeps that index within 0 to
  // 2.
  if (attr >= CUBLASLT_MATMUL_DESC_TRANSA && attr <= CUBLASLT_MATMUL_DESC_TRANSC)
    ok = read_value(&d->trans[attr - CUBLASLT_MATMUL_DESC_TRANSA], buf, size);
  if (attr == CUBLASLT_MATMUL_DESC_EPILOGUE) ok = read_value(&d->epilogue, buf, size);
  if (attr == CUBLASLT_MATMUL_DESC_BIAS_POINTER) ok = read_value(&d->bias, buf, size);
  // Only the width is checked here; the value is logged by ENTER but not stored.
  if (attr == CUBLASLT_MATMUL_DESC_BIAS_BATCH_STRIDE) ok = size == 8;
  return DONE("cublasLtMatmulDescSetAttribute", ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE);
}

cublasStatus_t cublasLtMatmulDescDestroy(cublasLtMatmulDesc_t desc) {
  ENTER("cublasLtMatmulDescDestroy", nullptr);
  standin::destroyed(as<Desc>(desc));
  return DONE("cublasLtMatmulDescDestroy", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulPreferenceCreate(cublasLtMatmulPreference_t* pref) {
  ENTER("cublasLtMatmulPreferenceCreate", nullptr);
  *pref = reinterpret_cast<cublasLtMatmulPreference_t>(standin::made<Pref>());
  return DONE("cublasLtMatmulPreferenceCreate", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulPreferenceSetAttribute(cublasLtMatmulPreference_t pref,
                                                    cublasLtMatmulPreferenceAttributes_t attr, const void* buf,
                                                    size_t size) {
  ENTER("cublasLtMatmulPreferenceSetAttribute", "attr=%d, size=%zu, value=%lld", static_cast<int>(attr), size,
        value_of(buf, size));
  // The attribute is tested first, so the short-circuit keeps a value meant for another attribute
  // from overwriting the limit.
  const bool ok =
      attr == CUBLASLT_MATMUL_PREF_MAX_WORKSPACE_BYTES && read_value(&as<Pref>(pref)->max_workspace, buf, size);
  return DONE("cublasLtMatmulPreferenceSetAttribute", ok ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_INVALID_VALUE);
}

cublasStatus_t cublasLtMatmulPreferenceDestroy(cublasLtMatmulPreference_t pref) {
  ENTER("cublasLtMatmulPreferenceDestroy", nullptr);
  standin::destroyed(as<Pref>(pref));
  return DONE("cublasLtMatmulPreferenceDestroy", CUBLAS_STATUS_SUCCESS);
}

cublasStatus_t cublasLtMatmulAlgoGetHeuristic(cublasLtHandle_t, cublasLtMatmulDesc_t, cublasLtMatrixLayout_t,
                                              cublasLtMatrixLayout_t, cublasLtMatrixLayout_t, cublasLtMatrixLayout_t,
                                              cublasLtMatmulPreference_t pref, int requested,
                                              cublasLtMatmulHeuristicResult_t* results, int* returned) {
  ENTER("cublasLtMatmulAlgoGetHeuristic", "requested=%d", requested);
  // The smaller of the knob and the request is returned. With the default of 1 and a request for
  // 5, the caller gets 1; with the knob at 0 it gets 0, the results stay untouched, and the call
  // still succeeds, so callers must look at the count.
  const int count = static_cast<int>(vendor_knob("lt.heuristic_count", 1));
  *returned = count < requested ? count : requested;
  if (*returned > 0) {
    std::memset(results, 0, sizeof *results);
    results->algo.data[0] = 42;  // the one algorithm this stand-in knows
    // Reports the whole limit as the need, so a workspace size set in the preference comes back
    // unchanged and can be followed through to the matmul's log entry.
    results->workspaceSize = as<Pref>(pref)->max_workspace;
    // This is the state of the result, apart from the status of the call: a failing state still
    // arrives with a successful return.
    results->state = static_cast<cublasStatus_t>(vendor_knob("lt.heuristic_state", 0));
    results->wavesCount = 1.0f;
  }
  return DONE("cublasLtMatmulAlgoGetHeuristic", CUBLAS_STATUS_SUCCESS);
}

// D = epilogue(alpha·op(A)·op(B) + beta·C) for 32-bit floats, column-major; the bias is one value per row.
cublasStatus_t cublasLtMatmul(cublasLtHandle_t handle, cublasLtMatmulDesc_t desc, const void* alpha, const void* a,
                              cublasLtMatrixLayout_t a_layout, const void* b, cublasLtMatrixLayout_t b_layout,
                              const void* beta, const void* c, cublasLtMatrixLayout_t c_layout, void* d,
                              cublasLtMatrixLayout_t d_layout, const cublasLtMatmulAlgo_t* algo, void* workspace,
                              size_t workspace_size, cudaStream_t stream) {
  ENTER("cublasLtMatmul", "workspace=%p, workspace_size=%zu, stream=%p", workspace, workspace_size,
        static_cast<void*>(stream));
  const Desc* ds = as<Desc>(desc);
  const Layout *la = as<Layout>(a_layout), *lb = as<Layout>(b_layout), *lc = as<Layout>(c_layout),
               *ld = as<Layout>(d_layout);
  if (handle == nullptr) return DONE("cublasLtMatmul", CUBLAS_STATUS_NOT_INITIALIZED);
  // The null test must come first, since the next one reads through algo. The 42 is the mark
  // written by the heuristic, so a zeroed or invented algorithm is refused.
  if (algo == nullptr || algo->data[0] != 42 || ds->compute != CUBLAS_COMPUTE_32F || la->type != CUDA_R_32F)
    return DONE("cublasLtMatmul", CUBLAS_STATUS_NOT_SUPPORTED);
  const bool ta = ds->trans[0] != 0, tb = ds->trans[1] != 0;
  // The result's shape comes from D's layout, and the inner length k from A: its columns, or its
  // rows when A is transposed. For a 2x3 A used as it is, k is 3; transposed, k is 2.
  const long long m = static_cast<long long>(ld->rows), n = static_cast<long long>(ld->cols);
  const long long k = static_cast<long long>(ta ? la->rows : la->cols);
  // The scalars are read now, through host pointers, so the caller may reuse their storage once
  // the call returns.
  const float al = *static_cast<const float*>(alpha), be = *static_cast<const float*>(beta);
  const auto* A = static_cast<const float*>(a);
  const auto* B = static_cast<const float*>(b);
  const auto* C = static_cast<const float*>(c);
  auto* D = static_cast<float*>(d);
  const float* bias = reinterpret_cast<const float*>(static_cast<std::uintptr_t>(ds->bias));
  const std::uint32_t epilogue = ds->epilogue;
  const long long lda = la->ld, ldb = lb->ld, ldc = lc->ld, ldd = ld->ld;
  // Captures by value: the numbers and addresses are copied, not the descriptor or layouts, so
  // changing those afterwards does not alter queued work. The matrices and the bias are read only
  // when the function runs and must stay valid until then.
  if (standin::enqueue(stream, [=] {
        for (long long j = 0; j < n; ++j)
          for (long long i = 0; i < m; ++i) {
            float sum = 0;
            // Transposing swaps the roles of the two indices. With ta set, lda = 4, i = 1 and p =
            // 2, the element is A[6], which is row 2 of column 1.
            for (long long p = 0; p < k; ++p)
              sum += (ta ? A[p + i * lda] : A[i + p * lda]) * (tb ? B[j + p * ldb] : B[p + j * ldb]);
            // With beta 0, C is not read, as BLAS has it: multiplying instead would let a NaN in
            // uninitialised memory through. C's layout is still read above, so it must be valid
            // even then.
            float v = al * sum + (be == 0.0f ? 0.0f : be * C[i + j * ldc]);
            // The bias goes in before the ReLU, and the order matters: a value of -3 with bias 1
            // becomes -2 and then 0, while the reverse order would give 1.
            if ((epilogue & CUBLASLT_EPILOGUE_BIAS) != 0 && bias != nullptr) v += bias[i];
            if ((epilogue & CUBLASLT_EPILOGUE_RELU) != 0 && v < 0) v = 0;
            D[i + j * ldd] = v;
          }
      }) != CUDA_SUCCESS)
    return DONE("cublasLtMatmul", CUBLAS_STATUS_EXECUTION_FAILED);
  return DONE("cublasLtMatmul", CUBLAS_STATUS_SUCCESS);
}

}  // extern "C"
