// kav-host as a user runs it: its command line, and its verbs end to end on the simulated device with
// the test plug-in (test_solver.cpp).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkin/lib.hpp"
#include "devkin/sys.hpp"
#include "files.hpp"
#include "host_run.hpp"
#include "seed.hpp"

namespace {

using nlohmann::json;
using namespace kav_host_test;

// Each row pairs a command line with text that its complaint must contain. Two rows sit at number
// limits: 18446744073709551616 is 2^64, one more than 64 bits hold, and 4294966273 is 2^32 - 1023,
// refused as a hyperedge count. Rows that combine --instance with another option name the kav-host
// binary as the instance, a path that exists, so a missing file cannot be the reason for the
// refusal.
TEST(HostCommandLine, UsageErrorsExitWithTwoAndSayWhy) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "Subcommands:"},
      {{"frobnicate"}, "frobnicate"},
      {{"generate", "--seed", "xyz"}, "not a seed: 'xyz'"},
      {{"solve", "--seed", "18446744073709551616"}, "not a seed"},
      {{"evaluate", "--partition", "p", "--seed", "0x01"}, "not a seed"},
      {{"generate", "--hyperedges", "0"}, "--hyperedges"},
      {{"generate", "--hyperedges", "4294966273"}, "--hyperedges"},
      {{"generate", "--bogus"}, "--bogus"},
      {{"evaluate"}, "--partition is required"},
      {{"solve", "--fuel", "0"}, "--fuel"},
      {{"help", "frobnicate"}, "no verb 'frobnicate'"},
      {{"solve", "--instance", KAV_HOST_BINARY, "--seed", "1"}, "excludes"},
      {{"evaluate", "--partition", "p", "--instance", KAV_HOST_BINARY, "--hyperedges", "10"}, "excludes"},
      {{"generate", "--instance", KAV_HOST_BINARY}, "--instance"},
  };
  for (const auto& c : cases) {
    const HostRun r = host(c.args);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, c.message)) << c.message;
    // Standard output stays empty on a usage error, so a caller that reads results from it never
    // takes the complaint for one.
    EXPECT_EQ(r.out, "");
  }
}

// Help that was asked for is a result: status 0 and text on standard output. The bare command line
// in the test above also lists the subcommands, but on standard error and with status 2.
TEST(HostCommandLine, HelpGoesToStandardOutput) {
  const struct {
    std::vector<std::string> args;
    std::vector<const char*> mentions;
  } cases[] = {
      {{"help"}, {"generate", "solve", "evaluate", "LD_LIBRARY_PATH", "87", "82"}},
      {{"--help"}, {"generate", "solve", "evaluate"}},
      {{"help", "solve"}, {"--plugin", "--fuel", "--partition", "--hyperedges", "--seed", "--json"}},
      {{"solve", "--help"}, {"--plugin", "--device-memory"}},
      {{"help", "generate"}, {"--hmetis"}},
  };
  for (const auto& c : cases) {
    const HostRun r = host(c.args);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 0);
    for (const char* m : c.mentions) EXPECT_TRUE(contains(r.out, m)) << m;
  }
  // The defaults of the main job.
  const HostRun r = host({"help", "solve"});
  EXPECT_TRUE(contains(r.out, "=100000")) << r.out;
  EXPECT_TRUE(contains(r.out, "libkav_hyper_improved.so")) << r.out;
  EXPECT_TRUE(contains(r.out, "kernels/kav_kernels.so")) << r.out;
  EXPECT_TRUE(contains(r.out, "kernels/kav_kernels.fatbin")) << r.out;
}

