// What the status types of the vendor libraries (cuBLAS, cuBLASLt, cuRAND, NVRTC) share: a plain value
// holding a code other than the library's success code 0, printed by the library's published name.
#pragma once

#include <cstdint>
#include <string>
#include <tl/expected.hpp>

namespace devkin {

// "<type>(<name>)", or "<type>(<code>)" where `name` is null (a code outside the library's enumeration).
std::string vendor_error_text(const char* type, const char* name, std::uint32_t code);

// Success for code 0 (success in every CUDA library, the runtime too), otherwise the error `E` holding the code.
template <class E, class Code>
tl::expected<void, E> vendor_check(Code code) {
  const auto value = static_cast<std::uint32_t>(code);
  if (value == 0) return {};
  return tl::unexpected(E(value));
}

}  // namespace devkin

// Defines the status type `Type` with the code in `member`; `name_of(code)` gives the published name or
// null. debug_text and display_text are both vendor_error_text's "<Type>(<name>)".
#define DEVKIN_VENDOR_ERROR(Type, member, name_of)                                                         \
  struct Type {                                                                                            \
    std::uint32_t member = 0;                                                                              \
                                                                                                           \
    constexpr explicit Type(std::uint32_t c) noexcept : member(c) {}                                       \
    friend constexpr bool operator==(Type, Type) = default;                                                \
                                                                                                           \
    std::string debug_text() const { return ::devkin::vendor_error_text(#Type, name_of(member), member); } \
    std::string display_text() const { return debug_text(); }                                              \
  }
