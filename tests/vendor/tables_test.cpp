// The vendor tables' lists: each binds as many entry points as the libraries' published interface
// gives, in byte order of their names; the cuBLAS list name by name against the published one
// (cublas_entries.txt, one name a line, in table order). The stand-ins export whatever the lists
// hold, so only these figures tell a dropped, added, misspelt or moved name.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "devkin/cublas/sys.hpp"
#include "devkin/cublaslt/sys.hpp"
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

}  // namespace
