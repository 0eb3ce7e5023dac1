// DriverError: a driver result code that is not success, its name and texts, and its conversion into
// kav::Error. DriverResult<T> is the value of every driver-facing operation of the device layer.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

#include "kav/error.hpp"

namespace devkin::driver {

// The device layer's own result code: a fuel finalize step found the fuel exhausted.
inline constexpr std::uint32_t KAV_ERROR_OUT_OF_FUEL = 1000;

// A non-zero driver result code (or KAV_ERROR_OUT_OF_FUEL). A plain value.
struct DriverError {
  std::uint32_t code = 0;

  constexpr explicit DriverError(std::uint32_t c) noexcept : code(c) {}
  constexpr explicit DriverError(CUresult c) noexcept : code(static_cast<std::uint32_t>(c)) {}
  friend constexpr bool operator==(DriverError, DriverError) = default;

  // The driver's name for the code ("KAV_ERROR_OUT_OF_FUEL" for 1000, without a driver call), or the
  // DriverError of a failed cuGetErrorName. The text is static and borrowed.
  tl::expected<const char*, DriverError> error_name() const;
  // The driver's message for the code ("ran out of fuel" for 1000, without a driver call), or the
  // DriverError of a failed cuGetErrorString.
  tl::expected<const char*, DriverError> error_string() const;

  // DriverError(<name>, "<message>"): the name from the name table, the message from error_string,
  // escaped and quoted, or "<Failure when calling cuGetErrorString()>" when that fails. Never fails.
  std::string debug_text() const;
  // The same text as debug_text.
  std::string display_text() const { return debug_text(); }
};

// The name of a code in the device layer's name table (the 97 published driver codes and
// KAV_ERROR_OUT_OF_FUEL), or null for a code outside it.
const char* code_name(std::uint32_t code) noexcept;

// An Error whose message is the display text and which carries the DriverError as its payload, so a
// caller recovers it with error->find_payload<DriverError>(). It has no cause.
kav::ErrorPtr to_error(DriverError error);

// The compiler rejects a result dropped unseen; `(void)` says that dropping one is meant.
template <class T>
class [[nodiscard]] DriverResult : public tl::expected<T, DriverError> {
 public:
  using tl::expected<T, DriverError>::expected;
  DriverResult(const tl::expected<T, DriverError>& other) : tl::expected<T, DriverError>(other) {}
  DriverResult(tl::expected<T, DriverError>&& other) : tl::expected<T, DriverError>(std::move(other)) {}
};

// The failed result of a DriverError, for returning it from any DriverResult<T> function.
inline tl::unexpected<DriverError> failure(const DriverError& e) { return tl::unexpected(e); }

// Turns a raw driver code into success or a DriverError.
inline DriverResult<void> check(CUresult status) {
  if (status == CUDA_SUCCESS) return {};
  return tl::unexpected(DriverError(status));
}

// A DriverResult<T> as a kav::Result<T>.
template <class T>
kav::Result<T> to_result(DriverResult<T>&& r) {
  if (!r) return tl::unexpected(to_error(r.error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

}  // namespace devkin::driver
