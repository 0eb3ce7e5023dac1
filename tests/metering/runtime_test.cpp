// Behaviour of __commit_tls and __check_fuel, and of exhaustion reached from metered code.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

#include "metered_code.hpp"
#include "support.hpp"

namespace {

using metering_test::exhaustion_text;
using metering_test::read_file;
using metering_test::redirect_stdout;
using metering_test::signature_of;
using testing::ExitedWithCode;

// Inputs and expected results of one __commit_tls call. The pending signature has no expected
// field because it must end at zero in every case.
struct CommitCase {
  const char* label;
  int64_t budget;
  int64_t pending_fuel;
  uint64_t pending_signature;
  int64_t budget_after;
  int64_t pending_fuel_after;
};

// Fuel and signature are handled separately: with -7 pending, the fuel word keeps its value and
// the budget stays at 100, but the signature is still merged and cleared. In the wrap-around case,
// LLONG_MIN + 5 less 10 comes out as LLONG_MAX - 4, which is positive, so the commit returns.
TEST(Commit, ChargesPositivePendingFuelAndMergesTheSignature) {
  const CommitCase cases[] = {
      {"charges and clears", 100, 25, 0xabc, 75, 0},
      {"reaches exactly zero", 25, 25, 0xabc, 0, 0},
      {"a single unit is charged", 100, 1, 0xabc, 99, 0},
      {"nothing pending on a negative budget", -5, 0, 0, -5, 0},
      {"negative pending fuel charges nothing and stays", 100, -7, 0xabc, 100, -7},
      {"zero fuel with a signature pending", 100, 0, 0xabc, 100, 0},
      {"wrap-around past the most negative value", LLONG_MIN + 5, 10, 0, LLONG_MAX - 4, 0},
  };
  for (const CommitCase& c : cases) {
    SCOPED_TRACE(c.label);
    __fuel_remaining = c.budget;
    __runtime_signature = 0x5000;
    __thread_local_fuel_used = c.pending_fuel;
    __thread_local_runtime_signature = c.pending_signature;
    __commit_tls();
    EXPECT_EQ(__fuel_remaining, c.budget_after);
    EXPECT_EQ(__runtime_signature, 0x5000 ^ c.pending_signature);
    EXPECT_EQ(__thread_local_fuel_used, c.pending_fuel_after);
    EXPECT_EQ(__thread_local_runtime_signature, 0u);
  }
  // Leaves no pending fuel for the next test, whichever case stands last in the table.
  __thread_local_fuel_used = 0;
}

TEST(Commit, WithBothWordsZeroChangesNoCounter) {
  metering_test::expect_nothing_pending_setup();
  __fuel_remaining = -1;  // even an exhausted budget is not checked
  __runtime_signature = 0x77;
  // The three heap counters get different values so that a mix-up between them would show as well
  // as a change.
  __curr_memory_usage = 5;
  __total_memory_usage = 6;
  __max_memory_usage = 7;
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, -1);
  EXPECT_EQ(__runtime_signature, 0x77u);
  EXPECT_EQ(__curr_memory_usage, 5);
  EXPECT_EQ(__total_memory_usage, 6);
  EXPECT_EQ(__max_memory_usage, 7);
}

// The amounts add up to the whole budget, 10 - 3 - 7 = 0. Landing exactly on zero still returns,
// since only a budget below zero is exhausted.
TEST(Commit, CheckFuelReturnsWhileFuelRemains) {
  __fuel_remaining = 10;
  __check_fuel(3);
  __check_fuel(7);
  EXPECT_EQ(__fuel_remaining, 0);
}

TEST(Commit, IsHeldBackWhileAFaultIsInFlight) {
  __fuel_remaining = 100;
  __runtime_signature = 0x5000;
  __thread_local_fuel_used = 30;
  __thread_local_runtime_signature = 0xabc;
  // Set by hand in place of a real fault; a non-zero depth is enough to make the commit leave all
  // four words alone.
  __thread_local_fault_depth = 1;
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, 100);
  EXPECT_EQ(__runtime_signature, 0x5000u);
  EXPECT_EQ(__thread_local_fuel_used, 30);
  EXPECT_EQ(__thread_local_runtime_signature, 0xabcu);
  // Once the fault is over, the next commit charges what piled up.
  __thread_local_fault_depth = 0;
  // Works only because the depth is back at 0; the 30 held back is now charged, 100 - 30 = 70.
  __commit_tls();
  EXPECT_EQ(__fuel_remaining, 70);
  EXPECT_EQ(__runtime_signature, 0x5000u ^ 0xabc);
  EXPECT_EQ(__thread_local_fuel_used, 0);
}

// Each death test ends a child process whose memory the parent cannot read. The child therefore
// sends its stdout to one file and, where the counters matter, an exit handler writes them to a
// second, and the parent reads both afterwards.
class Exhaustion : public testing::Test {
 protected:
  void SetUp() override {
    metering_test::expect_nothing_pending_setup();
    __runtime_signature = 0x1234;
    // The test's name in the path keeps the tests from reading each other's files.
    stdout_path_ = testing::TempDir() + "metering_exhaustion_stdout_" +
                   testing::UnitTest::GetInstance()->current_test_info()->name();
    report_path_ = stdout_path_ + ".report";
    // Removes files from an earlier run, so that old output cannot pass for this child's.
    std::remove(stdout_path_.c_str());
    std::remove(report_path_.c_str());
  }
  std::string stdout_text() const { return read_file(stdout_path_); }

