// Metered C++ code driven by the metering tests. The tests themselves are not metered, so every
// counter change they observe comes from these functions (or from the IR programs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" {
int64_t prog_straight(int64_t x);
int64_t prog_branch(int64_t x);
int64_t prog_loop(int64_t n);
int64_t prog_calls(int64_t x);
int64_t prog_forward(int64_t x);
int64_t prog_countdown(int64_t n);
int64_t prog_tail_chain(int64_t n);
int64_t prog_switch(int64_t x);
void prog_cleanup();
// Defined by the tests: throws an int through prog_cleanup.
void metering_test_throw();
}

namespace metered {

// Heap requests, one per function.
void* heap_new(std::size_t n);
void* heap_new_array(std::size_t n);
void heap_delete(void* p, std::size_t n);
void heap_delete_array(void* p, std::size_t n);
void heap_delete_unsized(void* p);
void* heap_malloc(std::size_t n);
void* heap_calloc(std::size_t count, std::size_t size);
void* heap_realloc(void* p, std::size_t n);
void heap_free(void* p);

// Makes an error with a heap-held message, a cause and a payload, and drops it, all in metered code.
void make_and_drop_error();
// Drops, in metered code, an error that unmetered code made.
void drop_error(void* error);

// A growable array grown to n elements and dropped: templates instantiated here are metered.
std::size_t fill_vector(std::size_t n);

// shared_inline_work (shared_inline.hpp) called from this metered unit.
uint64_t shared_inline(uint64_t n);

// A xorshift walk of n steps with no call inside; sets loop_finished when the loop is done.
uint64_t spin(uint64_t n);
extern volatile int loop_finished;

// Calls a small metered function forever: only fuel exhaustion ends it.
[[noreturn]] void spin_forever();

// Runs `body` inside a fault guard; the guard reports whether a fault was caught.
// fault_with_cleanup raises a fault while an object whose destructor burns `cleanup_steps` of fuel is
// alive; `probe(0)` runs at the start of that destructor and `probe(1)` at its end.
bool guard(void (*body)(uint64_t), uint64_t argument);
// The message of the fault that `body(argument)` raised, caught by a metered guard; empty when none.
std::string fault_message(void (*body)(uint64_t), uint64_t argument);
void fault_with_cleanup(uint64_t cleanup_steps);
extern void (*probe)(int stage);

// Heap requests whose byte size overflows. The reserves ask for `extra` elements beyond the container's
// maximum size; the arrays have `count` elements of 16 bytes. Those with `in_scope` hold an object whose
// destructor adds 1 to `scope_cleanups`, so the request is made where unwinding has clean-up to do.
void reserve_vector_in_scope(uint64_t extra);
void reserve_string_in_scope(uint64_t extra);
void new_array(uint64_t count);
void new_array_in_scope(uint64_t count);
// Raises the capacity-overflow fault itself, with no request.
void raise_capacity_overflow(uint64_t);
extern int scope_cleanups;

// The sum over i < 100 of shared_inline(i % 8) % 1000: a table that a dynamic initialiser of this
// unit builds before main, with heap requests and a metered function of the unit.
uint64_t initialised_table_sum();

}  // namespace metered
