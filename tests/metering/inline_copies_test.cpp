// Inline functions and templates instantiated in a metered unit run as that unit's own metered copy;
// an unmetered unit that instantiates the same function keeps its unmetered copy. Without this the
// linker would keep one of the two for both, and one of the expectations below would fail.
#include <gtest/gtest.h>

#include "metered_code.hpp"
#include "shared_inline.hpp"
#include "support.hpp"

namespace {

int64_t fuel_of(uint64_t (*run)(uint64_t), uint64_t n, uint64_t* result) {
  metering_test::expect_nothing_pending_setup();
  __fuel_remaining = INT64_MAX;
  *result = run(n);
  const int64_t fuel = INT64_MAX - __fuel_remaining;
  __fuel_remaining = INT64_MAX;
  return fuel;
}

TEST(InlineCopies, MeteredUnitsRunMeteredCopiesAndUnmeteredUnitsDoNot) {
  uint64_t metered_result = 0, plain_result = 0, ignored = 0;
  const int64_t metered_1000 = fuel_of(metered::shared_inline, 1000, &metered_result);
  const int64_t metered_2000 = fuel_of(metered::shared_inline, 2000, &ignored);
  // At least one unit of fuel for every iteration of the inline function's loop.
  EXPECT_GE(metered_2000 - metered_1000, 1000);

  EXPECT_EQ(fuel_of(shared_inline_work, 1000, &plain_result), 0);
  EXPECT_EQ(__thread_local_fuel_used, 0);
  EXPECT_EQ(__thread_local_runtime_signature, 0u);
  EXPECT_EQ(metered_result, plain_result + 1);
}

}  // namespace
