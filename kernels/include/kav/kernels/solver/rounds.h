// The solver's round cap, shared by the host's loop and the kernels that must know their last round.
#pragma once

#include <stdint.h>

namespace kav_solver_rounds {

// The host runs at most kMaxIterations rounds of compute_refinement_moves; the last one must not
// leave moves that were never scored.
constexpr uint32_t kMaxIterations = 100;
constexpr uint32_t kLastIteration = kMaxIterations - 1;

}  // namespace kav_solver_rounds
