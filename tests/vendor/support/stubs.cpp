// Fallbacks for every entry point of one library's name list (VENDOR_LIST, from the device layer's
// vendor_entry_points.hpp): each is logged and answers VENDOR_STUB_CODE. The stand-in's real
// implementations are strong definitions in the same library and replace these at link time, so the
// library exports every name the wrappers bind.
#include "devkin/vendor_entry_points.hpp"
#include "vendor_control.h"

#define VENDOR_STUB(name) \
  extern "C" __attribute__((weak)) int name() { return vendor_stub(#name, VENDOR_STUB_CODE); }
VENDOR_LIST(VENDOR_STUB)
