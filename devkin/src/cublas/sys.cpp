/*
 * Instantiates the cuBLAS entry-point table under the library name "cublas".
 */
#include "devkin/cublas/sys.hpp"

namespace devkin::cublas::sys {

DEVKIN_DEFINE_VENDOR_TABLE(DEVKIN_CUBLAS_ENTRY_POINTS, "cublas")

}  // namespace devkin::cublas::sys
