// The cublasLt entry-point table: the names of DEVKIN_CUBLASLT_ENTRY_POINTS, bound on first use from the
// first of the library's candidate files that opens (base name "cublasLt").
#pragma once

#include <cublasLt.h>

#include <cstddef>

#include "devkin/vendor_entry_points.hpp"
#include "devkin/vendor_lib.hpp"

namespace devkin::cublaslt::sys {

DEVKIN_DECLARE_VENDOR_TABLE(DEVKIN_CUBLASLT_ENTRY_POINTS)

}  // namespace devkin::cublaslt::sys
