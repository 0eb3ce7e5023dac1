#include "devkin/nvrtc/sys.hpp"

namespace devkin::nvrtc::sys {

const char* const kEntryNames[kEntryCount] = {DEVKIN_NVRTC_ENTRY_POINTS(DEVKIN_VENDOR_NAME)};

namespace {
constinit VendorLib<kEntryCount> lib("nvrtc", kEntryNames, kav::SourceLocation::current());
}  // namespace

VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

}  // namespace devkin::nvrtc::sys
