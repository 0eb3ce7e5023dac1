#include "devkin/runtime/sys.hpp"

namespace devkin::runtime::sys {

DEVKIN_DEFINE_VENDOR_TABLE(DEVKIN_CUDART_ENTRY_POINTS, "cudart")

}  // namespace devkin::runtime::sys