  // What write_report saw as the child ended.
  struct Report {
    // Field order and types must match the formats in both write_report and the sscanf below.
    unsigned long committed = 0, pending = 0;
    long fuel = 0;
    int finished = 0;
  };
  Report report() const {
    Report r;
    // If the child wrote no file, the text is empty, sscanf does not return 4 and the check fails,
    // while the caller gets the zero defaults.
    const int fields =
        std::sscanf(read_file(report_path_).c_str(), "%lu %lu %ld %d", &r.committed, &r.pending, &r.fuel, &r.finished);
    EXPECT_EQ(fields, 4) << "the exit handler wrote no report";
    return r;
  }

  std::string stdout_path_;
  std::string report_path_;
};

// Written by an exit handler of the dying child: the counters as the process ends.
std::string g_report_path;
// std::atexit takes a function without arguments, so the path comes from a global. That string is
// constructed before the handler is registered, so at exit the handler runs before the string is
// destroyed.
void write_report() {
  FILE* out = std::fopen(g_report_path.c_str(), "w");
  std::fprintf(out, "%lu %lu %ld %d\n", static_cast<unsigned long>(__runtime_signature),
               static_cast<unsigned long>(__thread_local_runtime_signature), static_cast<long>(__fuel_remaining),
               metered::loop_finished);
  std::fclose(out);
}

TEST_F(Exhaustion, AnEndlessLoopEndsWithStatus87AndTheSignature) {
  // Must be set before the child starts, because the child's exit handler reads it.
  g_report_path = report_path_;
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        std::atexit(write_report);
        __fuel_remaining = 5000;
        metered::spin_forever();
      },
      ExitedWithCode(87), "");
  const Report r = report();
  EXPECT_LT(r.fuel, 0);
  // The signature printed is the committed one; the exhausting thread's pending word is not in it.
  EXPECT_EQ(stdout_text(), exhaustion_text(r.committed));
  EXPECT_NE(r.pending, 0u);
}

TEST_F(Exhaustion, PrintsTheSignatureWithoutThePendingWord) {
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        __fuel_remaining = 3;  // prog_straight costs 4
        prog_straight(1);
      },
      ExitedWithCode(87), "");
  EXPECT_EQ(stdout_text(), exhaustion_text(0x1234));
}

TEST_F(Exhaustion, AnExactlySpentBudgetReturnsAndTheNextCommitEnds) {
  __fuel_remaining = 4;
  prog_straight(1);
  EXPECT_EQ(__fuel_remaining, 0);
  // The first run's block is committed and so belongs in the printed value; the second run's block
  // is still pending when the child ends and does not.
  const uint64_t after_first = 0x1234 ^ signature_of({{"prog_straight", 0}});
  EXPECT_EQ(__runtime_signature, after_first);
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        prog_straight(1);
      },
      ExitedWithCode(87), "");
  EXPECT_EQ(stdout_text(), exhaustion_text(after_first));
}

// The pattern on stderr proves that the empty commit returned despite the budget of -10, so it was
// prog_straight that ended the child.
TEST_F(Exhaustion, ANegativePresetEndsAtTheFirstCommitWithPendingFuel) {
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        __fuel_remaining = -10;
        __commit_tls();  // nothing pending: returns
        std::fprintf(stderr, "empty commit returned\n");
        prog_straight(1);
      },
      ExitedWithCode(87), "empty commit returned");
  EXPECT_EQ(stdout_text(), exhaustion_text(0x1234));
}

TEST_F(Exhaustion, WorkBetweenCommitsRunsToTheNextExit) {
  g_report_path = report_path_;
  // Cleared first, so that a 1 in the report can only come from the child's own spin.
  metered::loop_finished = 0;
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        std::atexit(write_report);
        __fuel_remaining = 10;
        metered::spin(100000);  // far more than 10, but checked only at its return
      },
      ExitedWithCode(87), "");
  const Report r = report();
  EXPECT_EQ(r.finished, 1);
  // The whole walk was charged at once, more than one unit for each of the 100000 steps, which
  // shows that nothing stopped the loop midway.
  EXPECT_LT(r.fuel, 10 - 100000);
  EXPECT_EQ(stdout_text(), exhaustion_text(0x1234));
}

void metered_exit_handler() {
  // Costs 12, committed together with the 4 that the exhausting commit left pending.
  prog_calls(1);
  std::fprintf(stderr, "handler returned, fuel %ld\n", static_cast<long>(__fuel_remaining));
}

// The exhausting commit takes the budget from 1 to -3 but leaves its 4 pending. The handler's 12
// then commit with that 4, giving -3 - 16 = -19, and the negative budget no longer ends the
// process.
TEST_F(Exhaustion, ExitHandlersRunningMeteredCodeDoNotExhaustAgain) {
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        std::atexit(metered_exit_handler);
        __fuel_remaining = 1;
        prog_straight(1);
      },
      ExitedWithCode(87), "handler returned, fuel -19\n");
  // One message only: the handler's commit did not print or exit again.
  EXPECT_EQ(stdout_text(), exhaustion_text(0x1234));
}

TEST_F(Exhaustion, MeteringExitFlushesStdoutAndHaltsExhaustion) {
  EXPECT_EXIT(
      {
        redirect_stdout(stdout_path_);
        std::atexit(metered_exit_handler);
        __fuel_remaining = -1;
        std::printf("buffered");
        __metering_exit(82);
      },
      ExitedWithCode(82), "handler returned");
  // Exactly this text: an exit through __metering_exit prints no signature, and the handler's
  // commit on a negative budget adds none and does not turn status 82 into 87.
  EXPECT_EQ(stdout_text(), "buffered");
}

}  // namespace
