// A simgpu module with stand-ins for every kernel that generation and evaluation launch, for the tests
// of the host side. Each launch is recorded when its parameters are packed (on the launching thread,
// in launch order): the kernel, every parameter word, and the parameter table that generate_hyperedges
// receives when it runs. The kernels do only what the host relies on:
//   finalize_hyperedge_sizes writes challenge_standin_config.total_connections into its counter;
//   shuffle_nodes writes challenge_standin_config.removed_nodes into its counter;
//   calc_connectivity_metric adds sum over hyperedges of (distinct parts - 1), plus metric_offset;
//   validate_partition flags an entry >= num_parts; count_nodes_in_part counts each part's nodes;
//   finalize_kernel reports exhaustion at its call number exhaust_at (1-based; 0: never).
// Built once per kernel left out (STANDIN_WITHOUT, a kernel name), to test a module that lacks it.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "simgpu/module_abi.h"
#include "standin_probe.h"

extern "C" {
__attribute__((visibility("default"))) challenge_standin_config_t challenge_standin_config;
__attribute__((visibility("default")))
challenge_standin_launch_t challenge_standin_launches[CHALLENGE_STANDIN_MAX_LAUNCHES];
__attribute__((visibility("default"))) std::atomic<std::uint32_t> challenge_standin_launch_count{0};
}

