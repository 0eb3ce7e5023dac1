// NVRTC with every result code turned into a value or an NvrtcError. Unmetered; nothing binds a device
// context. Each operation loads the NVRTC table if need be and returns the first non-zero code.
#pragma once

#include <nvrtc.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "devkin/vendor_error.hpp"

namespace devkin::nvrtc {

// The published name of a result code, or null outside NVRTC's enumeration.
const char* nvrtc_result_name(std::uint32_t code) noexcept;

// "NvrtcError(<code name>)", e.g. NvrtcError(NVRTC_ERROR_COMPILATION).
DEVKIN_VENDOR_ERROR(NvrtcError, code, nvrtc_result_name);

template <class T>
using NvrtcResult = tl::expected<T, NvrtcError>;

namespace result {

// `name` may be null. No headers.
NvrtcResult<nvrtcProgram> create_program(const char* source, const char* name);
NvrtcResult<void> destroy_program(nvrtcProgram program);
// Each option becomes a zero-terminated copy for the call; an option with a zero byte is a fault.
NvrtcResult<void> compile_program(nvrtcProgram program, const std::vector<std::string>& options);
// The bytes NVRTC reports, the terminating zero included.
NvrtcResult<std::vector<char>> get_ptx(nvrtcProgram program);
NvrtcResult<std::vector<char>> get_program_log(nvrtcProgram program);

}  // namespace result
}  // namespace devkin::nvrtc
