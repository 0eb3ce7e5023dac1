// Inline heap accounting at the call sites of the process allocator.
//
// Before an allocation of n bytes (n != 0): old = fetch_add(__curr_memory_usage, n);
// fetch_add(__total_memory_usage, n); raise __max_memory_usage to old (signed CAS loop). All relaxed.
// Before a resize from a to b: d = b - a; old = fetch_add(__curr_memory_usage, d);
// fetch_add(__total_memory_usage, d > 0 ? d : 0); raise the peak to old.
// Before a release of n bytes: fetch_add(__curr_memory_usage, -n).
//
// Sizes that the call does not carry (free, unsized operator delete, realloc's old block) are taken
// from malloc_usable_size(p) (0 for a null pointer): the allocator's own size of the block, which can
// exceed the size that was counted when it was allocated by the allocator's rounding. Sized
// deallocation is on in metered builds, so C++ releases normally carry their exact size.
//
// A request whose byte size overflowed is the fault "capacity overflow" (__kav_capacity_overflow, in
// the runtime), not an exception of the standard library: before a throwing operator new, a size above
// PTRDIFF_MAX (new[] passes SIZE_MAX when its count overflows) calls the fault instead of accounting
// and requesting; and the library's own reports of such sizes (std::__throw_length_error from
// containers, std::__throw_bad_array_new_length, __cxa_throw_bad_array_new_length) are replaced by it.
// An invoked request or report invokes the fault with the same handler. The nothrow forms and the C
// allocator report failure by returning null and are left alone.
#pragma once

namespace llvm {
class CallBase;
}

namespace kav {

// Inserts the accounting immediately before `call` when it is a heap request (the call's block may be
// split). Returns whether it was one.
bool accountHeapRequest(llvm::CallBase& call);

// Replaces `call` by a call of the capacity-overflow fault when it is one of the standard library's
// reports of an overflowed size. Returns whether it was one (`call` is then erased).
bool redirectCapacityOverflow(llvm::CallBase& call);

}  // namespace kav
