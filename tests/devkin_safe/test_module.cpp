// A small kernel module for simgpu, for the device-layer tests. It is built twice: with a
// finalize_kernel and, with DEVKIN_TEST_NO_FINALIZE, without one.
//
// finalize_kernel reports exhaustion whenever it is handed fuel, and remembers each fuel value it saw
// in devkin_test_finalize_seen (and its buffers in devkin_test_finalize_args), so that tests can tell
// which finalize step received which fuel.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "simgpu/module_abi.h"

extern "C" {
__attribute__((visibility("default"))) std::uint64_t devkin_test_finalize_seen[256];
__attribute__((visibility("default"))) std::atomic<std::uint32_t> devkin_test_finalize_calls{0};
// Device addresses of the last finalize_kernel's fuel_used, finalize_aux and fuel_exhausted.
__attribute__((visibility("default"))) std::uint64_t devkin_test_finalize_args[3];
}

namespace {

// Parameters are copied at launch as 8-byte words: device addresses, and 32-bit scalars widened.
struct Packed {
  std::uint64_t words[4];
};

template <unsigned N, unsigned ScalarMask = 0>
void* pack(void* const* params) {
  auto* p = static_cast<Packed*>(std::calloc(1, sizeof(Packed)));
  for (unsigned i = 0; i < N; ++i) {
    if (ScalarMask & (1u << i))
      p->words[i] = *static_cast<const std::uint32_t*>(params[i]);
    else
      p->words[i] = *static_cast<const std::uint64_t*>(params[i]);
  }
  return p;
}

void release(void* packed) { std::free(packed); }

template <class T>
T* at(std::uint64_t address) {
  return reinterpret_cast<T*>(address);
}

// Every kernel here does its whole work in block 0.
void run_noop(const void*, const simgpu_launch_shape*, std::uint64_t, std::uint64_t) {}

// fill_u32(out, value, n): out[i] = value for i < n.
void run_fill(const void* packed, const simgpu_launch_shape*, std::uint64_t first, std::uint64_t) {
  if (first != 0) return;
  const auto* p = static_cast<const Packed*>(packed);
  auto* out = at<std::uint32_t>(p->words[0]);
  for (std::uint64_t i = 0; i < p->words[2]; ++i) out[i] = static_cast<std::uint32_t>(p->words[1]);
}

#ifndef DEVKIN_TEST_NO_FINALIZE
// finalize_kernel(fuel_used, finalize_aux, fuel_exhausted)
void run_finalize(const void* packed, const simgpu_launch_shape*, std::uint64_t first, std::uint64_t) {
  if (first != 0) return;
  const auto* p = static_cast<const Packed*>(packed);
  const std::uint64_t fuel = *at<std::uint64_t>(p->words[0]);
  const std::uint32_t call = devkin_test_finalize_calls.fetch_add(1);
  if (call < 256) devkin_test_finalize_seen[call] = fuel;
  for (int i = 0; i < 3; ++i) devkin_test_finalize_args[i] = p->words[i];
  *at<std::uint64_t>(p->words[1]) = fuel;
  *at<std::uint64_t>(p->words[2]) = fuel != 0 ? 1 : 0;
}
#endif

const simgpu_kernel kKernels[] = {
    {"noop", 0, 0, pack<0>, release, run_noop},
    {"fill_u32", 3, 0, pack<3, 0b110>, release, run_fill},
#ifndef DEVKIN_TEST_NO_FINALIZE
    {"finalize_kernel", 3, 0, pack<3>, release, run_finalize},
#endif
};

const simgpu_module_table kTable = {SIMGPU_MODULE_ABI_VERSION, sizeof(kKernels) / sizeof(kKernels[0]), kKernels};

}  // namespace

extern "C" __attribute__((visibility("default"))) const simgpu_module_table* simgpu_module(void) { return &kTable; }
