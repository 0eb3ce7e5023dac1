/*
 * Wraps the NVRTC C calls in functions that return either a value or an NvrtcError. A program
 * handle from create_program goes to compile_program, after which the PTX or the log is read
 * through one shared size-then-fill helper. The caller owns the handle and ends with
 * destroy_program.
 */
#include "devkin/nvrtc/result.hpp"

#include "../util/text.hpp"
#include "devkin/nvrtc/sys.hpp"
#include "kav/fault.hpp"

namespace devkin::nvrtc {

// The code is the index, so the names must stay in numeric order without gaps: 6 gives
// NVRTC_ERROR_COMPILATION, and 13, one past the last, gives null.
const char* nvrtc_result_name(std::uint32_t code) noexcept {
  static constexpr const char* kNames[] = {
      "NVRTC_SUCCESS",
      "NVRTC_ERROR_OUT_OF_MEMORY",
      "NVRTC_ERROR_PROGRAM_CREATION_FAILURE",
      "NVRTC_ERROR_INVALID_INPUT",
      "NVRTC_ERROR_INVALID_PROGRAM",
      "NVRTC_ERROR_INVALID_OPTION",
      "NVRTC_ERROR_COMPILATION",
      "NVRTC_ERROR_BUILTIN_OPERATION_FAILURE",
      "NVRTC_ERROR_NO_NAME_EXPRESSIONS_AFTER_COMPILATION",
      "NVRTC_ERROR_NO_LOWERED_NAMES_BEFORE_COMPILATION",
      "NVRTC_ERROR_NAME_EXPRESSION_NOT_VALID",
      "NVRTC_ERROR_INTERNAL_ERROR",
      "NVRTC_ERROR_TIME_FILE_WRITE_FAILED",
  };
  return code < std::size(kNames) ? kNames[code] : nullptr;
}

namespace result {

namespace {

using namespace sys;

constexpr auto check = vendor_check<NvrtcError, nvrtcResult>;

#define RTC(name) DEVKIN_VENDOR_ENTRY(culib(), name)

// Asks for a size, then fills a zeroed array of exactly that size.
template <class SizeFn, class FillFn>
NvrtcResult<std::vector<char>> fetch(nvrtcProgram program, SizeFn size_fn, FillFn fill_fn) {
  std::size_t size = 0;
  if (auto r = check(size_fn(program, &size)); !r) return tl::unexpected(r.error());
  // NVRTC's sizes count the terminating zero, so the array ends with one and callers trim it.
  std::vector<char> bytes(size, '\0');
  if (auto r = check(fill_fn(program, bytes.data())); !r) return tl::unexpected(r.error());
  return bytes;
}

}  // namespace

NvrtcResult<nvrtcProgram> create_program(const char* source, const char* name) {
  nvrtcProgram program = nullptr;
  if (auto r = check(RTC(nvrtcCreateProgram)(&program, source, name, 0, nullptr, nullptr)); !r)
    return tl::unexpected(r.error());
  return program;
}

// NVRTC clears the handle it is pointed at, which here is the local parameter; the caller's copy
// keeps its old value and must not be used again.
NvrtcResult<void> destroy_program(nvrtcProgram program) { return check(RTC(nvrtcDestroyProgram)(&program)); }

NvrtcResult<void> compile_program(nvrtcProgram program, const std::vector<std::string>& options) {
  std::vector<std::string> copies;
  copies.reserve(options.size());
  for (const std::string& option : options) {
    // The options travel as C strings, so an embedded zero byte would silently cut one short. Such
    // an option raises a fault before NVRTC is called.
    if (const auto nul = option.find('\0'); nul != std::string::npos)
      kav::fault(text::result_check_text(text::nul_error_debug(option, nul)));
    copies.push_back(option);
  }
  std::vector<const char*> addresses;
  addresses.reserve(copies.size());
  // The pointers refer into copies, which must neither change nor go out of scope until the
  // compile call returns.
  for (const std::string& copy : copies) addresses.push_back(copy.c_str());
  return check(RTC(nvrtcCompileProgram)(program, static_cast<int>(addresses.size()), addresses.data()));
}

NvrtcResult<std::vector<char>> get_ptx(nvrtcProgram program) {
  return fetch(program, RTC(nvrtcGetPTXSize), RTC(nvrtcGetPTX));
}

NvrtcResult<std::vector<char>> get_program_log(nvrtcProgram program) {
  return fetch(program, RTC(nvrtcGetProgramLogSize), RTC(nvrtcGetProgramLog));
}

}  // namespace result
}  // namespace devkin::nvrtc
