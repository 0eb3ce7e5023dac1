#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "kav/error.hpp"
#include "kav/source_location.hpp"

namespace kav {

// Writes the fault diagnostic to standard error and unwinds with a Fault. A fault raised while another
// unwinds (in clean-up code) aborts the process after a second diagnostic.
[[noreturn]] void fault(std::string_view message, SourceLocation location = SourceLocation::current());

// A violated invariant. Thrown only by fault(), caught only by the entry point's fault guard (and tests).
// It deliberately does not derive from std::exception so that no generic handler swallows it.
// While a Fault object lives, its thread's metering commits are held back (see kav/metering.h).
class Fault {
 public:
  Fault(const Fault& other);
  Fault& operator=(const Fault&) = delete;
  ~Fault();

  const std::string& message() const noexcept { return message_; }

  // True when this copy of the runtime raised the fault. A host that links the same runtime has its own
  // copy, and a fault of that copy, though of a type with the same name, is a foreign exception here.
  bool raised_by_this_runtime() const noexcept;

 private:
  // fault() holds back commits from its first step on and hands that hold to the Fault it throws.
  explicit Fault(std::string message) noexcept;
  friend void fault(std::string_view message, SourceLocation location);

  std::string message_;
  const void* origin_;
};

// Fixed texts of the runtime's checks.
inline constexpr std::string_view kResultCheckFailed = "called a result check on an error value";
inline constexpr std::string_view kValueCheckFailed = "called a value check on an absent value";

// Writes a diagnostic for a fault that reached code which cannot pass it on, then aborts.
[[noreturn]] void abort_unwind_barrier(std::string_view message, SourceLocation location);

// Writes "fatal runtime error: <message>" to standard error and aborts.
[[noreturn]] void fatal_error(std::string_view message);

// The name that diagnostics give the calling thread. The library starts no threads of its own, so every
// thread it runs on is a host thread and is "<unnamed>".
std::string_view current_thread_name() noexcept;

// The value of a result, or a fault with the fixed result-check text and the error's debug text.
template <class T>
T expect_ok(Result<T>&& result, SourceLocation location = SourceLocation::current()) {
  if (!result) fault(std::string(kResultCheckFailed) + ": " + result.error()->to_string(), location);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace kav

// The fault "capacity overflow": a heap request of metered code whose byte size overflowed (a
// container grown or reserved beyond its maximum size, new[] with an overflowing count). The metering
// pass puts calls to it in place of the standard library's length and array-size errors.
extern "C" [[noreturn]] void __kav_capacity_overflow();
