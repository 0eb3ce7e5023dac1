// An inline function that both a metered and an unmetered unit of the tests instantiate. Kept out of
// line so that each unit emits its own copy for the linker to choose from.
#pragma once

#include <cstdint>

[[gnu::noinline]] inline uint64_t shared_inline_work(uint64_t n) {
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; ++i) s = s * 31 + i;
  return s;
}
