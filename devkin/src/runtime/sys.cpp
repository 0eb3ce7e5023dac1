#include "devkin/runtime/sys.hpp"

namespace devkin::runtime::sys {

const char* const kEntryNames[kEntryCount] = {DEVKIN_CUDART_ENTRY_POINTS(DEVKIN_VENDOR_NAME)};

namespace {
constinit VendorLib<kEntryCount> lib("cudart", kEntryNames, kav::SourceLocation::current());
}  // namespace

VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

}  // namespace devkin::runtime::sys
