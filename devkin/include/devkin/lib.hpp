// Finding and opening the GPU vendor libraries by file name at run time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kav/source_location.hpp"

namespace devkin {

// The 13 file names tried for a library base name, in search order: for "cuda", libcuda.so,
// libcuda64.so, libcuda64_12.so, libcuda64_126.so, libcuda64_126_0.so, libcuda64_120_6.so,
// libcuda64_10.so, libcuda64_120_0.so, libcuda64_9.so, libcuda.so.12, libcuda.so.11, libcuda.so.10,
// libcuda.so.1.
std::vector<std::string> get_lib_name_candidates(std::string_view base_name);

// Raises the fault for a search that found no library: it names the first base name and lists every
// candidate that was tried. Never returns.
[[noreturn]] void panic_no_lib_found(std::string_view base_name, const std::vector<std::string>& candidates);

// Expands each base name in order, tries every candidate with dlopen(RTLD_LAZY) in list order and
// returns the handle of the first one that opens. When none opens, panic_no_lib_found with the first
// base name and the whole list.
void* open_first_library(const std::vector<std::string_view>& base_names);

// The symbol `name` of an opened library, or the fault "Expected symbol in library: <dlerror text>"
// raised at `location` (the binding site of the library's table). The library is closed before the
// fault, since a library missing an entry point is never used.
void* bind_symbol(void* library, const char* name, kav::SourceLocation location = kav::SourceLocation::current());

}  // namespace devkin
