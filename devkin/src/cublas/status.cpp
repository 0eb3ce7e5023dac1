/*
 * Translates numeric cuBLAS status codes into their enumerator names.
 */
#include "devkin/cublas_status.hpp"

namespace devkin {

const char* cublas_status_name(std::uint32_t status) noexcept {
  switch (status) {
    case 0: return "CUBLAS_STATUS_SUCCESS";
    case 1: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case 3: return "CUBLAS_STATUS_ALLOC_FAILED";
    case 7: return "CUBLAS_STATUS_INVALID_VALUE";
    case 8: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case 11: return "CUBLAS_STATUS_MAPPING_ERROR";
    case 13: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case 14: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case 15: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case 16: return "CUBLAS_STATUS_LICENSE_ERROR";
    // The codes have gaps: 3 gives CUBLAS_STATUS_ALLOC_FAILED but 2 ends here, so a caller must
    // handle null before using the text.
    default: return nullptr;
  }
}

}  // namespace devkin
