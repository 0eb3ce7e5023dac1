// The host's save-solution callable: an opaque context and the host's table of six operations. Only the
// sixth, `call`, is ever used, once per solve, by the solver; the plug-in passes the pair through.
#pragma once

#include <cstddef>

#include "kav/challenges/hypergraph_fwd.hpp"
#include "kav/error.hpp"

namespace kav_binary {

struct SaveSolutionTable {
  void (*release)(void* context);
  std::size_t size;
  std::size_t alignment;
  kav::Error* (*call_by_value)(void* context, const kav_challenges::hypergraph::Solution* solution);
  kav::Error* (*call_by_mutable_reference)(void* context, const kav_challenges::hypergraph::Solution* solution);
  // Lends the solution for the duration of the call; returns null or an Error the caller owns.
  kav::Error* (*call)(void* context, const kav_challenges::hypergraph::Solution* solution);
};

// Borrowed from the host for one call of entry_point.
struct SaveSolutionFn {
  void* context = nullptr;
  const SaveSolutionTable* table = nullptr;

  kav::ErrorPtr operator()(const kav_challenges::hypergraph::Solution& solution) const {
    return kav::ErrorPtr(table->call(context, &solution));
  }
};

}  // namespace kav_binary
