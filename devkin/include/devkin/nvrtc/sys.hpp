// The nvrtc entry-point table: the names of DEVKIN_NVRTC_ENTRY_POINTS, bound on first use from the
// first of the library's candidate files that opens (base name "nvrtc").
#pragma once

#include <nvrtc.h>

#include <cstddef>

#include "devkin/vendor_entry_points.hpp"
#include "devkin/vendor_lib.hpp"

namespace devkin::nvrtc::sys {

DEVKIN_DECLARE_VENDOR_TABLE(DEVKIN_NVRTC_ENTRY_POINTS)

}  // namespace devkin::nvrtc::sys
