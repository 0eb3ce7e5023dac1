// Finding, opening and binding the driver library, each scenario in a fresh probe process (probe.cpp)
// whose LD_LIBRARY_PATH is a scratch folder holding copies of the fake driver under chosen names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devkin/lib.hpp"

namespace fs = std::filesystem;

namespace {

struct ProbeRun {
  int status = -1;
  std::vector<std::string> lines;  // stdout without the "tried" lines
  std::vector<std::string> tried;  // names passed to dlopen, in call order
  std::string err;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    dir_ = fs::temp_directory_path() / ("devkin_sys_" + name + "_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "libs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path libs() const { return dir_ / "libs"; }

  void place(const char* fake, const std::string& file_name) const {
    fs::copy_file(fake, libs() / file_name, fs::copy_options::overwrite_existing);
  }

  // Runs the probe with the scratch folder as the only library search path it adds.
  ProbeRun run(const std::string& steps) const {
    const fs::path out = dir_ / "out", err = dir_ / "err";
    const std::string command = "LD_LIBRARY_PATH=" + libs().string() + " " DEVKIN_SYS_PROBE " " + steps + " >" +
                                out.string() + " 2>" + err.string();
    ProbeRun r;
    const int raw = std::system(command.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(read_file(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("tried ", 0) == 0)
        r.tried.push_back(line.substr(6));
      else
        r.lines.push_back(line);
    }
    r.err = read_file(err);
    return r;
  }

  fs::path dir_;
};

std::vector<std::string> driver_candidates() {
  std::vector<std::string> all = devkin::get_lib_name_candidates("cuda");
  for (auto& n : devkin::get_lib_name_candidates("nvcuda")) all.push_back(n);
  return all;
}

std::vector<std::string> first(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n)};
}

}  // namespace

TEST(LibNameCandidates, ThirteenNamesInSearchOrder) {
  const std::vector<std::string> expected = {
      "libcuda.so",         "libcuda64.so",    "libcuda64_12.so",    "libcuda64_126.so", "libcuda64_126_0.so",
      "libcuda64_120_6.so", "libcuda64_10.so", "libcuda64_120_0.so", "libcuda64_9.so",   "libcuda.so.12",
      "libcuda.so.11",      "libcuda.so.10",   "libcuda.so.1"};
  EXPECT_EQ(devkin::get_lib_name_candidates("cuda"), expected);

  // Another base name takes the place of "cuda" in every pattern.
  std::vector<std::string> blas = devkin::get_lib_name_candidates("cublasLt");
  ASSERT_EQ(blas.size(), 13u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string want = expected[i];
    want.replace(3, 4, "cublasLt");
    EXPECT_EQ(blas[i], want);
  }
}

// With only candidate k present, the search fails the k-1 names before it, in order, opens candidate
// k with lazy binding and tries nothing after it. k = 13 is libcuda.so.1 alone; k = 14 is libnvcuda.so.
TEST_F(Discovery, OpensTheOnlyPresentCandidateAfterTryingEachEarlierOne) {
  const auto all = driver_candidates();
  ASSERT_EQ(all.size(), 26u);
  for (std::size_t k = 1; k <= all.size(); ++k) {
    SCOPED_TRACE("candidate " + std::to_string(k) + " " + all[k - 1]);
    fs::remove_all(libs());
    fs::create_directories(libs());
    place(FAKE_DRIVER_FULL, all[k - 1]);
    ProbeRun r = run("open");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0], "opened " + (libs() / all[k - 1]).string());
    EXPECT_EQ(r.tried, first(all, k));
  }
}

TEST_F(Discovery, FirstCandidateWinsWhenSeveralArePresent) {
  const auto all = driver_candidates();
  place(FAKE_DRIVER_FULL, all[4]);
  place(FAKE_DRIVER_FULL, all[12]);
  place(FAKE_DRIVER_FULL, all[13]);
  ProbeRun r = run("open");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "opened " + (libs() / all[4]).string());
  EXPECT_EQ(r.tried, first(all, 5));
}

