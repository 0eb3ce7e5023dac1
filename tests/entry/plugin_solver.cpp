// The solver of the test plug-in. Its behaviour comes from the hyperparameter "mode", so that a host
// that only sees the exports can drive every path:
//   (none)            succeed without calling the callable
//   "save"            call the callable once, drop its result and succeed
//   "save_then_error" call the callable once, then fail with "solver failed"
//   "error"           fail with "solver failed"
//   "chained_error"   fail with "solver failed", caused by an error that carries a payload
//   "fault"           fault with "test solver fault, raised on request"
//   "overflow"        reserve a growable array beyond its maximum size
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/fault.hpp"

namespace {
// Built by a dynamic initialiser of metered code (too long to be a constant): loading the plug-in must
// still leave every counter at its built-in value.
const std::string kFaultMessage = std::string("test solver fault") + ", raised on request";
}  // namespace

namespace kav_algorithms::hypergraph::hyper_improved {

kav::Result<void> solve_challenge(const kav_challenges::hypergraph::Challenge&,
                                  kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters,
                                  devkin::Shared<devkin::driver::CudaModule> module,
                                  devkin::Shared<devkin::driver::CudaStream> stream, const cudaDeviceProp&) {
  // Given up on every path: the stream, then the module.
  const auto held_module = std::move(module);
  const auto held_stream = std::move(stream);

  std::string mode;
  if (hyperparameters != nullptr) {
    if (auto it = hyperparameters->find("mode"); it != hyperparameters->end() && it->second.is_string())
      mode = it->second.get_ref<const std::string&>();
  }
  if (mode == "fault") kav::fault(kFaultMessage);
  if (mode == "overflow") {
    std::vector<std::uint64_t> values;
    values.reserve(values.max_size() + 1);
  }
  if (mode == "save" || mode == "save_then_error") {
    const int solution_stand_in = 0;
    save_solution(*reinterpret_cast<const kav_challenges::hypergraph::Solution*>(&solution_stand_in));
  }
  if (mode == "error" || mode == "save_then_error") return kav::fail("solver failed");
  if (mode == "chained_error")
    return kav::fail(kav::Error::context(kav::Error::with_payload(std::uint32_t{700}, "the cause"), "solver failed"));
  return {};
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
