/*
 * Instantiates the cuBLASLt entry-point table under the library name "cublasLt".
 */
#include "devkin/cublaslt/sys.hpp"

namespace devkin::cublaslt::sys {

DEVKIN_DEFINE_VENDOR_TABLE(DEVKIN_CUBLASLT_ENTRY_POINTS, "cublasLt")

}  // namespace devkin::cublaslt::sys
