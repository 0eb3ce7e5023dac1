// Inline heap accounting of metered code, observed through the exported counters.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <new>
#include <string>

#include "kav/error.hpp"
#include "metered_code.hpp"
#include "support.hpp"
#include "support/capture.hpp"

namespace {

struct Heap {
  int64_t current, total, peak;
  bool operator==(const Heap&) const = default;
};
Heap heap() { return {__curr_memory_usage, __total_memory_usage, __max_memory_usage}; }
void PrintTo(const Heap& h, std::ostream* os) {
  *os << "{current " << h.current << ", total " << h.total << ", peak " << h.peak << "}";
}

class HeapAccounting : public testing::Test {
 protected:
  void SetUp() override {
    metering_test::zero_heap_counters();
    __fuel_remaining = INT64_MAX;
  }
};

// An error made and dropped inside metered code gives back every byte it took; one that unmetered code
// made is subtracted when metered code drops it, like any other memory.
TEST_F(HeapAccounting, ErrorsDroppedInMeteredCodeReleaseWhatTheyTook) {
  metered::make_and_drop_error();
  EXPECT_EQ(0, __curr_memory_usage);
  EXPECT_GT(__total_memory_usage, 300);  // both messages, both errors
  metering_test::zero_heap_counters();
  auto* outside = new kav::Error(std::string(100, 'x'));
  metered::drop_error(outside);
  EXPECT_LT(__curr_memory_usage, -100);
}

TEST_F(HeapAccounting, AllocationsAndReleasesFollowTheSequenceRule) {
  void* a = metered::heap_new(100);
  EXPECT_EQ(heap(), (Heap{100, 100, 0}));  // the peak lags by one request
  void* b = metered::heap_new(50);
  EXPECT_EQ(heap(), (Heap{150, 150, 100}));
  metered::heap_delete(a, 100);
  metered::heap_delete(b, 50);
  EXPECT_EQ(heap(), (Heap{0, 150, 100}));
}

TEST_F(HeapAccounting, ThePeakIsASignedMaximum) {
  // A count below zero (after releases of memory that unmetered code obtained) never replaces a
  // positive peak.
  __max_memory_usage = 10;
  __curr_memory_usage = -40;
  void* p = metered::heap_new(8);
  EXPECT_EQ(heap(), (Heap{-32, 8, 10}));
  metered::heap_delete(p, 8);
}

TEST_F(HeapAccounting, EveryAllocatorEntryCountsItsSize) {
  struct Case {
    const char* label;
    void* (*allocate)();
    void (*release)(void*);
    int64_t size;
  };
  const Case cases[] = {
      {"operator new / sized delete", [] { return metered::heap_new(24); },
       [](void* p) { metered::heap_delete(p, 24); }, 24},
      {"operator new[] / sized delete[]", [] { return metered::heap_new_array(40); },
       [](void* p) { metered::heap_delete_array(p, 40); }, 40},
      {"calloc counts count times size", [] { return metered::heap_calloc(3, 20); }, std::free, 60},
      {"malloc", [] { return metered::heap_malloc(33); }, std::free, 33},
      {"realloc of null allocates", [] { return metered::heap_realloc(nullptr, 32); }, std::free, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    metering_test::zero_heap_counters();
    __curr_memory_usage = 10;
    void* p = c.allocate();
    EXPECT_EQ(heap(), (Heap{10 + c.size, c.size, 10}));
    c.release(p);  // unmetered release: counts nothing
  }
}

TEST_F(HeapAccounting, ARequestForZeroBytesCountsNothing) {
  __curr_memory_usage = 10;  // a peak raise would be visible
  void* p = metered::heap_malloc(0);
  void* q = metered::heap_new(0);
  EXPECT_EQ(heap(), (Heap{10, 0, 0}));
  std::free(p);
  ::operator delete(q);
}

TEST_F(HeapAccounting, AShrinkingResizeLowersCurrentAndLeavesTotal) {
  void* p = metered::heap_malloc(64);
  ASSERT_EQ(heap(), (Heap{64, 64, 0}));
  // realloc does not say the old size; the accounting takes the allocator's block size.
  const int64_t old_size = static_cast<int64_t>(malloc_usable_size(p));
  ASSERT_GE(old_size, 64);
  void* q = metered::heap_realloc(p, 16);
  EXPECT_EQ(heap(), (Heap{64 + 16 - old_size, 64, 64}));

  const int64_t shrunk_size = static_cast<int64_t>(malloc_usable_size(q));
  void* r = metered::heap_realloc(q, 4096);
  const int64_t growth = 4096 - shrunk_size;
  EXPECT_EQ(heap(), (Heap{64 + 16 - old_size + growth, 64 + growth, 64}));
  std::free(r);
}

TEST_F(HeapAccounting, ReleasingMemoryFromUnmeteredCodeGoesNegative) {
  void* sized = ::operator new(48);  // this test is not metered
  metered::heap_delete(sized, 48);
  EXPECT_EQ(heap(), (Heap{-48, 0, 0}));

  void* unsized = std::malloc(48);
  const int64_t block = static_cast<int64_t>(malloc_usable_size(unsized));
  metered::heap_free(unsized);
  EXPECT_EQ(heap(), (Heap{-48 - block, 0, 0}));
}

TEST_F(HeapAccounting, UnsizedReleasesSubtractTheAllocatorsBlockSize) {
  void* p = metered::heap_new(40);
  const int64_t block = static_cast<int64_t>(malloc_usable_size(p));
  metered::heap_delete_unsized(p);
  EXPECT_EQ(heap(), (Heap{40 - block, 40, 0}));
}

TEST_F(HeapAccounting, ContainersInstantiatedInMeteredCodeAreCounted) {
  const std::size_t n = 1000;
  ASSERT_EQ(metered::fill_vector(n), n);
  // Every buffer the vector grew through was released with its exact size.
  EXPECT_EQ(__curr_memory_usage, 0);
  EXPECT_GE(__total_memory_usage, static_cast<int64_t>(n * sizeof(std::size_t)));
  EXPECT_GE(__max_memory_usage, static_cast<int64_t>(n / 2 * sizeof(std::size_t)));
  EXPECT_LT(__max_memory_usage, __total_memory_usage);
}

TEST_F(HeapAccounting, OverflowingByteSizesAreTheCapacityOverflowFault) {
  struct Case {
    const char* label;
    void (*body)(uint64_t);
    uint64_t argument;
    int cleanups;  // clean-up that runs while the fault unwinds through the request's frame
  };
  const Case cases[] = {
      {"vector reserved past its maximum size", metered::reserve_vector_in_scope, 1, 1},
      {"string reserved past its maximum size", metered::reserve_string_in_scope, 1, 1},
      {"new[] whose byte count wraps", metered::new_array, uint64_t{1} << 60, 0},
      {"new[] whose byte count exceeds PTRDIFF_MAX", metered::new_array, uint64_t{1} << 59, 0},
      {"new[] whose byte count wraps, with clean-up", metered::new_array_in_scope, uint64_t{1} << 60, 1},
  };
  // The fault's own reporting is metered code with heap requests of its own.
  metering_test::zero_heap_counters();
  kav_test::Capture captured_stderr(STDERR_FILENO);
  ASSERT_EQ(metered::fault_message(metered::raise_capacity_overflow, 0), "capacity overflow");
  (void)captured_stderr.text();
  const Heap fault_alone = heap();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    metering_test::zero_heap_counters();
    metered::scope_cleanups = 0;
    kav_test::Capture captured_stderr(STDERR_FILENO);
    const std::string message = metered::fault_message(c.body, c.argument);
    const std::string err = captured_stderr.text();
    EXPECT_EQ(message, "capacity overflow");
    EXPECT_EQ(err.rfind("\nthread '<unnamed>' faulted at runtime/src/fault.cpp:", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with(":\ncapacity overflow\n")) << err;
    // The fault comes before the request: the overflowed size is neither requested nor counted.
    EXPECT_EQ(heap(), fault_alone);
    EXPECT_EQ(metered::scope_cleanups, c.cleanups);
  }
}

}  // namespace