TEST(HostCommandLine, PluginsThatCannotRunAreReportedBeforeAnyDeviceWork) {
  // The first row passes this one absent path both as plug-in and as kernel module. The word
  // "plug-in" in the expected message is what tells which of the two was looked at first.
  const std::string missing = scratch().path("absent.so");
  const struct {
    std::string plugin;
    std::string message;
  } cases[] = {
      {missing, "plug-in " + missing + " does not exist"},
      {KAV_HOST_NO_ENTRY_POINT, std::string("plug-in ") + KAV_HOST_NO_ENTRY_POINT + " does not export entry_point"},
  };
  for (const auto& c : cases) {
    // A kernel module that does not exist either: the plug-in is refused first.
    const HostRun r = host({"solve", "--json", "--plugin", c.plugin, "--module", missing});
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "kav-host: error: " + c.message));
    const json out = r.out_json();
    // Looking up a key in a const json that is not an object throws, so the shape is asserted
    // before "error" and "exit_status" are read.
    ASSERT_TRUE(out.is_object());
    EXPECT_TRUE(contains(out["error"].get<std::string>(), c.message));
    EXPECT_EQ(out["exit_status"], 1);
  }
}

// The counterpart of the plug-in test: generate takes no plug-in here, so the absent module is the
// first thing to be refused, and the message must carry its full path.
TEST(HostCommandLine, MissingKernelModuleIsNamed) {
  const std::string missing = scratch().path("absent_module.so");
  const HostRun r = host({"generate", "--module", missing, "-q"});
  SCOPED_TRACE(described(r));
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "kernel module " + missing + " does not exist"));
}

// Without --module, the host takes the build's module for the driver it finds: simgpu's shared object
// on simgpu, the GPU module on any other driver (here the device layer's fake one). A copy of kav-host
// in a tree without modules shows which path it took.
TEST(HostCommandLine, DefaultModuleFollowsTheDriver) {
  // The copy sits at tree/host/kav-host and is expected to look for tree/kernels/kav_kernels.so or
  // .fatbin, so the default path follows from where the binary lies. Neither file exists in the
  // tree, and the resulting error prints the path that was chosen.
  const std::filesystem::path tree = scratch().path("tree");
  std::filesystem::create_directories(tree / "host");
  const std::string copy = (tree / "host" / "kav-host").string();
  std::filesystem::copy_file(KAV_HOST_BINARY, copy, std::filesystem::copy_options::overwrite_existing);
  const struct {
    std::string driver_folder;
    const char* module;
  } cases[] = {
      {KAV_SIM_LIBDIR, "kernels/kav_kernels.so"},
      {KAV_HOST_FAKE_DRIVER_DIR, "kernels/kav_kernels.fatbin"},
  };
  for (const auto& c : cases) {
    // Only the driver folder differs between the two runs; the last argument starts the copy in
    // place of the built kav-host.
    const HostRun r = host({"generate", "-q"}, "LD_LIBRARY_PATH=" + quoted(c.driver_folder), "", copy);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "kernel module " + (tree / c.module).string() + " does not exist"));
  }
}

// Tries to load every candidate file name of every driver base name in this process and stops at
// the first that loads. It therefore sees whatever the loader finds by default, including system
// folders that LD_LIBRARY_PATH does not name.
bool driver_installed() {
  for (const std::string_view base : devkin::sys::kDriverBaseNames)
    for (const std::string& name : devkin::get_lib_name_candidates(base))
      if (dlopen(name.c_str(), RTLD_LAZY) != nullptr) return true;
  return false;
}

// Without a driver on the search path, every verb says so in one line that names simgpu's folder.
TEST(HostCommandLine, MissingDriverIsOneLine) {
  // Pointing LD_LIBRARY_PATH at an empty folder does not hide a driver in the loader's default
  // folders. On such a machine the runs below would find it and the expected message would not
  // appear, so the test is skipped.
  if (driver_installed()) GTEST_SKIP() << "this machine has a CUDA driver";
  const std::string empty = scratch().path("no_driver");
  std::filesystem::create_directories(empty);
  // The partition file exists and holds one well-formed line, so that evaluate has nothing to
  // complain about but the driver.
  const std::string partition = scratch().path("no_driver.part");
  std::ofstream(partition) << "0\n";
  const std::vector<std::string> verbs[] = {
      {"generate"},
      {"solve", "--plugin", KAV_HOST_TEST_PLUGIN},
      {"solve", "--json", "--plugin", KAV_HOST_TEST_PLUGIN},
      {"evaluate", "--partition", partition},
  };
  for (const auto& args : verbs) {
    const HostRun r = host(args, "LD_LIBRARY_PATH=" + quoted(empty));
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, 1);
    // Exactly one newline means exactly one line, with --json as well as without. The check below
    // uses rfind with position 0, which can match only at the start, so nothing may be printed
    // ahead of the message.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.err.rfind("kav-host: error: no CUDA driver found", 0), 0u);
    EXPECT_TRUE(contains(r.err, "put " + std::string(KAV_SIM_LIBDIR) + " on LD_LIBRARY_PATH"));
  }
}

