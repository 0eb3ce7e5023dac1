// Test executables link metered libraries, whose work draws on the fuel budget like any other metered
// code. A test that is not about the budget must not end with exit 87 because the suite as a whole ran
// long, so the budget starts out unlimited; tests about metering set the counters themselves.
#include <gtest/gtest.h>

#include <cstdint>

#include "kav/metering.h"

int main(int argc, char** argv) {
  __fuel_remaining = INT64_MAX;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
