#include "devkin/cublaslt/sys.hpp"

namespace devkin::cublaslt::sys {

const char* const kEntryNames[kEntryCount] = {DEVKIN_CUBLASLT_ENTRY_POINTS(DEVKIN_VENDOR_NAME)};

namespace {
constinit VendorLib<kEntryCount> lib("cublasLt", kEntryNames, kav::SourceLocation::current());
}  // namespace

VendorLib<kEntryCount>& vendor_lib() noexcept { return lib; }

}  // namespace devkin::cublaslt::sys
