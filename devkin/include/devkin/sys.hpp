// The CUDA driver's entry-point table, bound at run time from the first driver library that opens.
//
// Every driver call of the device layer goes through culib():
//     auto status = devkin::sys::culib().cuCtxGetCurrent(&ctx);
// The first use loads the table: it searches the driver library by its candidate file names
// (devkin/lib.hpp), binds every entry point of DEVKIN_DRIVER_ENTRY_POINTS and keeps the library open
// for the rest of the process. A search that finds nothing, or a library that lacks an entry point, is
// a fault; the table then stays absent and the next use searches again from the start.
#pragma once

#include <cuda.h>
#include <cudaProfilerTypedefs.h>
#include <cudaTypedefs.h>
#include <driver_types.h>

#include <atomic>
#include <cstddef>
#include <string_view>

#include "devkin/sys_entry_points.hpp"

// The solver reads maxThreadsPerBlock straight out of the host's cudaDeviceProp record, so the layout
// of the toolkit we build against must agree with the one the host was built against.
static_assert(offsetof(cudaDeviceProp, maxThreadsPerBlock) == 320,
              "cudaDeviceProp layout differs from the one the host hands in");

namespace devkin::sys {

// One bound address per declared entry point, plus the library handle, which is never closed.
struct Lib {
  void* library = nullptr;
#define DEVKIN_SYS_MEMBER(name, type) type name = nullptr;
  DEVKIN_DRIVER_ENTRY_POINTS(DEVKIN_SYS_MEMBER)
#undef DEVKIN_SYS_MEMBER

  // Binds every entry point from an opened library, in list order. A missing one is the fault
  // "Expected symbol in library: <loader's description>". `library` is stored in the result.
  static Lib from_library(void* library);
};

// The base names the driver library is searched under, in order, each expanded to the candidate file
// names of devkin/lib.hpp.
inline constexpr std::string_view kDriverBaseNames[] = {"cuda", "nvcuda"};

// Number of entry points in the table.
inline constexpr std::size_t kDriverEntryPointCount = 0
#define DEVKIN_SYS_COUNT(name, type) +1
    DEVKIN_DRIVER_ENTRY_POINTS(DEVKIN_SYS_COUNT)
#undef DEVKIN_SYS_COUNT
    ;

// The exported symbol names of the table, in binding order.
extern const char* const kDriverEntryPointNames[kDriverEntryPointCount];

namespace detail {
extern std::atomic<bool> culib_loaded;
extern Lib culib_table;
const Lib& culib_load();
}  // namespace detail

// The driver table, loaded on first use. Once loaded this is one acquire load and no lock.
inline const Lib& culib() {
  if (detail::culib_loaded.load(std::memory_order_acquire)) return detail::culib_table;
  return detail::culib_load();
}

// True when the driver table has been loaded. Asks nothing of the driver and never loads.
inline bool culib_is_loaded() noexcept { return detail::culib_loaded.load(std::memory_order_acquire); }

}  // namespace devkin::sys
