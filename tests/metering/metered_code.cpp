/*
 * Gives the metering tests small bodies of work to run inside a metered unit: heap requests,
 * loops, errors and faults. Tests call a body directly, or pass it to a wrapper that catches the
 * fault it raises. Results that a return value cannot carry, such as clean-up counts, go through
 * globals that the caller sets or resets first.
 */
#include "metered_code.hpp"

#include "kav/error.hpp"

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "kav/fault.hpp"
#include "shared_inline.hpp"

namespace metered {

void* heap_new(std::size_t n) { return ::operator new(n); }
void* heap_new_array(std::size_t n) { return ::operator new[](n); }
void heap_delete(void* p, std::size_t n) { ::operator delete(p, n); }
void heap_delete_array(void* p, std::size_t n) { ::operator delete[](p, n); }
void heap_delete_unsized(void* p) { ::operator delete(p); }
void* heap_malloc(std::size_t n) { return std::malloc(n); }
void* heap_calloc(std::size_t count, std::size_t size) { return std::calloc(count, size); }
void* heap_realloc(void* p, std::size_t n) { return std::realloc(p, n); }
void heap_free(void* p) { std::free(p); }

std::size_t fill_vector(std::size_t n) {
  std::vector<std::size_t> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(i * 7);
  return values.size();
}

uint64_t shared_inline(uint64_t n) { return shared_inline_work(n) + 1; }

volatile int loop_finished = 0;

uint64_t spin(uint64_t n) {
  uint64_t x = 88172645463325252ULL;
  for (uint64_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
  }
  // Reached only when the loop ran to its end. Nothing here sets it back to 0, so a caller that
  // reads it must clear it first.
  loop_finished = 1;
  return x;
}

namespace {
// The volatile access is a side effect, so the compiler may not remove the endless loop that calls
// tick.
volatile uint64_t ticks = 0;
__attribute__((noinline)) void tick() { ticks = ticks + 1; }
}  // namespace

void spin_forever() {
  for (;;) tick();
}

namespace {
// Grows a table through the unit's own metered helpers.
std::vector<uint64_t> build_table() {
  std::vector<uint64_t> table;
  for (uint64_t i = 0; i < 100; ++i) table.push_back(shared_inline(i % 8) % 1000);
  return table;
}
// Needs dynamic initialisation, so the loop and its vector growth run at program start.
const std::vector<uint64_t> initialised_table = build_table();
}  // namespace

uint64_t initialised_table_sum() {
  uint64_t sum = 0;
  for (uint64_t v : initialised_table) sum += v;
  return sum;
}

void (*probe)(int stage) = nullptr;

namespace {
volatile uint64_t cleanup_result = 0;
struct BurnsFuelOnRelease {
  uint64_t steps;
  // Runs while the fault unwinds, with one probe on each side of the spin so that the two readings
  // differ by its cost. A probe must not throw: destructors are noexcept by default.
  ~BurnsFuelOnRelease() {
    if (probe) probe(0);
    cleanup_result = spin(steps);  // a metered call whose commit falls during unwinding
    if (probe) probe(1);
  }
};
}  // namespace

void fault_with_cleanup(uint64_t cleanup_steps) {
  BurnsFuelOnRelease cleanup{cleanup_steps};
  kav::fault("cleanup test");
}

// Returns an empty string when body finishes without a fault; exceptions of other types pass
// through.
std::string fault_message(void (*body)(uint64_t), uint64_t argument) {
  try {
    body(argument);
  } catch (const kav::Fault& fault) {
    return fault.message();
  }
  return {};
}

int scope_cleanups = 0;

namespace {
struct CountsCleanup {
  ~CountsCleanup() { ++scope_cleanups; }
};
struct Wide {
  uint64_t a, b;
};
// Kept alive through a global so that the compiler cannot drop a request together with its release.
Wide* volatile array_sink = nullptr;
}  // namespace

// With extra = 1 the request is one element past the limit. The cleanup object is declared first,
// so it is destroyed last, after the vector.
void reserve_vector_in_scope(uint64_t extra) {
  CountsCleanup cleanup;
  std::vector<uint64_t> values;
  values.reserve(values.max_size() + extra);
}

void reserve_string_in_scope(uint64_t extra) {
  CountsCleanup cleanup;
  std::string text;
  text.reserve(text.max_size() + extra);
}

// Wide takes 16 bytes, so a count of 2^60 needs 2^64 bytes, which wraps to 0, while 2^59 needs
// 2^63, one more than PTRDIFF_MAX.
void new_array(uint64_t count) { array_sink = new Wide[count]; }

void new_array_in_scope(uint64_t count) {
  CountsCleanup cleanup;
  array_sink = new Wide[count];
  delete[] array_sink;
}

void raise_capacity_overflow(uint64_t) { __kav_capacity_overflow(); }

bool guard(void (*body)(uint64_t), uint64_t argument) {
  try {
    body(argument);
  } catch (const kav::Fault&) {
    return true;
  }
  return false;
}

}  // namespace metered

namespace metered {

void make_and_drop_error() {
  kav::ErrorPtr cause = kav::Error::with_payload(42, std::string(100, 'c'));
  // The outer error takes over the cause, so dropping it at the end of the scope releases both.
  kav::ErrorPtr error = kav::Error::context(std::move(cause), std::string(200, 'e'));
}

// Takes ownership: the pointer must be a heap-allocated kav::Error, and the caller must not use it
// afterwards.
void drop_error(void* error) { kav::ErrorPtr owned(static_cast<kav::Error*>(error)); }

}  // namespace metered
