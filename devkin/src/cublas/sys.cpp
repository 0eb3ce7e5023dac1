#include "devkin/cublas/sys.hpp"

namespace devkin::cublas::sys {

const char* const kEntryNames[kEntryCount] = {DEVKIN_CUBLAS_ENTRY_POINTS(DEVKIN_VENDOR_NAME)};

namespace {
constinit VendorLib<kEntryCount> lib("cublas", kEntryNames, kav::SourceLocation::current());
}  // namespace

VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

}  // namespace devkin::cublas::sys
