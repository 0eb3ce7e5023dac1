/*
 * Defines the NVRTC entry point table for the library base name "nvrtc".
 */
#include "devkin/nvrtc/sys.hpp"

namespace devkin::nvrtc::sys {

DEVKIN_DEFINE_VENDOR_TABLE(DEVKIN_NVRTC_ENTRY_POINTS, "nvrtc")

}  // namespace devkin::nvrtc::sys
