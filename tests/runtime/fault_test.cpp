/*
 * Checks what raising a fault does: it writes a diagnostic to stderr, throws a Fault with the
 * message and holds back metering commits until the fault has been handled. A second fault during
 * unwinding, or a fatal error, ends the process instead. Tests that catch a fault capture stderr
 * first, so the diagnostic can be compared or kept out of the test output.
 */
#include "kav/fault.hpp"

#include <gtest/gtest.h>

#include "kav/metering.h"
#include "support/capture.hpp"

namespace {

TEST(Fault, DiagnosticFormAndUnwind) {
  kav_test::Capture captured(STDERR_FILENO);
  std::string message;
  try {
    kav::fault("index out of range", kav::SourceLocation{"devkin/src/driver/safe/core.cpp", 12, 34});
  } catch (const kav::Fault& f) {
    message = f.message();
  }
  const std::string err = captured.text();
  EXPECT_EQ(message, "index out of range");
  EXPECT_EQ(err, "\nthread '<unnamed>' faulted at devkin/src/driver/safe/core.cpp:12:34:\nindex out of range\n");
}

TEST(Fault, LocationIsTheCallersRepositoryRelativeFile) {
  kav_test::Capture captured(STDERR_FILENO);
  try {
    kav::fault("boom");
  } catch (const kav::Fault&) {
  }
  const std::string err = captured.text();
  // Stops at the colon before the line number, so edits to this file do not break the check.
  EXPECT_NE(err.find("faulted at tests/runtime/fault_test.cpp:"), std::string::npos) << err;
}

TEST(Fault, HoldsBackCommitsWhileInFlight) {
  EXPECT_EQ(__thread_local_fault_depth, 0u);
  kav_test::Capture captured(STDERR_FILENO);
  try {
    kav::fault("x");
  } catch (const kav::Fault&) {
    // The depth is still 1 inside the handler and falls to 0 only when the handler is left.
    EXPECT_EQ(__thread_local_fault_depth, 1u);
  }
  (void)captured.text();
  EXPECT_EQ(__thread_local_fault_depth, 0u);
}

TEST(Fault, ResultCheckCarriesErrorText) {
  kav_test::Capture captured(STDERR_FILENO);
  std::string message;
  try {
    kav::expect_ok(kav::Result<int>(kav::fail("bad input")));
  } catch (const kav::Fault& f) {
    message = f.message();
  }
  (void)captured.text();
  EXPECT_EQ(message, std::string(kav::kResultCheckFailed) + ": bad input");
}

TEST(FaultDeathTest, SecondFaultDuringCleanUpAborts) {
  struct FaultsOnDestroy {
    // Destructors are noexcept by default; noexcept(false) allows this one to raise a fault.
    ~FaultsOnDestroy() noexcept(false) { kav::fault("second"); }
  };
  EXPECT_DEATH(
      {
        try {
          // Must be alive when "first" is raised, so that unwinding runs its destructor.
          FaultsOnDestroy d;
          kav::fault("first");
        } catch (const kav::Fault&) {
        }
      },
      "faulted at .*\nsecond\n\nthread '<unnamed>' faulted at .*\na fault occurred during clean-up");
}

TEST(FaultDeathTest, FatalErrorAborts) {
  EXPECT_DEATH(kav::fatal_error("foreign exception"), "fatal runtime error: foreign exception");
}

}  // namespace
