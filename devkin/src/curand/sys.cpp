/*
 * Instantiates the cuRAND entry-point table under the library name "curand".
 */
#include "devkin/curand/sys.hpp"

namespace devkin::curand::sys {

DEVKIN_DEFINE_VENDOR_TABLE(DEVKIN_CURAND_ENTRY_POINTS, "curand")

}  // namespace devkin::curand::sys
