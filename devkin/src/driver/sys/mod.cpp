#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "devkin/lib.hpp"
#include "devkin/sys.hpp"

namespace devkin::sys {

const char* const kDriverEntryPointNames[kDriverEntryPointCount] = {
#define DEVKIN_SYS_NAME(name, type) #name,
    DEVKIN_DRIVER_ENTRY_POINTS(DEVKIN_SYS_NAME)
#undef DEVKIN_SYS_NAME
};

Lib Lib::from_library(void* library) {
  Lib lib;
  lib.library = library;
  // The stringised name, never the macro-expanded member name, is what the library exports.
#define DEVKIN_SYS_BIND(name, type) lib.name = reinterpret_cast<type>(bind_symbol(library, #name));
  DEVKIN_DRIVER_ENTRY_POINTS(DEVKIN_SYS_BIND)
#undef DEVKIN_SYS_BIND
  return lib;
}

namespace detail {

std::atomic<bool> culib_loaded{false};
Lib culib_table;

namespace {
// Serialises loaders. A loader that faults unwinds out of the lock, leaving the table absent, and the
// next caller (a waiter included) runs the loader again from the start.
std::mutex culib_mutex;
}  // namespace

const Lib& culib_load() {
  std::lock_guard<std::mutex> lock(culib_mutex);
  if (!culib_loaded.load(std::memory_order_acquire)) {
    culib_table = Lib::from_library(
        open_first_library(std::vector<std::string_view>(std::begin(kDriverBaseNames), std::end(kDriverBaseNames))));
    culib_loaded.store(true, std::memory_order_release);
  }
  return culib_table;
}

}  // namespace detail
}  // namespace devkin::sys
