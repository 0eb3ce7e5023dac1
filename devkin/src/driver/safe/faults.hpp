// Faults of the buffer operations. The operations themselves are metered code in their own translation
// unit; their faults are raised here, in core.cpp, which holds the device layer's handles, so that
// every fault of the safe layer reports the same file.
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
