// kav-host's input side as a user meets it: numbers on the command line, instance and partition files
// that cannot be read or do not fit the challenge, and instances too large for the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.hpp"
#include "host_run.hpp"

namespace {

using namespace kav_host_test;

// A sanitizer reserves terabytes of address space at start, so kav-host cannot run under a limit on it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KAV_HOST_TEST_SANITIZED
#endif
#endif
#ifdef KAV_HOST_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr const char* kNoLimitUnderSanitizers = "a sanitizer build cannot run under an address-space limit";

TEST(HostInput, NumbersAreDecimalAndRefusalsStateIntegerBounds) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"generate", "--hyperedges", "0x10"}, "--hyperedges: '0x10' is not a decimal whole number from 1 to 4294966272"},
      {{"generate", "--hyperedges", "0"}, "'0' is not a decimal whole number from 1 to 4294966272"},
      // A sign or spaces are refused in a count as in a seed.
      {{"generate", "--hyperedges", "+17"}, "--hyperedges: '+17'"},
      {{"generate", "--hyperedges", " 17"}, "--hyperedges: ' 17'"},
      {{"generate", "--hyperedges", "17 "}, "--hyperedges: '17 '"},
      {{"generate", "--seed", "+17"}, "--seed: not a seed: '+17'"},
      {{"generate", "--seed", " 17"}, "--seed: not a seed: ' 17'"},
      {{"solve", "--fuel", "0"}, "--fuel: '0' is not a decimal whole number from 1 to 9223372036854775807\n"},
      {{"solve", "--fuel", "9223372036854775808"}, "from 1 to 9223372036854775807\n"},
      {{"solve", "--device-memory", "-1"}, "--device-memory: '-1' is not a decimal whole number from 0"},
      {{"solve", "--device", "-1"}, "--device: '-1' is not a decimal whole number from 0 to 2147483647"},
  };
  for (const auto& c : cases) {
    const HostRun r = host(c.args);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.message)) << c.message;
  }
}

TEST(HostInput, EmptyPathsAreUsageErrors) {
  // An empty path would otherwise read as the option left out: a default instance, module or plug-in,
  // or no output at all.
  const std::vector<std::vector<std::string>> cases = {
      {"solve", "--instance", ""},     {"evaluate", "--instance", "", "--partition", "p"},
      {"solve", "--module", ""},       {"generate", "--hmetis", ""},
      {"solve", "--plugin", ""},       {"solve", "--partition", ""},
      {"evaluate", "--partition", ""},
  };
  for (const auto& args : cases) {
    const HostRun r = host(args);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, args[1] + ": an empty path names no file"));
  }
}

TEST(HostInput, LeadingZerosDoNotMakeOctal) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* output;
  } cases[] = {
      {{"generate", "--json", "-q", "--hyperedges", "017"}, 0, "\"num_hyperedges\": 17,"},
      {{"generate", "-q", "--hyperedges", "20", "--device", "010"}, 1, "cannot open device 10:"},
      {{"solve", "--json", "-q", "--hyperedges", "20", "--plugin", KAV_HOST_TEST_PLUGIN, "--fuel", "0100"},
       87,
       "\"fuel_budget\": 100,"},
      // A budget of 0 counts device memory without holding the solve to a budget.
      {{"solve", "-q", "--hyperedges", "2000", "--plugin", KAV_HOST_TEST_PLUGIN, "--device-memory", "00"},
       0,
       "tracked after the call, no budget\n"},
  };
  for (const auto& c : cases) {
    const HostRun r = host(c.args, "ASAN_OPTIONS=detect_leaks=0");
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.out + r.err, c.output)) << c.output;
  }
}

TEST(HostInput, PathsThatCannotBeReadAreReadFailures) {
  const std::string folder = scratch().path(""), absent = scratch().path("absent.hgr");
  const std::string partition = scratch().path("read_failures.part");
  ASSERT_TRUE(kav_host::write_file(partition, "0\n"));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"evaluate", "--hyperedges", "20", "--partition", folder}, "cannot read " + folder + ": Is a directory"},
      // Opens, but reading it at offset 0 fails.
      {{"evaluate", "--hyperedges", "20", "--partition", "/proc/self/mem"},
       "cannot read /proc/self/mem: Input/output error"},
      {{"evaluate", "--instance", folder, "--partition", partition}, "cannot read " + folder + ": Is a directory"},
      {{"solve", "--instance", folder, "--plugin", KAV_HOST_TEST_PLUGIN}, "cannot read " + folder + ": Is a directory"},
      {{"solve", "--instance", absent, "--plugin", KAV_HOST_TEST_PLUGIN},
       "cannot open " + absent + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--json", "-q"});
    const HostRun r = host(args);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "kav-host: error: " + c.message)) << c.message;
    EXPECT_EQ(r.out_json()["exit_status"], 1);
  }
}

