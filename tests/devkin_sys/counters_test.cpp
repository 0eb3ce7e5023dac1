#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "devkin/counters.hpp"

namespace {

using devkin::RTSigFuel;

// Keep first: nothing has touched the counters yet in this process.
TEST(DevkinCounters, StartAtZero) {
  EXPECT_EQ(__devkin_fuel_used, 0u);
  EXPECT_EQ(__devkin_runtime_signature, 0u);
  EXPECT_EQ(__devkin_host_memory_used, 0u);
  EXPECT_EQ(__devkin_device_memory_used, 0u);
}

TEST(DevkinCounters, TakeFuelUsedEmptiesTheCounter) {
  __devkin_fuel_used = 7;  // as a host would set it before a call
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 7u);
  EXPECT_EQ(RTSigFuel::take_fuel_used(), 0u);
  EXPECT_EQ(__devkin_fuel_used, 0u);
}

// Adding and removing host and device bytes move only their own counter, and wrap modulo 2^64.
TEST(DevkinCounters, MemoryCountersAddRemoveAndWrap) {
  struct Case {
    const char* name;
    void (*add)(std::uint64_t);
    void (*remove)(std::uint64_t);
    std::uint64_t* counter;
    std::uint64_t* other;
  };
  const Case cases[] = {
      {"host", RTSigFuel::add_host_memory_used, RTSigFuel::remove_host_memory_used, &__devkin_host_memory_used,
       &__devkin_device_memory_used},
      {"device", RTSigFuel::add_device_memory_used, RTSigFuel::remove_device_memory_used, &__devkin_device_memory_used,
       &__devkin_host_memory_used},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *c.counter = 0;
    *c.other = 0;
    c.add(100);
    c.add(28);
    EXPECT_EQ(*c.counter, 128u);
    c.remove(28);
    EXPECT_EQ(*c.counter, 100u);
    c.remove(101);  // more than it holds: wraps below zero
    EXPECT_EQ(*c.counter, UINT64_MAX);
    c.add(2);  // and back over the top
    EXPECT_EQ(*c.counter, 1u);
    EXPECT_EQ(*c.other, 0u);
    EXPECT_EQ(__devkin_fuel_used, 0u);
    *c.counter = 0;
  }
}

// Under concurrent chargers and takers every unit of fuel is taken exactly once, and concurrent
// additions and removals lose no update.
TEST(DevkinCounters, ConcurrentUpdatesLoseNothing) {
  __devkin_fuel_used = 0;
  __devkin_device_memory_used = 0;
  constexpr int kThreads = 4, kRounds = 20000;
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        std::atomic_ref<std::uint64_t>(__devkin_fuel_used).fetch_add(5, std::memory_order_relaxed);
        RTSigFuel::add_device_memory_used(3);
        RTSigFuel::remove_device_memory_used(1);
      }
    });
    threads.emplace_back([&taken] {
      for (int i = 0; i < kRounds; ++i) taken.fetch_add(RTSigFuel::take_fuel_used());
    });
  }
  for (auto& t : threads) t.join();
  taken += RTSigFuel::take_fuel_used();
  EXPECT_EQ(taken.load(), std::uint64_t{5} * kThreads * kRounds);
  EXPECT_EQ(__devkin_device_memory_used, std::uint64_t{2} * kThreads * kRounds);
  __devkin_device_memory_used = 0;
}

}  // namespace
