// The challenge's records by name only, for interfaces that pass them by address (the entry point and
// the solver interface) and need not see their layout.
#pragma once

namespace kav_challenges::hypergraph {

struct Challenge;
struct Solution;

}  // namespace kav_challenges::hypergraph
