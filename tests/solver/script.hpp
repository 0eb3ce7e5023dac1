// A kernel module for simgpu whose six solver kernels follow a script instead of computing anything:
// the tests set what each launch writes and read back what each launch received.
#pragma once

#include <cstdint>

namespace solver_script {

inline constexpr std::uint32_t kMaxNodes = 64;
inline constexpr std::uint32_t kMaxSteps = 100;
inline constexpr std::uint32_t kMaxLaunches = 512;
inline constexpr std::uint32_t kMaxArgs = 18;

// What the k-th launch of compute_refinement_moves writes (k counted from 0).
struct Step {
  // 0 leaves every buffer as the previous launch left it.
  std::int32_t write;
  std::int32_t count;
  std::int32_t flags[kMaxNodes];
  std::int32_t nodes[kMaxNodes];
  std::int32_t parts[kMaxNodes];
  std::int32_t priorities[kMaxNodes];
};

// One launch as a kernel saw it.
struct Launch {
  char name[32];
  std::uint32_t grid;
  std::uint32_t block;
  std::uint32_t argc;
  // Scalars zero-extended, buffers as device addresses.
  std::uint64_t args[kMaxArgs];
  // The node and part lists that execute_node_assignments and execute_refinement_moves received.
  std::uint32_t list_len;
  std::int32_t list_nodes[kMaxNodes];
  std::int32_t list_parts[kMaxNodes];
};

struct Script {
  // Written by compute_node_preferences over its num_nodes entries.
  std::int32_t pref_nodes[kMaxNodes];
  std::int32_t pref_parts[kMaxNodes];
  std::int32_t pref_priorities[kMaxNodes];
  Step steps[kMaxSteps];
  // applied_moves[0] of the k-th execute_refinement_moves.
  std::int32_t applied[kMaxSteps];
  // What balance_final leaves in partition.
  std::int32_t final_partition[kMaxNodes];
  // finalize_kernel reports exhaustion at this finalize step (counted from 1); 0 never.
  std::uint32_t exhaust_at_finalize;

  std::uint32_t compute_calls;
  std::uint32_t execute_calls;
  std::uint32_t finalize_calls;
  std::uint32_t launch_count;
  Launch launches[kMaxLaunches];
};

}  // namespace solver_script

// Exported by the module; the test reaches the instance that simgpu loaded.
extern "C" solver_script::Script* solver_script_state();