namespace {

struct KernelShape {
  const char* name;
  std::uint32_t params;
  std::uint32_t scalar_mask;  // bit i: parameter i is a 32-bit scalar
  void (*run)(const challenge_standin_launch_t&);
};

template <class T>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

std::atomic<std::uint32_t> finalize_calls{0};

void run_nothing(const challenge_standin_launch_t&) {}

// generate_hyperedges: the table is read when the kernel runs, in stream order after its upload.
void run_hyperedges(const challenge_standin_launch_t& l) {
  if (l.record < CHALLENGE_STANDIN_MAX_LAUNCHES)
    std::memcpy(challenge_standin_launches[l.record].hyperedge_params, at<const float>(l.words[7]),
                sizeof(l.hyperedge_params));
}

// finalize_hyperedge_sizes(num_hyperedges, hyperedge_sizes, hyperedge_offsets, total_connections)
void run_finalize_sizes(const challenge_standin_launch_t& l) {
  *at<std::uint32_t>(l.words[3]) = challenge_standin_config.total_connections;
}

// shuffle_nodes(..., num_removed_nodes) as its 17th parameter
void run_shuffle(const challenge_standin_launch_t& l) {
  *at<std::uint32_t>(l.words[16]) = challenge_standin_config.removed_nodes;
}

// calc_connectivity_metric(num_hyperedges, hyperedge_offsets, hyperedge_nodes, partition, metric)
void run_metric(const challenge_standin_launch_t& l) {
  const auto n = static_cast<std::uint32_t>(l.words[0]);
  const auto* offsets = at<const std::uint32_t>(l.words[1]);
  const auto* nodes = at<const std::uint32_t>(l.words[2]);
  const auto* partition = at<const std::uint32_t>(l.words[3]);
  std::uint32_t total = challenge_standin_config.metric_offset;
  for (std::uint32_t e = 0; e < n; ++e) {
    std::vector<std::uint32_t> parts;
    for (std::uint32_t i = offsets[e]; i < offsets[e + 1]; ++i) {
      const std::uint32_t p = partition[nodes[i]];
      bool seen = false;
      for (std::uint32_t q : parts) seen = seen || q == p;
      if (!seen) parts.push_back(p);
    }
    if (!parts.empty()) total += static_cast<std::uint32_t>(parts.size() - 1);
  }
  *at<std::uint32_t>(l.words[4]) += total;
}

// validate_partition(num_nodes, num_parts, partition, error_flag)
void run_validate(const challenge_standin_launch_t& l) {
  const auto* partition = at<const std::uint32_t>(l.words[2]);
  for (std::uint64_t i = 0; i < l.words[0]; ++i)
    if (partition[i] >= l.words[1]) *at<std::uint32_t>(l.words[3]) = 1;
}

// count_nodes_in_part(num_nodes, num_parts, partition, nodes_in_part)
void run_count(const challenge_standin_launch_t& l) {
  const auto* partition = at<const std::uint32_t>(l.words[2]);
  auto* counts = at<std::uint32_t>(l.words[3]);
  for (std::uint64_t i = 0; i < l.words[0]; ++i)
    if (partition[i] < l.words[1]) ++counts[partition[i]];
}

// finalize_kernel(fuel_used, finalize_aux, fuel_exhausted)
void run_finalize(const challenge_standin_launch_t& l) {
  const std::uint32_t call = finalize_calls.fetch_add(1) + 1;
  *at<std::uint64_t>(l.words[2]) = call == challenge_standin_config.exhaust_at ? 1 : 0;
}

constexpr std::uint32_t bits(std::initializer_list<int> scalars) {
  std::uint32_t m = 0;
  for (int i : scalars) m |= 1u << i;
  return m;
}

const KernelShape kKernelShapes[] = {
    {"generate_node_weights", 6, bits({1, 2, 3, 4}), run_nothing},
    {"generate_hyperedge_sizes", 6, bits({1, 2, 3, 4}), run_nothing},
    {"finalize_hyperedge_sizes", 4, bits({0}), run_finalize_sizes},
    {"generate_hyperedges", 10, bits({1, 2, 3}), run_hyperedges},
    {"finalize_hyperedges", 8, bits({0, 1}), run_nothing},
    {"initialize_partitioning", 4, bits({0}), run_nothing},
    {"greedy_bipartition", 11, bits({0, 1, 2}), run_nothing},
    {"finalize_bipartition", 3, bits({0, 1}), run_nothing},
    {"shuffle_nodes", 17, bits({1}), run_shuffle},
    {"finalize_shuffle", 5, bits({1}), run_nothing},
    {"calc_connectivity_metric", 5, bits({0}), run_metric},
    {"validate_partition", 4, bits({0, 1}), run_validate},
    {"count_nodes_in_part", 4, bits({0, 1}), run_count},
    {"finalize_kernel", 3, 0, run_finalize},
};
constexpr std::uint32_t kNumKernelShapes = sizeof(kKernelShapes) / sizeof(kKernelShapes[0]);

template <std::uint32_t K>
void* pack(void* const* params) {
  const KernelShape& shape = kKernelShapes[K];
  auto* l = static_cast<challenge_standin_launch_t*>(std::calloc(1, sizeof(challenge_standin_launch_t)));
  std::strncpy(l->name, shape.name, sizeof(l->name) - 1);
  l->param_count = shape.params;
  for (std::uint32_t i = 0; i < shape.params; ++i) {
    if (shape.scalar_mask & (1u << i))
      l->words[i] = *static_cast<const std::uint32_t*>(params[i]);
    else
      l->words[i] = *static_cast<const std::uint64_t*>(params[i]);
  }
  const std::uint32_t n = challenge_standin_launch_count.fetch_add(1);
  l->record = n;
  if (n < CHALLENGE_STANDIN_MAX_LAUNCHES) challenge_standin_launches[n] = *l;
  return l;
}

void release(void* packed) { std::free(packed); }

template <std::uint32_t K>
void run_blocks(const void* packed, const simgpu_launch_shape*, std::uint64_t first, std::uint64_t) {
  // Each stand-in does its whole work once, in the range that holds block 0.
  if (first == 0) kKernelShapes[K].run(*static_cast<const challenge_standin_launch_t*>(packed));
}

template <std::uint32_t... K>
std::vector<simgpu_kernel> make_table(std::integer_sequence<std::uint32_t, K...>) {
  std::vector<simgpu_kernel> all{
      {kKernelShapes[K].name, kKernelShapes[K].params, 0, pack<K>, release, run_blocks<K>}...};
  std::vector<simgpu_kernel> kept;
  for (const auto& k : all) {
#ifdef STANDIN_WITHOUT
    if (std::strcmp(k.name, STANDIN_WITHOUT) == 0) continue;
#endif
    kept.push_back(k);
  }
  return kept;
}

const std::vector<simgpu_kernel> kKernels = make_table(std::make_integer_sequence<std::uint32_t, kNumKernelShapes>{});
const simgpu_module_table kTable = {SIMGPU_MODULE_ABI_VERSION, static_cast<std::uint32_t>(kKernels.size()),
                                    kKernels.data()};

}  // namespace

extern "C" __attribute__((visibility("default"))) void challenge_standin_reset(void) {
  challenge_standin_config = challenge_standin_config_t{};
  challenge_standin_launch_count.store(0);
  finalize_calls.store(0);
}

extern "C" __attribute__((visibility("default"))) const simgpu_module_table* simgpu_module(void) { return &kTable; }
