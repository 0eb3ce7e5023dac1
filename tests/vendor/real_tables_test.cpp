// The cuBLAS, cuBLASLt and cuRAND tables bound from the toolkit's own libraries, found by the wrappers'
// discovery: every entry point of each list binds, and a call that needs no device answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "devkin/counters.hpp"
#include "devkin/cublas/sys.hpp"
#include "devkin/cublaslt/sys.hpp"
#include "devkin/curand/sys.hpp"
#include "devkin/lib.hpp"

namespace {

bool present(const char* base) {
  for (const std::string& name : devkin::get_lib_name_candidates(base)) {
    if (void* lib = dlopen(name.c_str(), RTLD_LAZY)) {
      dlclose(lib);
      return true;
    }
  }
  return false;
}

#define NEEDS(base) \
  if (!present(base)) GTEST_SKIP() << "no " base " library under any of its candidate names (CUDA toolkit absent)"

TEST(RealTables, CublasBindsAllEntriesAndItsMeteredEntriesCall) {
  NEEDS("cublas");
  __devkin_fuel_used = 0;
  int major = 0;
  EXPECT_EQ(devkin::cublas::sys::loaded::cublasGetProperty(MAJOR_VERSION, &major), CUBLAS_STATUS_SUCCESS);
  EXPECT_GE(major, 12);
  EXPECT_EQ(__devkin_fuel_used, 5u);
  const auto& table = devkin::cublas::sys::culib();
  for (std::size_t i = 0; i < devkin::cublas::sys::kEntryCount; ++i)
    ASSERT_NE(table.entries[i], nullptr) << devkin::cublas::sys::kEntryNames[i];
}

TEST(RealTables, CublasltAndCurandBindAllEntries) {
  NEEDS("cublasLt");
  NEEDS("curand");
  {
    using namespace devkin::cublaslt::sys;
    EXPECT_GT(DEVKIN_VENDOR_ENTRY(culib(), cublasLtGetVersion)(), 0u);
  }
  int version = 0;
  {
    using namespace devkin::curand::sys;
    EXPECT_EQ(DEVKIN_VENDOR_ENTRY(culib(), curandGetVersion)(&version), CURAND_STATUS_SUCCESS);
  }
  EXPECT_GT(version, 0);
}

}  // namespace
