// The curand entry-point table: the names of DEVKIN_CURAND_ENTRY_POINTS, bound on first use from the
// first of the library's candidate files that opens (base name "curand").
#pragma once

#include <curand.h>

#include <cstddef>

#include "devkin/vendor_entry_points.hpp"
#include "devkin/vendor_lib.hpp"

namespace devkin::curand::sys {

DEVKIN_DECLARE_VENDOR_TABLE(DEVKIN_CURAND_ENTRY_POINTS)

}  // namespace devkin::curand::sys
