// Faults of the buffer operations. The operations themselves are metered code in their own translation
// unit; their faults are raised by the functions below, defined in core.cpp beside the handles, so that
// they report the core's file like the handles' own faults. There is one function per site, even where
// two raise the same message, so that each site reports a line of its own.
#pragma once

#include "devkin/result.hpp"
#include "devkin/rwlock.hpp"

namespace devkin::driver::detail {

[[noreturn]] void fault_alloc_budget_lock(const PoisonError& error);
[[noreturn]] void fault_alloc_accounting_lock(const PoisonError& error);
[[noreturn]] void fault_release_read_lock(const PoisonError& error);
[[noreturn]] void fault_release_write_lock(const PoisonError& error);
[[noreturn]] void fault_upload_length();
[[noreturn]] void fault_clone_length();
[[noreturn]] void fault_capacity_overflow();
[[noreturn]] void fault_buffer_copy(const DriverError& error);

}  // namespace devkin::driver::detail
