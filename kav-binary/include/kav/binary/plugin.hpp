// The plug-in's exported interface, as the host sees it after dlopen: entry_point, help and the
// hyperparameter text record. The counters are declared in kav/metering.h and devkin/counters.hpp.
#pragma once

#include <cstdint>

#include "devkin/fwd.hpp"
#include "kav/binary/save_solution.hpp"
#include "kav/challenges/hypergraph_fwd.hpp"
#include "kav/error.hpp"

namespace kav_binary {

// The hyperparameter text, handed to entry_point by address. When present, the buffer belongs to
// entry_point from the call on: it is released with ::operator delete(data, capacity) (alignment 1),
// so the host must obtain it with ::operator new(capacity). A capacity of 0 releases nothing.
struct HyperparameterText {
  std::uint64_t capacity;
  std::uint8_t* data;
  std::uint64_t length;
};
static_assert(sizeof(HyperparameterText) == 24);

// The capacity word of a record that carries no text.
inline constexpr std::uint64_t kAbsentText = std::uint64_t{1} << 63;

}  // namespace kav_binary

extern "C" {

// Solves one challenge. The module and stream arrive as one reference each, which entry_point takes
// over; everything else is borrowed. Returns null for success or an Error that the host deletes.
kav::Error* entry_point(const kav_challenges::hypergraph::Challenge* challenge, void* save_solution_context,
                        const kav_binary::SaveSolutionTable* save_solution_table,
                        const kav_binary::HyperparameterText* hyperparameters, devkin::driver::CudaModule* module,
                        devkin::driver::CudaStream* stream, const cudaDeviceProp* device_properties);

// Writes the algorithm's help line to standard output.
void help();

}  // extern "C"

namespace kav_binary {
// The exports' types, for dlsym.
using EntryPointFn = decltype(&::entry_point);
using HelpFn = decltype(&::help);
}  // namespace kav_binary
