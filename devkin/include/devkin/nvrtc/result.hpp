// NVRTC with every result code turned into a value or an NvrtcError. Unmetered; nothing binds a device
// context. Each operation loads the NVRTC table if need be and returns the first non-zero code.
#pragma once

#include <nvrtc.h>

#include <cstdint>
#include <string>
#include <tl/expected.hpp>
#include <vector>

namespace devkin::nvrtc {

struct NvrtcError {
  std::uint32_t code = 0;

  constexpr explicit NvrtcError(std::uint32_t c) noexcept : code(c) {}
  friend constexpr bool operator==(NvrtcError, NvrtcError) = default;

  // "NvrtcError(<code name>)", e.g. NvrtcError(NVRTC_ERROR_COMPILATION).
  std::string debug_text() const;
  std::string display_text() const { return debug_text(); }
};

// The published name of a result code, or null outside NVRTC's enumeration.
const char* nvrtc_result_name(std::uint32_t code) noexcept;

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
