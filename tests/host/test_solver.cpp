// The solver of the host's test plug-in: a real, checkable partition (node i in part i mod num_parts)
// unless the hyperparameter "mode" picks another path:
//   "error"     fail with "test solver failed" without saving
//   "fault"     fault with "test solver fault"
//   "no_save"   succeed without saving
//   "one_part"  save a partition that puts every node in part 0
//   "oversize"  allocate num_nodes * 4096 entries on the device before solving
//   "abort"     end the process with SIGABRT
// Its host and device work is metered and counted like the real solver's, and both are given back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/fault.hpp"

namespace kav_algorithms::hypergraph::hyper_improved {

kav::Result<void> solve_challenge(const kav_challenges::hypergraph::Challenge& challenge,
                                  kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters,
                                  devkin::Shared<devkin::driver::CudaModule> module,
                                  devkin::Shared<devkin::driver::CudaStream> stream, const cudaDeviceProp&) {
  const auto held_module = std::move(module);
  const auto held_stream = std::move(stream);

  std::string mode;
  if (hyperparameters != nullptr) {
    if (auto it = hyperparameters->find("mode"); it != hyperparameters->end() && it->second.is_string())
      mode = it->second.get_ref<const std::string&>();
  }
  if (mode == "fault") kav::fault("test solver fault");
  if (mode == "abort") std::abort();
  if (mode == "error") return kav::fail("test solver failed");
  if (mode == "no_save") return {};

  const std::uint64_t scratch_len = std::uint64_t{challenge.num_nodes} * (mode == "oversize" ? 4096 : 1);
  auto scratch = held_stream->alloc_zeros<std::int32_t>(scratch_len);
  if (!scratch) return kav::fail(devkin::driver::to_error(scratch.error()));

  kav_challenges::hypergraph::Solution solution;
  solution.partition.resize(challenge.num_nodes);
  for (std::uint32_t i = 0; i < challenge.num_nodes; ++i)
    solution.partition[i] = mode == "one_part" ? 0 : i % challenge.num_parts;
  const kav::ErrorPtr ignored = save_solution(solution);
  return {};
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