// The comment lines generate --hmetis writes, with the counts given.
std::string comments(const std::string& num_parts, const std::string& max_part_size) {
  return "% kav hypergraph instance\n% seed " + std::string(64, '0') + "\n% num_parts " + num_parts +
         "\n% max_part_size " + max_part_size + "\n% baseline_connectivity_metric 0\n";
}

TEST(HostInput, InstanceFilesAreHeldToTheChallenge) {
  // 3 nodes have a part-size cap of 1. Under an address-space limit, so that a count that sized an
  // allocation before its entries were read would end the host.
  const std::string limit = kSanitized ? "" : "prlimit --as=3000000000";
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"a part count of its own", comments("4294967295", "1") + "3 3\n1 2\n2 3\n3 1\n",
       "line 3: num_parts is 4294967295, but every instance has 64 parts"},
      {"a raised part-size cap", comments("64", "3") + "3 3\n1 2\n2 3\n3 1\n",
       "line 4: max_part_size is 3, but an instance of 3 nodes has a part-size cap of 1"},
      {"2^31 hyperedges claimed", comments("64", "1") + "2147483648 3\n1 2\n",
       "the file ends after 1 of 2147483648 hyperedges"},
      {"no pins", comments("64", "1") + "3 3\n\n\n\n", "the instance has no pins: all 3 hyperedges are empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string instance = scratch().path("held.hgr"), partition = scratch().path("held.part");
    ASSERT_TRUE(kav_host::write_file(instance, c.text));
    ASSERT_TRUE(kav_host::write_file(partition, "0\n1\n2\n"));
    for (const HostRun& r :
         {host({"evaluate", "-q", "--instance", instance, "--partition", partition}, "", limit),
          host({"solve", "-q", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN}, "", limit)}) {
      SCOPED_TRACE(described(r));
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, "kav-host: error: " + instance + ": " + c.message)) << c.message;
    }
  }
}

TEST(HostInput, InstancesTooLargeForTheMachineAreRefusedBeforeAnyWork) {
  // Without the limit the machine's own memory would decide, and a large one would run the cases.
  if (kSanitized) GTEST_SKIP() << kNoLimitUnderSanitizers;
  const std::string limit = "prlimit --as=3000000000", partition = scratch().path("large.part");
  ASSERT_TRUE(kav_host::write_file(partition, "0\n"));
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"generate", "--hyperedges", "4294966272"}, "an instance of 4294966272 hyperedges needs about 550.3 GB"},
      {{"generate", "--hyperedges", "200000000"},
       "an instance of 200000000 hyperedges needs about 26.1 GB of memory to generate, more than the 3.0 GB that the "
       "address-space limit allows"},
      {{"solve", "--hyperedges", "300000", "--plugin", KAV_HOST_TEST_PLUGIN}, "needs about 3.9 GB of memory to solve"},
      {{"evaluate", "--hyperedges", "30000000", "--partition", partition}, "needs about 4.4 GB of memory to evaluate"},
  };
  for (const auto& c : cases) {
    const HostRun r = host(c.args, "", limit);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, c.message)) << c.message;
    // One line and no progress: nothing was started.
    EXPECT_TRUE(r.err.starts_with("kav-host: error: an instance of "));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  }
  // Under a limit an instance that fits is made as usual (one above the simulated device's own needs
  // of address space, which grow with the cores).
  const HostRun fits = host({"generate", "-q", "--hyperedges", "2000"}, "", "prlimit --as=8000000000");
  EXPECT_EQ(fits.status, 0) << described(fits);
}

TEST(HostInput, FilesThatNeverEndAreRefusedBeforeMemoryRunsOut) {
  if (kSanitized) GTEST_SKIP() << kNoLimitUnderSanitizers;
  // Inputs that never end, found only while they are read: under a limit of 2 GB a file read may take
  // 500 MB.
  const std::string instance = scratch().path("endless.hgr");
  ASSERT_EQ(host({"generate", "-q", "--hyperedges", "20", "--hmetis", instance}).status, 0);
  const std::vector<std::vector<std::string>> cases = {
      {"solve", "--instance", "/dev/zero", "--plugin", KAV_HOST_TEST_PLUGIN},
      {"evaluate", "--instance", instance, "--partition", "/dev/zero"},
  };
  for (const auto& args : cases) {
    const HostRun r = host(args, "", "prlimit --as=2000000000");
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "kav-host: error: cannot read /dev/zero: it holds more than 0.5 GB, the most a file read may "
              "take on this machine (a quarter of its memory)\n");
  }
}

}  // namespace
