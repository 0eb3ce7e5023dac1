// The fuel and signature of small programs, derived from the documented block weights (see the
// comments in programs.ll) and from the blocks that each run passes through.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metered_code.hpp"
#include "support.hpp"

namespace {

using metering_test::BlockRun;
using metering_test::signature_of;

// One run of a program with its expected cost. `fuel` is the full charge against the budget, while
// `signature` is only the change, the XOR of the constants of the blocks that ran an odd number of
// times.
struct ProgramCase {
  const char* label;
  int64_t (*program)(int64_t);
  int64_t argument;
  int64_t fuel;
  uint64_t signature;
};

// n-dependent costs, written out from the per-block weights.
constexpr int64_t loop_fuel(int64_t n) { return 1 + 2 * (n + 1) + 3 * n + 1; }
// Depth n enters block 0 n + 1 times and block 2 n times, and block 1 ends it once: for n = 5 that
// is 2 * 6 + 1 + 4 * 5 = 33.
constexpr int64_t countdown_fuel(int64_t n) { return 2 * (n + 1) + 1 + 4 * n; }
// The same shape with a cheaper repeated block: for n = 4, 2 * 5 + 1 + 3 * 4 = 23.
constexpr int64_t tail_chain_fuel(int64_t n) { return 2 * (n + 1) + 1 + 3 * n; }

// Blocks 1 and 2 run n + 1 and n times, so exactly one of them has an odd count and stays in the
// XOR. With n = 10, block 1 runs 11 times and stays, and block 2 runs 10 times and cancels.
uint64_t loop_signature(uint64_t n) {
  return signature_of({{"prog_loop", 0}, {"prog_loop", 1, n + 1}, {"prog_loop", 2, n}, {"prog_loop", 3}});
}

// Fuel is written as a sum over the blocks on the path. Fuel counts repeats that the signature
// loses: "two calls" pays 4 + 2 * 4 = 12, yet its two passes through prog_straight cancel, leaving
// only the prog_calls block.
const ProgramCase kPrograms[] = {
    {"straight line", prog_straight, 3, 4, signature_of({{"prog_straight", 0}})},
    {"branch taken", prog_branch, 0, 2 + 1 + 2,
     signature_of({{"prog_branch", 0}, {"prog_branch", 1}, {"prog_branch", 3}})},
    {"branch not taken", prog_branch, 9, 2 + 2 + 2,
     signature_of({{"prog_branch", 0}, {"prog_branch", 2}, {"prog_branch", 3}})},
    {"loop of 0", prog_loop, 0, loop_fuel(0), loop_signature(0)},
    {"loop of 1", prog_loop, 1, loop_fuel(1), loop_signature(1)},
    {"loop of 10", prog_loop, 10, loop_fuel(10), loop_signature(10)},
    {"two calls", prog_calls, 2, 4 + 2 * 4, signature_of({{"prog_calls", 0}, {"prog_straight", 0, 2}})},
    {"forwarding block is free", prog_forward, 2, 4, signature_of({{"prog_straight", 0}})},
    {"recursion depth 0", prog_countdown, 0, countdown_fuel(0),
     signature_of({{"prog_countdown", 0}, {"prog_countdown", 1}})},
    {"recursion depth 5", prog_countdown, 5, countdown_fuel(5),
     signature_of({{"prog_countdown", 0, 6}, {"prog_countdown", 1}, {"prog_countdown", 2, 5}})},
    {"tail calls", prog_tail_chain, 4, tail_chain_fuel(4),
     signature_of({{"prog_tail_chain", 0, 5}, {"prog_tail_chain", 1}, {"prog_tail_chain", 2, 4}})},
    {"switch case 0", prog_switch, 0, 1 + 1, signature_of({{"prog_switch", 0}, {"prog_switch", 1}})},
    {"switch case 1", prog_switch, 1, 1 + 2, signature_of({{"prog_switch", 0}, {"prog_switch", 2}})},
    {"switch default", prog_switch, 7, 1 + 3, signature_of({{"prog_switch", 0}, {"prog_switch", 3}})},
};

TEST(MeteredPrograms, CostTheFuelAndSignatureOfTheBlocksTheyRun) {
  for (const ProgramCase& c : kPrograms) {
    SCOPED_TRACE(c.label);
    metering_test::expect_nothing_pending_setup();
    // The budget is far above any cost in the table, so no case can exhaust it.
    __fuel_remaining = 1'000'000;
    __runtime_signature = 0x0123456789abcdefULL;
    c.program(c.argument);
    EXPECT_EQ(1'000'000 - __fuel_remaining, c.fuel);
    // XOR with the starting value takes it out again and leaves the change made by the run.
    EXPECT_EQ(__runtime_signature ^ 0x0123456789abcdefULL, c.signature);
    // The program's last return committed everything.
    EXPECT_EQ(__thread_local_fuel_used, 0);
    EXPECT_EQ(__thread_local_runtime_signature, 0u);
  }
}

// An exception leaves prog_cleanup without a normal return, so the cost of its clean-up block
// stays in the thread's pending words until later metered code returns.
TEST(MeteredPrograms, CleanUpWhileUnwindingIsMeteredButNotCommitted) {
  metering_test::expect_nothing_pending_setup();
  __fuel_remaining = 1'000'000;
  __runtime_signature = 0x0123456789abcdefULL;
  EXPECT_THROW(prog_cleanup(), int);
  EXPECT_EQ(__fuel_remaining, 1'000'000);
  EXPECT_EQ(__runtime_signature, 0x0123456789abcdefULL);
  EXPECT_EQ(__thread_local_fuel_used, 5);
  EXPECT_EQ(__thread_local_runtime_signature, signature_of({{"prog_cleanup", 2}}));
  // The next return of metered code charges them.
  prog_straight(0);
  // The 5 left pending and the 4 of prog_straight arrive in one commit, 9 in all.
  EXPECT_EQ(1'000'000 - __fuel_remaining, 5 + 4);
  EXPECT_EQ(__runtime_signature ^ 0x0123456789abcdefULL, signature_of({{"prog_cleanup", 2}, {"prog_straight", 0}}));
  EXPECT_EQ(__thread_local_fuel_used, 0);
}

TEST(MeteredPrograms, RunsCostTheSameEveryTime) {
  __fuel_remaining = 1'000'000;
  prog_loop(25);
  // The budget is not reset between the runs, so the second difference covers both and must be
  // twice the first.
  const int64_t first = 1'000'000 - __fuel_remaining;
  prog_loop(25);
  EXPECT_EQ(1'000'000 - __fuel_remaining, 2 * first);
}

TEST(MeteredPrograms, ThreadsChargeOneBudgetThroughTheirOwnWords) {
  constexpr int kThreads = 3;
  constexpr int kRuns = 1001;  // odd, so each thread's signature change survives
  const int64_t start = 1'000'000'000;
  __fuel_remaining = start;
  __runtime_signature = 77;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([] {
      // Each run costs 1 + 2 * 101 + 3 * 100 + 1 = 504, so all 3003 runs take 1,513,512 and stay
      // well inside the budget.
      for (int i = 0; i < kRuns; ++i) prog_loop(100);
      EXPECT_EQ(__thread_local_fuel_used, 0);
    });
  // The totals are read only after every join, when no thread can still be charging the budget.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(start - __fuel_remaining, int64_t{kThreads} * kRuns * loop_fuel(100));
  // Three threads with an odd number of runs each: the change appears an odd number of times.
  EXPECT_EQ(__runtime_signature, 77 ^ loop_signature(100));
}

}  // namespace

// Kept outside the unnamed namespace so that prog_cleanup's unit can link to it. The thrown type
// must stay int, which EXPECT_THROW names.
extern "C" void metering_test_throw() { throw 7; }
