// The solver interface of module hyper_improved, as entry_point calls it.
#pragma once

#include "devkin/fwd.hpp"
#include "devkin/shared.hpp"
#include "kav/binary/hyperparameters.hpp"
#include "kav/binary/save_solution.hpp"
#include "kav/challenges/hypergraph_fwd.hpp"
#include "kav/error.hpp"

namespace kav_algorithms::hypergraph::hyper_improved {

// Partitions `challenge` and hands the result once to `save_solution`; an Error that the callable returns
// is released and ignored. `hyperparameters` is null when the host gave no text; it is not read.
//
// The solver takes over the module and stream references and gives both up before it returns, on every
// path, a fault unwinding through it included: its buffers and kernel handles first, then the stream,
// then the module. (Move both into locals, the module's declared first, so that destruction order does
// not hang on when the caller's argument objects end.) The caller releases neither afterwards.
kav::Result<void> solve_challenge(const kav_challenges::hypergraph::Challenge& challenge,
                                  kav_binary::SaveSolutionFn save_solution,
                                  const kav_binary::HyperparameterMap* hyperparameters,
                                  devkin::Shared<devkin::driver::CudaModule> module,
                                  devkin::Shared<devkin::driver::CudaStream> stream,
                                  const cudaDeviceProp& device_properties);

// Writes "No help information available." and a line feed to standard output as one write; a failed
// write is a fault.
void help();

}  // namespace kav_algorithms::hypergraph::hyper_improved
