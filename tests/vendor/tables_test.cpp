// The vendor tables' lists: each binds as many entry points as the libraries' published interface
// gives, in byte order of their names; the cuBLAS list name by name against the published one
// (cublas_entries.txt, one name a line, in table order). The stand-ins export whatever the lists
// hold, so only these figures tell a dropped, added, misspelt or moved name. And the status names
// against the enumerations of the toolkit's headers.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devkin/cublas/sys.hpp"
#include "devkin/cublas_status.hpp"
#include "devkin/cublaslt/sys.hpp"
#include "devkin/curand/result.hpp"
#include "devkin/curand/sys.hpp"
#include "devkin/nvrtc/sys.hpp"
#include "devkin/runtime/sys.hpp"

namespace {

TEST(VendorTables, HoldThePublishedCountsInByteOrder) {
  const struct {
    const char* library;
    const char* const* names;
    std::size_t count;
    std::size_t published;
  } tables[] = {
      {"cudart", devkin::runtime::sys::kEntryNames, devkin::runtime::sys::kEntryCount, 303},
      {"cublas", devkin::cublas::sys::kEntryNames, devkin::cublas::sys::kEntryCount, 505},
      {"cublasLt", devkin::cublaslt::sys::kEntryNames, devkin::cublaslt::sys::kEntryCount, 44},
      {"curand", devkin::curand::sys::kEntryNames, devkin::curand::sys::kEntryCount, 27},
      {"nvrtc", devkin::nvrtc::sys::kEntryNames, devkin::nvrtc::sys::kEntryCount, 21},
  };
  for (const auto& t : tables) {
    SCOPED_TRACE(t.library);
    EXPECT_EQ(t.count, t.published);
    for (std::size_t i = 1; i < t.count; ++i)
      EXPECT_LT(std::strcmp(t.names[i - 1], t.names[i]), 0) << t.names[i - 1] << " before " << t.names[i];
  }
}

TEST(VendorTables, CublasNamesAreThePublishedListInItsOrder) {
  std::ifstream file(VENDOR_CUBLAS_ENTRIES);
  ASSERT_TRUE(file) << VENDOR_CUBLAS_ENTRIES;
  std::vector<std::string> published;
  for (std::string line; std::getline(file, line);) published.push_back(line);
  const std::vector<std::string> table(devkin::cublas::sys::kEntryNames,
                                       devkin::cublas::sys::kEntryNames + devkin::cublas::sys::kEntryCount);
  ASSERT_EQ(published.size(), 505u);
  EXPECT_EQ(table, published);
}

// Every enumerator under its own name, with the value the header gives it, and no other code named.
struct StatusRow {
  std::uint32_t code;
  const char* name;
};
#define ROW(enumerator) \
  StatusRow { static_cast<std::uint32_t>(enumerator), #enumerator }

void expect_names(const char* (*name_of)(std::uint32_t) noexcept, const std::vector<StatusRow>& rows) {
  for (const StatusRow& row : rows) {
    const char* name = name_of(row.code);
    EXPECT_STREQ(name, row.name) << "code " << row.code;
  }
  std::size_t named = 0;
  for (std::uint32_t code = 0; code < 5000; ++code) named += name_of(code) != nullptr;
  EXPECT_EQ(named, rows.size());
}

TEST(VendorStatusNames, AreTheHeadersEnumerators) {
  expect_names(devkin::cublas_status_name,
               {ROW(CUBLAS_STATUS_SUCCESS), ROW(CUBLAS_STATUS_NOT_INITIALIZED), ROW(CUBLAS_STATUS_ALLOC_FAILED),
                ROW(CUBLAS_STATUS_INVALID_VALUE), ROW(CUBLAS_STATUS_ARCH_MISMATCH), ROW(CUBLAS_STATUS_MAPPING_ERROR),
                ROW(CUBLAS_STATUS_EXECUTION_FAILED), ROW(CUBLAS_STATUS_INTERNAL_ERROR),
                ROW(CUBLAS_STATUS_NOT_SUPPORTED), ROW(CUBLAS_STATUS_LICENSE_ERROR)});
  expect_names(
      devkin::curand::curand_status_name,
      {ROW(CURAND_STATUS_SUCCESS), ROW(CURAND_STATUS_VERSION_MISMATCH), ROW(CURAND_STATUS_NOT_INITIALIZED),
       ROW(CURAND_STATUS_ALLOCATION_FAILED), ROW(CURAND_STATUS_TYPE_ERROR), ROW(CURAND_STATUS_OUT_OF_RANGE),
       ROW(CURAND_STATUS_LENGTH_NOT_MULTIPLE), ROW(CURAND_STATUS_DOUBLE_PRECISION_REQUIRED),
       ROW(CURAND_STATUS_LAUNCH_FAILURE), ROW(CURAND_STATUS_PREEXISTING_FAILURE),
       ROW(CURAND_STATUS_INITIALIZATION_FAILED), ROW(CURAND_STATUS_ARCH_MISMATCH), ROW(CURAND_STATUS_INTERNAL_ERROR)});
}

}  // namespace
