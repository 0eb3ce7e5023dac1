// The kernel module of the launch benchmark, for simgpu: an empty kernel without parameters, and a
// finalize_kernel that never reports exhaustion (so the fuel-checked launch keeps succeeding).
#include <cstdint>
#include <cstdlib>

#include "simgpu/module_abi.h"

namespace {

void* pack_none(void* const*) { return nullptr; }
void release_none(void*) {}
void run_nothing(const void*, const simgpu_launch_shape*, std::uint64_t, std::uint64_t) {}

// finalize_kernel(fuel_used, finalize_aux, fuel_exhausted): fuel_exhausted[0] = 0.
void* pack_finalize(void* const* params) {
  auto* words = static_cast<std::uint64_t*>(std::malloc(3 * sizeof(std::uint64_t)));
  for (int i = 0; i < 3; ++i) words[i] = *static_cast<const std::uint64_t*>(params[i]);
  return words;
}
void release_finalize(void* packed) { std::free(packed); }
void run_finalize(const void* packed, const simgpu_launch_shape*, std::uint64_t first, std::uint64_t) {
  if (first != 0) return;
  const auto* words = static_cast<const std::uint64_t*>(packed);
  *reinterpret_cast<std::uint64_t*>(words[2]) = 0;
}

const simgpu_kernel kKernels[] = {
    {"empty_kernel", 0, 0, pack_none, release_none, run_nothing},
    {"finalize_kernel", 3, 0, pack_finalize, release_finalize, run_finalize},
};
const simgpu_module_table kTable = {SIMGPU_MODULE_ABI_VERSION, 2, kKernels};

}  // namespace

extern "C" __attribute__((visibility("default"))) const simgpu_module_table* simgpu_module() { return &kTable; }