// ---- end to end: needs the module's generation and evaluation kernels ----

constexpr const char* kHyperedges = "2000";
// Seed and hyperedge count are shared by the fixture and by the tests that generate again. A verb
// given the same pair must arrive at the same instance, which is what lets its numbers be compared
// with counts_.
constexpr const char* kSeed = "7";

// Generates one instance for the whole suite and gives each test its parsed report. Tests that
// solve or evaluate run kav-host again as a separate process and compare the outcome with these
// counts.
class HostEndToEnd : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The result is only stored here; SetUp judges
  // it, so that each test is skipped or failed on its own.
  static void SetUpTestSuite() {
    instance_ = host({"generate", "--json", "-q", "--seed", kSeed, "--hyperedges", kHyperedges});
  }
  void SetUp() override {
    // This check has to come before the assertion below: a module that lacks the generation
    // kernels skips the test, while any other non-zero status fails it. A skip or a fatal failure
    // in SetUp keeps the test body from running.
    if (instance_.status != 0 && contains(instance_.err, "named symbol not found"))
      GTEST_SKIP() << "the kernel module has no generation kernels yet";
    ASSERT_EQ(instance_.status, 0) << described(instance_);
    counts_ = instance_.out_json();
    ASSERT_TRUE(counts_.is_object()) << instance_.out;
  }

  // Builds a solve of the same instance that counts_ describes, using the test plug-in. The extra
  // options go at the end, and an empty list gives a plain solve.
  std::vector<std::string> solve_args(std::vector<std::string> extra) const {
    std::vector<std::string> args = {
        "solve", "--json", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--plugin", KAV_HOST_TEST_PLUGIN};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Static because googletest makes a new fixture object for every test, while the generated run
  // is to be kept across them. counts_ is a plain member and is parsed again each time.
  static inline HostRun instance_;
  json counts_;
};

TEST_F(HostEndToEnd, GenerateReportsTheInstance) {
  // The seed is given as the decimal 7 but reported in hexadecimal, so the expectation goes
  // through the same parse and print functions instead of comparing with kSeed.
  EXPECT_EQ(counts_["seed"], kav_host::seed_hex(*kav_host::parse_seed(kSeed)));
  EXPECT_EQ(counts_["num_hyperedges"], 2000);
  EXPECT_EQ(counts_["num_parts"], 64);
  EXPECT_LE(counts_["num_nodes"].get<unsigned>(), 2000u);
  // The cap times 64 parts must have room for every node, or no valid partition could exist. With
  // 2000 nodes, for example, a cap of 31 would hold only 1984, so at least 32 is needed.
  EXPECT_GE(counts_["max_part_size"].get<unsigned>() * 64, counts_["num_nodes"].get<unsigned>());
  EXPECT_GT(counts_["total_connections"].get<unsigned>(), 0u);
  EXPECT_TRUE(counts_.contains("baseline_connectivity_metric"));
  EXPECT_GE(counts_["seconds"].get<double>(), 0.0);
}

TEST_F(HostEndToEnd, HmetisFileHoldsTheInstance) {
  const std::string path = scratch().path("instance.hgr");
  const HostRun r = host({"generate", "--json", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--hmetis", path});
  ASSERT_EQ(r.status, 0) << described(r);
  EXPECT_EQ(r.out_json()["hmetis"], path);

  // The loop below collects the leading % lines and stops at the first other line, leaving it in
  // `line`. That line is the header, so it must be compared before getline is called again.
  std::ifstream in(path);
  std::string line;
  std::vector<std::string> comments;
  while (std::getline(in, line) && line.starts_with("%")) comments.push_back(line);
  const unsigned nodes = counts_["num_nodes"];
  EXPECT_EQ(line, "2000 " + std::to_string(nodes));
  EXPECT_NE(std::find(comments.begin(), comments.end(),
                      "% max_part_size " + std::to_string(counts_["max_part_size"].get<unsigned>())),
            comments.end());
  EXPECT_NE(std::find(comments.begin(), comments.end(), "% seed " + counts_["seed"].get<std::string>()),
            comments.end());
  // Everything after the header is hyperedges, one to a line. A blank line counts too, as a
  // hyperedge without pins, so the line count must come to 2000 whatever the lines hold.
  std::uint64_t hyperedges = 0, pins = 0;
  bool in_range = true;
  while (std::getline(in, line)) {
    ++hyperedges;
    std::istringstream fields(line);
    // Node numbers in the file start at 1, so the valid range is 1 to num_nodes inclusive. The
    // signed 64-bit type holds every unsigned count, so a negative number stays negative in both
    // comparisons and is caught.
    for (std::int64_t node; fields >> node; ++pins) in_range = in_range && node >= 1 && node <= nodes;
  }
  EXPECT_EQ(hyperedges, 2000u);
  EXPECT_EQ(pins, counts_["total_connections"].get<std::uint64_t>());
  EXPECT_TRUE(in_range);
}

// Follows one instance along two paths: written to a file and read back by solve, and generated
// again from the seed. Both solves must report the same counts and metrics, and the partition
// saved by the first is then evaluated against the file.
TEST_F(HostEndToEnd, InstanceFileStandsForTheGeneratedInstance) {
  const std::string path = scratch().path("standin.hgr"), partition = scratch().path("standin.part");
  ASSERT_EQ(host({"generate", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--hmetis", path}).status, 0);
  const HostRun from_file =
      host({"solve", "--json", "-q", "--instance", path, "--plugin", KAV_HOST_TEST_PLUGIN, "--partition", partition});
  ASSERT_EQ(from_file.status, 0) << described(from_file);
  const HostRun generated = host(solve_args({}));
  ASSERT_EQ(generated.status, 0) << described(generated);
  const json f = from_file.out_json(), g = generated.out_json();
  // Only values that depend on the instance and the partition are compared; elapsed time may
  // differ from run to run.
  for (const char* key : {"seed", "num_hyperedges", "num_nodes", "num_parts", "max_part_size", "total_connections",
                          "baseline_connectivity_metric", "connectivity_metric"})
    EXPECT_EQ(f[key], g[key]) << key;
  EXPECT_EQ(f["instance"], path);

  // And the file serves evaluation the same way.
  const HostRun e = host({"evaluate", "--json", "-q", "--instance", path, "--partition", partition});
  ASSERT_EQ(e.status, 0) << described(e);
  EXPECT_EQ(e.out_json()["connectivity_metric"], g["connectivity_metric"]);

  // The text has a header and a hyperedge line but none of the % comments that carry seed, part
  // count, cap and baseline. The refusal must name the file and end with status 1.
  const std::string broken = scratch().path("broken.hgr");
  ASSERT_TRUE(kav_host::write_file(broken, "3 4\n1 2\n"));
  const HostRun refused = host({"solve", "-q", "--instance", broken, "--plugin", KAV_HOST_TEST_PLUGIN});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(contains(refused.err, broken + ": not an instance written by kav-host")) << refused.err;
}

TEST_F(HostEndToEnd, SolveReportsMetricFuelAndCountersAndEvaluateAgrees) {
  const std::string partition = scratch().path("solved.part");
  // 1073741824 bytes is 1 GiB of device memory, a budget that this run must stay within; the 8 MiB
  // budget in the failure table below is the one meant to be exceeded.
  const HostRun r = host(solve_args({"--partition", partition, "--device-memory", "1073741824"}));
  ASSERT_EQ(r.status, 0) << described(r);
  const json s = r.out_json();
  ASSERT_TRUE(s.is_object()) << r.out;

  for (const char* key : {"num_hyperedges", "num_nodes", "num_parts", "max_part_size", "total_connections",
                          "baseline_connectivity_metric", "seed"})
    EXPECT_EQ(s[key], counts_[key]) << key;
  const unsigned nodes = s["num_nodes"];
  const double metric = s["connectivity_metric"].get<double>();
  // The ratio is the solver's metric divided by the baseline. The comparison allows the last bits
  // to differ, because both operands have been through JSON text.
  EXPECT_DOUBLE_EQ(s["ratio"].get<double>(), metric / s["baseline_connectivity_metric"].get<double>());
  EXPECT_GE(s["seconds"].get<double>(), 0.0);
  EXPECT_EQ(s["valid"], true);
  EXPECT_EQ(s["save_calls"], 1);
  EXPECT_EQ(s["partition"], partition);

  // Fuel: the budget set before the call, less what the plug-in's counter holds after it.
  EXPECT_EQ(s["fuel_budget"], INT64_MAX);
  EXPECT_GT(s["fuel_used"].get<std::int64_t>(), 0);
  // Example: if the counter ends at INT64_MAX - 500, the fuel used is 500. The budget is the
  // largest signed 64-bit value when no --fuel is given.
  EXPECT_EQ(s["fuel_used"].get<std::int64_t>(), INT64_MAX - s["fuel_remaining_after"].get<std::int64_t>());
  // Heap: the solution's array (4 bytes a node) was requested by metered code and everything was given
  // back; device memory likewise.
  EXPECT_GE(s["total_memory_usage_after"].get<std::int64_t>() - s["total_memory_usage_before"].get<std::int64_t>(),
            4 * static_cast<std::int64_t>(nodes));
  // The total above only has to grow by the size of the array, say 8000 bytes for 2000 nodes.
  // Current usage must return to exactly its old value, so a block that was not given back would
  // show here.
  EXPECT_EQ(s["curr_memory_usage_after"], s["curr_memory_usage_before"]);
  EXPECT_EQ(s["device_memory_used_after"], 0);
  EXPECT_NE(s["runtime_signature_after"], s["runtime_signature_before"]);

  // The file the callable wrote: the test solver's node i -> part i mod 64.
  const auto parts = kav_host::parse_partition(slurp(partition));
  ASSERT_TRUE(parts);
  // The size is asserted first because the loop below indexes up to `nodes`. The loop folds its
  // result into one flag, so a wrong partition gives one failure and not one for each node.
  ASSERT_EQ(parts->size(), nodes);
  bool round_robin = true;
  for (std::uint32_t i = 0; i < nodes; ++i) round_robin = round_robin && (*parts)[i] == i % 64;
  EXPECT_TRUE(round_robin);

  // Evaluation starts from the seed and the partition file alone, in a new process. An equal
  // metric shows that the file holds the same partition that solve scored.
  const HostRun e =
      host({"evaluate", "--json", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--partition", partition});
  ASSERT_EQ(e.status, 0) << described(e);
  EXPECT_EQ(e.out_json()["connectivity_metric"], s["connectivity_metric"]);
  EXPECT_EQ(e.out_json()["valid"], true);
}

// Each row provokes one kind of ending. Status 1 covers a solver that reports an error, faults or
// saves nothing; 3 is an invalid partition; 87 is spent fuel; 82 is an exceeded device-memory
// budget; and death by a signal gives 128 plus its number, so 134 for signal 6.
TEST_F(HostEndToEnd, SolveFailuresAreReportedWithTheirStatus) {
  // Exits 87 and 82 end the process in the middle of its work, leaving what it held unreleased.
  const std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";
  const struct {
    std::vector<std::string> extra;
    int status;
    // The order matters: all messages must appear on standard error, but the first one must also
    // be in the "error" field of the JSON report.
    std::vector<const char*> messages;
    std::string env;
  } cases[] = {
      {{"--hyperparameters", R"({"mode":"error"})"}, 1, {"the solver failed: test solver failed"}, ""},
      {{"--hyperparameters", R"({"mode":"fault"})"},
       1,
       {"Panic occurred calling solve_challenge", "test solver fault"},
       ""},
      {{"--hyperparameters", "[1]"}, 1, {"Panic occurred calling solve_challenge", "expected a map"}, ""},
      {{"--hyperparameters", R"({"mode":"no_save"})"}, 1, {"succeeded without saving a solution"}, ""},
      {{"--hyperparameters", R"({"mode":"one_part"})"},
       3,
       {"the solver's partition is invalid: Each part must have at least 1 and at most"},
       ""},
      {{"--fuel", "100"},
       87,
       {"out of fuel", "exit status 87 while solving", "fuel budget 100", "runtime signature"},
       no_leak_check},
      {{"--device-memory", "8388608", "--hyperparameters", R"({"mode":"oversize"})"},
       82,
       {"device-memory budget exceeded", "exit status 82 while solving", "budget 8388608 bytes"},
       no_leak_check},
      {{"--hyperparameters", R"({"mode":"abort"})"}, 128 + 6, {"killed by signal 6", "while solving"}, ""},
  };
  for (const auto& c : cases) {
    const HostRun r = host(solve_args(c.extra), c.env);
    SCOPED_TRACE(described(r));
    EXPECT_EQ(r.status, c.status);
    for (const char* m : c.messages) EXPECT_TRUE(contains(r.err, m)) << m;
    const json out = r.out_json();
    ASSERT_TRUE(out.is_object());
    EXPECT_EQ(out["exit_status"], c.status);
    EXPECT_TRUE(contains(out["error"].get<std::string>(), c.messages[0]));
    // The instance was made before the plug-in ran, so its counts are in the report.
    EXPECT_EQ(out["num_nodes"], counts_["num_nodes"]);
    if (c.status == 87) {
      EXPECT_TRUE(out["runtime_signature"].is_number_unsigned());
      // The signature belongs in the JSON report only; an extra line of text on standard output
      // would keep a reader from parsing it.
      EXPECT_FALSE(contains(r.out, "Runtime signature"));
    }
  }
}

TEST_F(HostEndToEnd, EvaluateReportsWhyAPartitionIsInvalid) {
  const unsigned nodes = counts_["num_nodes"];
  const std::string short_file = scratch().path("short.part"), one_part = scratch().path("one.part"),
                    out_of_range = scratch().path("range.part");
  // Two entries against an instance of many more nodes, hence "Actual: 2" in the expected message.
  ASSERT_TRUE(kav_host::write_file(short_file, "0\n1\n"));
  ASSERT_TRUE(kav_host::write_file(one_part, kav_host::partition_text(std::vector<std::uint32_t>(nodes, 0))));
  std::vector<std::uint32_t> range(nodes);
  for (std::uint32_t i = 0; i < nodes; ++i) range[i] = i % 64;
  // Part numbers run from 0 to 63, so 64 is the smallest one out of range. All other nodes are
  // dealt out evenly, which leaves this single entry as the only fault in the file.
  range[nodes / 2] = 64;
  ASSERT_TRUE(kav_host::write_file(out_of_range, kav_host::partition_text(range)));
  const struct {
    std::string file;
    int status;
    std::string message;
  } cases[] = {
      {short_file, 3,
       "invalid partition: Invalid number of partitions. Expected: " + std::to_string(nodes) + ", Actual: 2"},
      {one_part, 3,
       "invalid partition: Each part must have at least 1 and at most " +
           std::to_string(counts_["max_part_size"].get<unsigned>()) + " nodes"},
      {out_of_range, 3, "invalid partition: Invalid partition. All nodes must be assigned to one of 64 parts"},
      {scratch().path("absent.part"), 1, "cannot open " + scratch().path("absent.part")},
  };
  for (const auto& c : cases) {
    const HostRun r =
        host({"evaluate", "--json", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--partition", c.file});
    SCOPED_TRACE(described(r));
    // The first three files can be read but break a rule, which is a verdict with status 3. The
    // absent file allows no verdict, so it ends with status 1.
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(contains(r.err, "kav-host: error: " + c.message));
    // The report carries the message without the "kav-host: error: " prefix that standard error
    // has.
    EXPECT_TRUE(r.out_json()["error"].get<std::string>().starts_with(c.message));
  }
}

// A device that fails during evaluation is a failure (exit 1, with the driver's error), not an invalid
// partition, also for a partition that breaks a rule: the device fails before the verdict. The
// instance comes from a file, so evaluation makes the first calls of their kind.
TEST_F(HostEndToEnd, EvaluateReportsADeviceFailureAsAFailure) {
  const std::string instance = scratch().path("failing.hgr"), one_part = scratch().path("failing.part");
  ASSERT_EQ(host({"generate", "-q", "--seed", kSeed, "--hyperedges", kHyperedges, "--hmetis", instance}).status, 0);
  ASSERT_TRUE(kav_host::write_file(
      one_part, kav_host::partition_text(std::vector<std::uint32_t>(counts_["num_nodes"].get<unsigned>(), 0))));
  // Each request makes one driver call fail: "cuLaunchKernel:1:719" makes the first kernel launch
  // return error 719. The expected text holds the name of that error.
  const struct {
    const char* failure;  // simgpu's NAME:NTH:CODE
    const char* message;
  } cases[] = {
      {"cuLaunchKernel:1:719", "DriverError(CUDA_ERROR_LAUNCH_FAILED"},          // the validation kernel
      {"cuMemcpyDtoHAsync_v2:1:700", "DriverError(CUDA_ERROR_ILLEGAL_ADDRESS"},  // the first read-back
  };
  // The evaluate verb, and solve's own evaluation of a partition that breaks a rule (the test plug-in
  // launches nothing, so with an instance file the first launch and read-back are the evaluation's).
  const std::vector<std::vector<std::string>> runs = {
      {"evaluate", "--json", "-q", "--instance", instance, "--partition", one_part},
      {"solve", "--json", "-q", "--instance", instance, "--plugin", KAV_HOST_TEST_PLUGIN, "--hyperparameters",
       R"({"mode": "one_part"})"},
  };
  for (const auto& c : cases)
    for (const auto& args : runs) {
      const HostRun r = host(args, std::string("SIMGPU_FAIL_CALLS=") + c.failure);
      SCOPED_TRACE(described(r));
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(contains(r.err, std::string("kav-host: error: cannot evaluate the partition: ") + c.message));
      const json out = r.out_json();
      EXPECT_EQ(out["exit_status"], 1);
      // The partition does break the size rule, but no verdict was reached, so the report must
      // leave "valid" out instead of setting it to false.
      EXPECT_FALSE(out.contains("valid"));
    }
  // A request that simgpu cannot read ends the run instead of letting it pass without its failure.
  const HostRun misread = host({"evaluate", "-q", "--instance", instance, "--partition", one_part},
                               "SIMGPU_FAIL_CALLS=cuLaunchKernel:first:719");
  EXPECT_EQ(misread.status, 128 + 6);  // SIGABRT
  EXPECT_TRUE(contains(misread.err, "SIMGPU_FAIL_CALLS is \"cuLaunchKernel:first:719\"")) << misread.err;
}

TEST_F(HostEndToEnd, ProgressIsAFewPlainLinesWhenNotOnATerminal) {
  // Neither -q nor --json is given, so this run shows the progress lines and the readable report.
  // The first go to standard error and the second to standard output.
  const HostRun r = host({"solve", "--seed", kSeed, "--hyperedges", kHyperedges, "--plugin", KAV_HOST_TEST_PLUGIN});
  ASSERT_EQ(r.status, 0) << described(r);
  EXPECT_TRUE(contains(r.err, "kav-host: solving...\n"));
  EXPECT_TRUE(contains(r.err, "kav-host: solving: done in "));
  // A carriage return would redraw a line in place, which only makes sense on a terminal; captured
  // output must hold whole lines.
  EXPECT_FALSE(contains(r.err, "\r"));
  EXPECT_TRUE(contains(r.out, "connectivity metric:"));
  EXPECT_TRUE(contains(r.out, "fuel used:"));
}

}  // namespace
