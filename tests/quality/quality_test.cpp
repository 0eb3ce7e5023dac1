// The main job's quality guard: kav-host generates instances of 10 000 to 100 000 hyperedges and solves
// them with the plug-in and the kernel module, as a user runs it. Each partition must be feasible, the
// metric kav-host reports must be the host's own count, and that count must stay within 2 % of the
// figure recorded here from the kernels as they were measured. A solve's fuel and signature must not
// depend on the simulated device's worker count or on the order of a block's threads.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/host_run.hpp"
#include "support/metric.hpp"

namespace {

using namespace kav_host_test;

constexpr std::uint32_t kParts = 64;

struct Instance {
  std::string file;
  std::uint32_t num_nodes = 0, max_part_size = 0;
  std::vector<std::uint32_t> offsets{0}, nodes;
};

// What `generate --hmetis` wrote: comment lines ("% max_part_size N" among them), the line "E N", then
// one line of members, numbered from 1, per hyperedge.
Instance read_hmetis(const std::string& file) {
  Instance in;
  in.file = file;
  std::ifstream text(file);
  std::string line;
  while (std::getline(text, line) && line.starts_with("%")) {
    std::istringstream words(line.substr(1));
    std::string key;
    words >> key;
    if (key == "max_part_size") words >> in.max_part_size;
  }
  std::uint64_t hyperedges = 0;
  if (!(std::istringstream(line) >> hyperedges >> in.num_nodes)) throw std::runtime_error(file + ": no header");
  for (std::uint64_t e = 0; e < hyperedges; ++e) {
    if (!std::getline(text, line)) throw std::runtime_error(file + ": hyperedge missing");
    std::istringstream members(line);
    for (std::uint32_t v; members >> v;) {
      if (v == 0 || v > in.num_nodes) throw std::runtime_error(file + ": member out of range: " + line);
      in.nodes.push_back(v - 1);
    }
    in.offsets.push_back(static_cast<std::uint32_t>(in.nodes.size()));
  }
  if (in.max_part_size == 0) throw std::runtime_error(file + ": no max_part_size");
  return in;
}

std::vector<std::uint32_t> read_partition(const std::string& file) {
  std::ifstream text(file);
  std::vector<std::uint32_t> partition;
  for (std::uint32_t p; text >> p;) partition.push_back(p);
  return partition;
}

// Empty when every node has a part below 64 and every part holds 1 to max_part_size nodes.
std::string infeasibility(const Instance& in, const std::vector<std::uint32_t>& partition) {
  if (partition.size() != in.num_nodes)
    return std::to_string(partition.size()) + " parts for " + std::to_string(in.num_nodes) + " nodes";
  std::vector<std::uint32_t> sizes(kParts, 0);
  for (const std::uint32_t p : partition) {
    if (p >= kParts) return "part " + std::to_string(p);
    ++sizes[p];
  }
  for (std::uint32_t p = 0; p < kParts; ++p)
    if (sizes[p] == 0 || sizes[p] > in.max_part_size)
      return "part " + std::to_string(p) + " holds " + std::to_string(sizes[p]) + " nodes";
  return "";
}

HostRun checked(const HostRun& run) {
  if (run.status != 0) throw std::runtime_error(described(run));
  return run;
}

Instance generate(const std::string& seed, std::uint32_t hyperedges) {
  const std::string file = scratch().path("instance_" + seed + "_" + std::to_string(hyperedges) + ".hgr");
  checked(host({"generate", "--seed", seed, "--hyperedges", std::to_string(hyperedges), "--hmetis", file, "-q"}));
  return read_hmetis(file);
}

struct Solved {
  nlohmann::json figures;
  std::vector<std::uint32_t> partition;
};

// `env`: assignments for the solve's simulated device.
Solved solve(const Instance& in, const std::string& env = "") {
  const std::string part = in.file + ".part";
  Solved s;
  s.figures = checked(host({"solve", "--instance", in.file, "--partition", part, "--json", "-q"}, env)).out_json();
  s.partition = read_partition(part);
  return s;
}

struct Case {
  const char* seed;
  std::uint32_t hyperedges;
  std::uint64_t recorded;  // the metric as measured; a rise of more than 2 % fails
};

void PrintTo(const Case& c, std::ostream* os) { *os << "seed " << c.seed << ", " << c.hyperedges << " hyperedges"; }

class Quality : public testing::TestWithParam<Case> {};

TEST_P(Quality, PartitionIsFeasibleAndItsMetricHoldsTheRecordedFigure) {
  const Case& c = GetParam();
  const Instance in = generate(c.seed, c.hyperedges);
  const Solved s = solve(in);
  ASSERT_EQ(s.figures.at("valid"), true) << s.figures.dump();
  ASSERT_EQ(infeasibility(in, s.partition), "");
  const std::uint64_t metric = kav_test::connectivity_metric(in.offsets, in.nodes, s.partition);
  EXPECT_EQ(s.figures.at("connectivity_metric"), metric);
  EXPECT_LE(metric * 100, c.recorded * 102)
      << "metric " << metric << ", recorded " << c.recorded << " ("
      << (static_cast<double>(metric) / static_cast<double>(c.recorded) - 1) * 100 << " % above)";
}

// Seeds whose instances are sparse enough that the start's bisection shows: with one try and one pass
// instead of four, these rise by 2.7 %, 4.9 % and 4.6 %.
INSTANTIATE_TEST_SUITE_P(Instances, Quality,
                         testing::Values(Case{"2", 10000, 2155}, Case{"1", 30000, 5109}, Case{"2", 100000, 7729}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "Seed" + std::string(info.param.seed) + "Hyperedges" +
                                  std::to_string(info.param.hyperedges);
                         });

TEST(Determinism, FuelAndSignatureDoNotDependOnWorkersOrThreadOrder) {
  const Instance in = generate("4", 10000);
  const Solved reference = solve(in, "KAV_SIM_WORKERS=2 SIMGPU_FIBER_ORDER=forward");
  for (const char* env :
       {"KAV_SIM_WORKERS=1 SIMGPU_FIBER_ORDER=reverse", "KAV_SIM_WORKERS=3 SIMGPU_FIBER_ORDER=shuffle:7"}) {
    SCOPED_TRACE(env);
    const Solved s = solve(in, env);
    for (const char* figure : {"fuel_used", "runtime_signature_after", "connectivity_metric"}) {
      ASSERT_TRUE(reference.figures.at(figure).is_number_unsigned()) << figure << " in " << reference.figures.dump();
      EXPECT_EQ(s.figures.at(figure), reference.figures.at(figure)) << figure;
    }
    ASSERT_EQ(reference.partition.size(), in.num_nodes);
    EXPECT_EQ(s.partition, reference.partition);
  }
}

}  // namespace