TEST_F(Discovery, NoLibraryFaultsNamingCudaAndEveryCandidate) {
  ProbeRun r = run("open loaded");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto all = driver_candidates();
  std::string list;
  for (const auto& n : all) list += (list.empty() ? "\"" : ", \"") + n + "\"";
  const std::string expected_start =
      "fault Unable to dynamically load the \"cuda\" shared library - searched for "
      "library names: [" +
      list +
      "]. Ensure that `LD_LIBRARY_PATH` has the correct path to the installed "
      "library. ";
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].substr(0, expected_start.size()), expected_start);
  EXPECT_GT(r.lines[0].size(), expected_start.size()) << "the closing sentence is missing";
  EXPECT_EQ(r.lines[1], "loaded 0");
  EXPECT_EQ(r.tried, all);
  // The diagnostic on standard error names the discovery code's own file.
  EXPECT_NE(r.err.find("devkin/src/lib.cpp:"), std::string::npos) << r.err;
}

TEST_F(Discovery, LibraryThatAppearsAfterAFailedSearchIsFoundByTheNextUse) {
  const std::string target = (libs() / "libcuda.so.1").string();
  ProbeRun r = run(std::string("open copy ") + FAKE_DRIVER_FULL + " " + target + " open loaded");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0].rfind("fault Unable to dynamically load", 0), 0u) << r.lines[0];
  EXPECT_EQ(r.lines[1], "opened " + target);
  EXPECT_EQ(r.lines[2], "loaded 1");
  // Nothing of the failed search was remembered: the second search starts again at candidate 1.
  const auto all = driver_candidates();
  std::vector<std::string> expected = all;
  for (const auto& n : first(all, 13)) expected.push_back(n);
  EXPECT_EQ(r.tried, expected);
}

// A library lacking declared entry points (cuGraphLaunch and cuStreamWaitEvent, which a first call need
// not use) ends the search with a fault naming the first of them in binding order; the later candidate
// is not tried. Once the faulty file is gone, the next use searches again and binds the good one.
TEST_F(Discovery, MissingEntryPointFaultsAndStopsTheSearch) {
  place(FAKE_DRIVER_MISSING, "libcuda.so");
  place(FAKE_DRIVER_FULL, "libcuda.so.1");
  ProbeRun r = run("open loaded remove " + (libs() / "libcuda.so").string() + " open");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 3u);
  const std::string prefix = "fault Expected symbol in library: ";
  EXPECT_EQ(r.lines[0].substr(0, prefix.size()), prefix) << r.lines[0];
  EXPECT_NE(r.lines[0].find("cuGraphLaunch"), std::string::npos) << r.lines[0];
  EXPECT_EQ(r.lines[0].find("cuStreamWaitEvent"), std::string::npos) << r.lines[0];
  EXPECT_EQ(r.lines[1], "loaded 0");
  EXPECT_EQ(r.lines[2], "opened " + (libs() / "libcuda.so.1").string());
  EXPECT_NE(r.err.find("devkin/src/driver/sys/mod.cpp:"), std::string::npos) << r.err;
  const auto all = driver_candidates();
  std::vector<std::string> expected = {all[0]};
  for (const auto& n : first(all, 13)) expected.push_back(n);
  EXPECT_EQ(r.tried, expected);
}

// Concurrent first uses run the loader once: the 13 open attempts of one search, not one per thread.
TEST_F(Discovery, ConcurrentFirstUsesLoadOnce) {
  place(FAKE_DRIVER_FULL, "libcuda.so.1");
  ProbeRun r = run("concurrent 8");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "concurrent 8 0");
  EXPECT_EQ(r.tried, first(driver_candidates(), 13));
}

// A failed load is not cached: every waiter runs the search again and faults on its own.
TEST_F(Discovery, ConcurrentFirstUsesWithoutLibraryEachSearch) {
  ProbeRun r = run("concurrent 4");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0], "concurrent 0 4");
  std::vector<std::string> expected;
  for (int i = 0; i < 4; ++i)
    for (const auto& n : driver_candidates()) expected.push_back(n);
  EXPECT_EQ(r.tried, expected);
}

// Code 1000 is the device layer's own: its texts need no driver, so they work, and load nothing, in a
// process that has none. Any other code's texts need the driver, and its absence is the usual fault.
TEST_F(Discovery, OnlyOutOfFuelTextsNeedNoDriver) {
  ProbeRun r = run("texts 1000 loaded texts 999");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> expected = {"name KAV_ERROR_OUT_OF_FUEL", "message ran out of fuel",
                                             "debug DriverError(KAV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")",
                                             "loaded 0"};
  ASSERT_EQ(r.lines.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(r.lines.begin(), r.lines.begin() + 4), expected);
  EXPECT_EQ(r.lines[4].rfind("fault Unable to dynamically load the \"cuda\" shared library", 0), 0u) << r.lines[4];
  EXPECT_EQ(r.tried, driver_candidates()) << "only the code-999 texts searched";
}
