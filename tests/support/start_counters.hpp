// The metering counters and the main thread's pending words as main found them, before the test
// program changed any: what the dynamic initialisers of the program left.
#pragma once

#include <cstdint>

namespace kav_test {

struct StartCounters {
  std::int64_t fuel;
  std::uint64_t signature;
  std::int64_t current, total, peak;
  std::int64_t pending_fuel;
  std::uint64_t pending_signature;
};

extern StartCounters counters_at_start;

}  // namespace kav_test
