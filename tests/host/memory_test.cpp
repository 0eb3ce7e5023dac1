/*
 * Runs check_memory on a table of made-up machines, so the verdicts do not depend on the memory of
 * the computer the test runs on. A row without a message must be accepted, and a row with one must
 * be refused with an error that contains that text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "memory.hpp"

using namespace kav_host;

TEST(HostMemory, RefusesWhatTheMachineCannotHoldAndKeepsWhatItCan) {
  // Decimal gigabytes, as the messages count them: 24 * kGB is printed as 24.0 GB.
  constexpr std::uint64_t kGB = 1000000000;
  const struct {
    Work work;
    std::uint64_t hyperedges;
    MachineMemory machine;
    std::optional<std::string> message;
  } cases[] = {
      // The largest solve this machine runs: about 11 GB resident on 24 GB.
      {Work::solve, 1000000, {24 * kGB, false}, std::nullopt},
      {Work::generate, 100000, {1 * kGB, true}, std::nullopt},
      {Work::evaluate, 2000, {2 * kGB, true}, std::nullopt},
      {Work::generate,
       200000000,
       {24 * kGB, false},
       "an instance of 200000000 hyperedges needs about 26.1 GB of memory to generate, more than the 24.0 GB of "
       "physical memory this machine has"},
      {Work::solve,
       300000,
       {3 * kGB, true},
       "an instance of 300000 hyperedges needs about 3.9 GB of memory to solve, more than the 3.0 GB that the "
       "address-space limit allows"},
      {Work::evaluate, 4294966272u, {24 * kGB, false}, "needs about 550.3 GB of memory to evaluate"},
      // A machine that told nothing of its memory.
      {Work::solve, 4294966272u, {0, false}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hyperedges);
    const auto fits = check_memory(c.work, c.hyperedges, c.machine);
    // Has to stop the case on a mismatch, since the next line reads the error, which exists only
    // after a refusal.
    ASSERT_EQ(fits.has_value(), !c.message.has_value());
    if (c.message) EXPECT_NE(fits.error()->message().find(*c.message), std::string::npos) << fits.error()->message();
  }
}
