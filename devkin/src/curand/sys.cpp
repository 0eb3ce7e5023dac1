#include "devkin/curand/sys.hpp"

namespace devkin::curand::sys {

const char* const kEntryNames[kEntryCount] = {DEVKIN_CURAND_ENTRY_POINTS(DEVKIN_VENDOR_NAME)};

namespace {
constinit VendorLib<kEntryCount> lib("curand", kEntryNames, kav::SourceLocation::current());
}  // namespace

VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

}  // namespace devkin::curand::sys
