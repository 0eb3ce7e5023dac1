// Validation and scoring of a partition: its length on the host, then its part numbers, its part sizes
// and its connectivity metric with three kernels of the module. As in generation, locals are declared
// where they are made, so every path releases them in reverse order of creation.
#include <string>
#include <vector>

#include "kav/challenges/hypergraph.hpp"
#include "launching.hpp"

namespace kav_challenges::hypergraph {

using namespace detail;

kav::Result<std::uint32_t> evaluate_connectivity_metric(const Challenge& challenge, const Solution& solution,
                                                        Shared<CudaModule> module_ref, Shared<CudaStream> stream_ref) {
  // Given up last: the stream, then the module.
  const Shared<CudaModule> module = std::move(module_ref);
  const Shared<CudaStream> stream = std::move(stream_ref);
  const CudaStream& s = *stream;

  const std::uint64_t len = solution.partition.size();
  if (len != std::uint64_t{challenge.num_nodes})
    return kav::fail("Invalid number of partitions. Expected: " + std::to_string(challenge.num_nodes) +
                     ", Actual: " + std::to_string(len));

  KAV_TRY(k_validate, module->load_function("validate_partition"));
  KAV_TRY(k_metric, module->load_function("calc_connectivity_metric"));
  KAV_TRY(k_count, module->load_function("count_nodes_in_part"));

  KAV_TRY(partition, s.memcpy_stod(solution.partition));
  // The node kernels share the hyperedge-based grid: an instance never has more nodes than hyperedges.
  const std::uint32_t grid = (challenge.num_hyperedges + 1023u) >> 10;
  const LaunchDims dims{{grid, 1, 1}, {1024, 1, 1}, 0};

  KAV_TRY(error_flag, s.alloc_zeros<std::uint32_t>(1));
  KAV_TRY_VOID(launch_and_wait(s, k_validate, dims, [&](LaunchArgs& a) {
    a.push_scalar(challenge.num_nodes).push_scalar(challenge.num_parts).push_read(partition).push_write(error_flag);
  }));
  KAV_TRY(flag, read_word(s, error_flag));
  if (flag != 0)
    return kav::fail("Invalid partition. All nodes must be assigned to one of " + std::to_string(challenge.num_parts) +
                     " parts");

  KAV_TRY(nodes_in_part, s.alloc_zeros<std::uint32_t>(challenge.num_parts));
  KAV_TRY_VOID(launch_and_wait(s, k_count, dims, [&](LaunchArgs& a) {
    a.push_scalar(challenge.num_nodes).push_scalar(challenge.num_parts).push_read(partition).push_write(nodes_in_part);
  }));
  KAV_TRY(counts, s.memcpy_dtov(nodes_in_part));
  // count - 1 wraps for an empty part, so one comparison accepts exactly 1 to max_part_size.
  for (const std::uint32_t count : counts) {
    if (count - 1u >= challenge.max_part_size)
      return kav::fail("Each part must have at least 1 and at most " + std::to_string(challenge.max_part_size) +
                       " nodes");
  }

  KAV_TRY(metric, s.alloc_zeros<std::uint32_t>(1));
  KAV_TRY_VOID(launch_and_wait(s, k_metric, dims, [&](LaunchArgs& a) {
    a.push_scalar(challenge.num_hyperedges)
        .push_read(challenge.hyperedge_offsets)
        .push_read(challenge.hyperedge_nodes)
        .push_read(partition)
        .push_write(metric);
  }));
  KAV_TRY(value, read_word(s, metric));
  return value;
}

}  // namespace kav_challenges::hypergraph
