// Wrapper calls where no vendor library can be found, each in a fresh probe process started through
// the system loader without its cache, so that installed toolkit libraries stay out of reach too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

// `library_path`: the only folder searched besides the system's own, or none.
std::string run_probe(const std::string& what, const std::string& library_path = "") {
  if (access(kLoader, X_OK) != 0) return "";
  const std::string env =
      library_path.empty() ? "env -u LD_LIBRARY_PATH " : "env LD_LIBRARY_PATH=" + library_path + " ";
  const std::string command = env + kLoader + " --inhibit-cache " ABSENT_PROBE " " + what + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    pclose(p);
  }
  return out;
}

TEST(AbsentLibraries, CublasCallsAreChargedAndSignedBeforeTheLoadFaults) {
  const std::string out = run_probe("cublas");
  if (out.empty()) GTEST_SKIP() << "cannot start a process through " << kLoader;
  // Each call charges 5 and XORs the entry's constant before the fault; two calls cancel the constant.
  const auto constant_at = out.find("constant ");
  ASSERT_NE(constant_at, std::string::npos) << out;
  const unsigned long long constant = std::stoull(out.substr(constant_at + 9));
  const std::string fault =
      "fault: Unable to dynamically load the \"cublas\" shared library - searched for library names: "
      "[\"libcublas.so\", \"libcublas64.so\", \"libcublas64_12.so\", \"libcublas64_126.so\", "
      "\"libcublas64_126_0.so\", \"libcublas64_120_6.so\", \"libcublas64_10.so\", \"libcublas64_120_0.so\", "
      "\"libcublas64_9.so\", \"libcublas.so.12\", \"libcublas.so.11\", \"libcublas.so.10\", \"libcublas.so.1\"]. "
      "Ensure that `LD_LIBRARY_PATH` has the correct path to the installed library.";
  const std::string first = out.substr(0, out.find('\n'));
  EXPECT_EQ(first.rfind(fault, 0), 0u) << first;
  EXPECT_NE(out.find("fuel 105 signature " + std::to_string(7 ^ constant) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fuel 110 signature 7\n"), std::string::npos) << out;
}

TEST(AbsentLibraries, RuntimeCallsAndTextsFaultNamingCudart) {
  const std::string out = run_probe("cudart");
  if (out.empty()) GTEST_SKIP() << "cannot start a process through " << kLoader;
  const std::string fault = "fault: Unable to dynamically load the \"cudart\" shared library";
  const auto first = out.find(fault);
  ASSERT_NE(first, std::string::npos) << out;
  // The text of a RuntimeError needs the runtime too, and searches again.
  EXPECT_NE(out.find(fault, first + 1), std::string::npos) << out;
}

// The two potential-block-size functions ask the driver, so they work with the driver alone.
TEST(AbsentLibraries, OccupancyThroughTheDriverNeedsNoRuntime) {
  const std::string out = run_probe("occupancy", SIM_LIBDIR);
  if (out.empty()) GTEST_SKIP() << "cannot start a process through " << kLoader;
  EXPECT_EQ(out.find("Unable to dynamically load"), std::string::npos) << out;
  // simgpu refuses the empty function handle, and the refusal comes back as the driver's error.
  EXPECT_NE(out.find("driver DriverError("), std::string::npos) << out;
}

// A file under cuRAND's name that lacks its entry points (here the cuBLASLt stand-in) is never used:
// the load faults at the first missing name and leaves the table absent, so the next call tries again.
TEST(AbsentLibraries, LibraryLackingAnEntryPointFaultsEachTime) {
  const auto dir = std::filesystem::temp_directory_path() / ("vendor_missing_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(WRONG_LIBRARY, dir / "libcurand.so", std::filesystem::copy_options::overwrite_existing);
  const std::string out = run_probe("curand", dir.string());
  std::filesystem::remove_all(dir);
  if (out.empty()) GTEST_SKIP() << "cannot start a process through " << kLoader;
  const std::string fault = "fault: Expected symbol in library: ";
  const auto first = out.find(fault);
  ASSERT_NE(first, std::string::npos) << out;
  // The first name of the table in binding order is the one reported.
  EXPECT_NE(out.find("curandCreateGenerator", first), std::string::npos) << out;
  EXPECT_NE(out.find(fault, first + 1), std::string::npos) << out;
}

}  // namespace
