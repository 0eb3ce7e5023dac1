// The verbs of kav-host. Each returns the process's exit status.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "build_paths.hpp"
#include "seed.hpp"

namespace kav_host {

// Exit statuses besides the plug-in's own 87 (fuel exhausted) and 82 (device-memory budget exceeded),
// which `solve` passes on, and 128 + N for a solve process killed by signal N.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
// The partition broke a rule of the challenge.
inline constexpr int kExitInvalid = 3;

struct CommonOptions {
  Seed seed{};
  std::uint32_t num_hyperedges = 100000;
  bool json = false;
  bool quiet = false;
  // --module; empty: the build's module for the driver found.
  std::string module_path;
  BuildPaths build;
  int device = 0;
  // solve and evaluate: an instance file that `generate --hmetis` wrote, in place of generating one.
  std::string instance_path;
};

struct GenerateOptions {
  CommonOptions common;
  std::string hmetis_path;
};

struct SolveOptions {
  CommonOptions common;
  std::string plugin_path;
  std::string partition_path;
  std::int64_t fuel = std::numeric_limits<std::int64_t>::max();
  std::optional<std::uint64_t> device_memory;
  std::optional<std::string> hyperparameters;
  bool fuel_check = true;
};

struct EvaluateOptions {
  CommonOptions common;
  std::string partition_path;
};

int run_generate(const GenerateOptions& options);
int run_solve(const SolveOptions& options);
int run_evaluate(const EvaluateOptions& options);

}  // namespace kav_host
