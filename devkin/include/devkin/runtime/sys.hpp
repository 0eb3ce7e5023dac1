// The cudart entry-point table: the names of DEVKIN_CUDART_ENTRY_POINTS, bound on first use from the
// first of the library's candidate files that opens (base name "cudart").
#pragma once

#include <cuda_runtime_api.h>

#include <cstddef>

#include "devkin/vendor_entry_points.hpp"
#include "devkin/vendor_lib.hpp"
#include "devkin/vendor_prototypes.hpp"

namespace devkin::runtime::sys {

DEVKIN_DECLARE_VENDOR_TABLE(DEVKIN_CUDART_ENTRY_POINTS)

}  // namespace devkin::runtime::sys
