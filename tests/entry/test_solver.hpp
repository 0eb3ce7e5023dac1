// A stand-in for solve_challenge whose behaviour each test sets. It receives the references as the real
// solver does and gives them up when the behaviour returns or unwinds (stream first, then module).
#pragma once

#include <functional>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"

namespace entry_test {

struct SolverCall {
  const kav_challenges::hypergraph::Challenge* challenge;
  kav_binary::SaveSolutionFn save_solution;
  const kav_binary::HyperparameterMap* hyperparameters;
  devkin::Shared<devkin::driver::CudaModule> module;
  devkin::Shared<devkin::driver::CudaStream> stream;
  const cudaDeviceProp* device_properties;
};

using SolverBehaviour = std::function<kav::Result<void>(SolverCall&)>;

// The behaviour of every following call; the default succeeds.
void set_solver(SolverBehaviour behaviour);
int solver_calls();

}  // namespace entry_test
