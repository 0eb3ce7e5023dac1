// Fuel, heap bytes and refinement rounds of one solve_challenge on generated instances, on simgpu with
// the kernel module. Usage: solver_solve_fuel [hyperedges ...] (default 1000 10000 100000).
#include <driver_types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "kav/algorithms/hypergraph/hyper_improved.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/metering.h"
#include "simgpu/control.hpp"

using devkin::Ptx;
using devkin::Shared;
using namespace devkin::driver;
using namespace kav_challenges::hypergraph;

namespace {

// Receives the solver's saved solutions. The solver hands the object back as an untyped context,
// so the pointer stored in SaveSolutionFn must be a Saver that outlives the solve. A later save
// overwrites the node count of an earlier one.
struct Saver {
  std::size_t nodes = 0;
  static kav::Error* call(void* context, const Solution* solution) {
    static_cast<Saver*>(context)->nodes = solution->partition.size();
    return nullptr;
  }
  // Static storage keeps the table's address valid for the whole program; the one function slot
  // filled is the last, with call.
  static constexpr kav_binary::SaveSolutionTable kTable{nullptr, 0, 0, nullptr, nullptr, &Saver::call};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint32_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {1000, 10000, 100000};

  const simgpu::Control& sim = simgpu::control();
  sim.simgpu_call_log_enable(1);
  auto ctx = CudaContext::new_(0);
  if (!ctx) return 1;
  auto module = (*ctx)->load_module(Ptx::from_file(KAV_SIM_MODULE));
  if (!module) return 1;

  std::printf("%12s %10s %14s %12s %14s %8s %12s %8s\n", "hyperedges", "nodes", "fuel", "fuel/node", "heap bytes",
              "rounds", "moves", "seconds");
  for (const std::uint32_t hyperedges : sizes) {
    std::array<std::uint8_t, 32> seed{};
    // Each size uses the same seed, so rows differ only in the hyperedge count requested.
    seed[0] = 7;
    // Fuel counts down, so it is refilled for each size; otherwise the earlier solves would leave
    // less for the later ones.
    __fuel_remaining = INT64_MAX;
    auto made = generate_instance(seed, Track{hyperedges}, *module, (*ctx)->default_stream());
    if (!made) {
      std::fprintf(stderr, "generation failed: %s\n", made.error()->to_string().c_str());
      return 1;
    }
    const Challenge challenge = std::move(*made);
    cudaDeviceProp properties{};
    properties.maxThreadsPerBlock = 1024;
    Saver saver;
    // Drops the calls made while generating the instance. The round formula and the upload indices
    // below hold only if the log begins with the solve.
    sim.simgpu_call_log_clear();
    // Both counters are read after generation, which keeps the generator's own use out of the
    // differences.
    const std::int64_t fuel_before = __fuel_remaining;
    const std::int64_t heap_before = __total_memory_usage;
    const auto start = std::chrono::steady_clock::now();
    const auto result = kav_algorithms::hypergraph::hyper_improved::solve_challenge(
        challenge, kav_binary::SaveSolutionFn{&saver, &Saver::kTable}, nullptr, *module, *(*ctx)->new_stream(),
        properties);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::int64_t fuel = fuel_before - __fuel_remaining;
    if (!result) {
      std::fprintf(stderr, "solve failed: %s\n", result.error()->to_string().c_str());
      return 1;
    }
    // Three launches before the loop and one after it; each round launches two kernels (the last
    // one perhaps only the first).
    const std::size_t launches = sim.simgpu_call_count("cuLaunchKernel");
    // Moves handed to execute_refinement_moves: every upload after the two ordered preference lists
    // is a node list or a part list of one round.
    std::uint64_t moves = 0;
    const std::vector<std::string> uploads = sim.calls_of("cuMemcpyHtoDAsync_v2");
    // Skips uploads 0 and 1, then takes one of each pair, so a move with its node and its part
    // counts once. An entry with bytes=400 holds 100 four-byte values and adds 100 moves.
    for (std::size_t k = 2; k < uploads.size(); k += 2) {
      const std::size_t at = uploads[k].find("bytes=");
      if (at != std::string::npos) moves += std::strtoull(uploads[k].c_str() + at + 6, nullptr, 10) / 4;
    }
    // The integer division gives the same round count whether or not the last round launched its
    // second kernel: 10 launches give 7 / 2 = 3, and 9 give 6 / 2 = 3.
    std::printf("%12u %10u %14lld %12.1f %14lld %8zu %12llu %8.2f\n", hyperedges, challenge.num_nodes,
                static_cast<long long>(fuel), static_cast<double>(fuel) / challenge.num_nodes,
                static_cast<long long>(__total_memory_usage - heap_before), (launches - 3) / 2,
                static_cast<unsigned long long>(moves), seconds);
  }
  return 0;
}
