// Passing a failure on. KAV_TRY(name, expr) evaluates expr, a tl::expected of any error type (a
// kav::Result, the device layer's DriverResult, ...). On success the value is moved into a local
// `name`, declared right after the emptied result, so it is released where the result would have been.
// On failure the enclosing function, which returns a kav::Result, returns the error as an Error.
// KAV_TRY_VOID(expr) does the same for a result whose value is not wanted.
//
// An error becomes an Error through to_error: an Error passes on as itself, and any other error type E
// comes with a `kav::ErrorPtr to_error(E)` in its own namespace, found there by argument-dependent
// lookup (devkin::driver::to_error for a DriverError).
#pragma once

#include <utility>

#include "kav/error.hpp"

namespace kav {

inline ErrorPtr to_error(ErrorPtr&& error) noexcept { return std::move(error); }

namespace detail {

// Called from here rather than from the macro's expansion, so that the caller's own names cannot hide
// the conversions.
template <class E>
ErrorPtr passed_on(E&& error) {
  return to_error(std::forward<E>(error));
}

}  // namespace detail

}  // namespace kav

#define KAV_TRY(var, expr)                                                                          \
  auto var##_result = (expr);                                                                       \
  if (!var##_result) return ::kav::fail(::kav::detail::passed_on(std::move(var##_result.error()))); \
  auto var = std::move(*var##_result)

#define KAV_TRY_VOID(expr)                                                                          \
  do {                                                                                              \
    auto try_result_ = (expr);                                                                      \
    if (!try_result_) return ::kav::fail(::kav::detail::passed_on(std::move(try_result_.error()))); \
  } while (false)
