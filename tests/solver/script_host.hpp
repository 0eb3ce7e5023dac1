// The test side of the scripted module: the script itself and a save-solution callable that records.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "kav/binary/save_solution.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "kav/error.hpp"
#include "script.hpp"

namespace solver_script {

// The script's library stays loaded from here on, so the script outlives driver resets and module
// unloads; the module finds this same instance.
inline Script& script() {
  static Script* s = [] {
    void* lib = dlopen(SOLVER_SCRIPT_STATE, RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error(dlerror());
    auto fn = reinterpret_cast<Script* (*)()>(dlsym(lib, "solver_script_state"));
    if (!fn) throw std::runtime_error("the script library has no solver_script_state");
    return fn();
  }();
  return *s;
}

inline void set_step(std::uint32_t k, std::int32_t count, std::vector<std::int32_t> flags,
                     std::vector<std::int32_t> nodes, std::vector<std::int32_t> parts,
                     std::vector<std::int32_t> priorities) {
  Step& s = script().steps[k];
  s.write = 1;
  s.count = count;
  std::copy(flags.begin(), flags.end(), s.flags);
  std::copy(nodes.begin(), nodes.end(), s.nodes);
  std::copy(parts.begin(), parts.end(), s.parts);
  std::copy(priorities.begin(), priorities.end(), s.priorities);
}

// Four nodes: preferences to order, a first round of moves to order and apply, a second round that
// applies nothing, and a final partition with a negative entry.
inline void script_two_iterations() {
  Script& s = script();
  const std::int32_t pref_nodes[] = {10, 11, 12, 13}, pref_parts[] = {-1, 21, 22, 2147483647},
                     priorities[] = {3, 7, 3, 7};
  std::copy(pref_nodes, pref_nodes + 4, s.pref_nodes);
  std::copy(pref_parts, pref_parts + 4, s.pref_parts);
  std::copy(priorities, priorities + 4, s.pref_priorities);
  set_step(0, 1, {1, 1, 1, 1}, {100, 101, 102, 103}, {200, 201, 202, 203}, {-5, 7, 7, 0});
  set_step(1, 3, {0, 2, -1, 1}, {110, 111, 112, 113}, {210, 211, 212, 213}, {9, 1, 9, 5});
  s.applied[0] = 1;
  s.applied[1] = 0;
  const std::int32_t final_partition[] = {0, 63, -1, 5};
  std::copy(final_partition, final_partition + 4, s.final_partition);
}

// An Error that tells when it is released.
class Tracked : public kav::Error {
 public:
  explicit Tracked(bool* released) : kav::Error("rejected"), released_(released) {}
  ~Tracked() override { *released_ = true; }

 private:
  std::size_t object_size() const noexcept override { return sizeof(Tracked); }
  bool* released_;
};

// The host's save-solution callable: counts calls, keeps what it was lent and may return an Error.
struct Saver {
  int calls = 0;
  std::vector<std::uint32_t> partition;
  std::size_t capacity = 0;
  bool reject = false;
  bool error_released = false;

  static kav::Error* call(void* context, const kav_challenges::hypergraph::Solution* solution) {
    auto* saver = static_cast<Saver*>(context);
    ++saver->calls;
    saver->partition = solution->partition;
    saver->capacity = solution->partition.capacity();
    return saver->reject ? new Tracked(&saver->error_released) : nullptr;
  }
  static constexpr kav_binary::SaveSolutionTable kTable{nullptr, 0, 0, nullptr, nullptr, &Saver::call};
};

}  // namespace solver_script
