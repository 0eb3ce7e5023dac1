/*
 * Stands in for the solver that the entry point calls: it packs the arguments into one SolverCall,
 * counts the call and runs the behaviour stored by set_solver. Behaviour and count outlive a
 * single test, so a test sets its own behaviour before the call.
 */
#include "test_solver.hpp"

#include <utility>

namespace entry_test {
namespace {
SolverBehaviour g_behaviour;
int g_calls = 0;
}  // namespace

void set_solver(SolverBehaviour behaviour) {
  g_behaviour = std::move(behaviour);
  g_calls = 0;
}
int solver_calls() { return g_calls; }

}  // namespace entry_test

namespace kav_algorithms::hypergraph::hyper_improved {

kav::Result<void> solve_challenge(const kav_challenges::hypergraph::Challenge& challenge,
                                  kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters,
                                  devkin::Shared<devkin::driver::CudaModule> module,
                                  devkin::Shared<devkin::driver::CudaStream> stream,
                                  const cudaDeviceProp& device_properties) {
  // The moves make `call` the holder of both references; members die in reverse order, so the
  // stream goes before the module.
  entry_test::SolverCall call{&challenge,        save_solution,     hyperparameters,
                              std::move(module), std::move(stream), &device_properties};
  ++entry_test::g_calls;
  // Calling an empty std::function would throw, so no behaviour means success.
  if (!entry_test::g_behaviour) return {};
  return entry_test::g_behaviour(call);
}

}  // namespace kav_algorithms::hypergraph::hyper_improved
