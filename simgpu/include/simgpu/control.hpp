// C++ access to the simulated driver's test controls (simgpu/control.h).
//
// The device layer opens the driver with dlopen, so a test must talk to that same loaded instance
// instead of linking its own copy. simgpu::control() finds libcuda.so.1 among the loaded objects
// (dlopen with RTLD_NOLOAD); when nothing has loaded it yet it loads it through the normal search path,
// which is what the device layer's later dlopen then finds too.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "simgpu/control.h"

namespace simgpu {

struct Control {
  // One control a line: the formatter would reflow the list differently on every run.
  // clang-format off
#define SIMGPU_CONTROL_FUNCTIONS(X) \
  X(simgpu_reset) \
  X(simgpu_set_device_memory) \
  X(simgpu_device_memory_used) \
  X(simgpu_live_allocations) \
  X(simgpu_set_memory_pools_supported) \
  X(simgpu_set_device_attribute) \
  X(simgpu_set_device_count) \
  X(simgpu_fail_call_range) \
  X(simgpu_fail_call) \
  X(simgpu_clear_failures) \
  X(simgpu_call_log_enable) \
  X(simgpu_call_log_clear) \
  X(simgpu_call_log_size) \
  X(simgpu_call_log_entry) \
  X(simgpu_call_count) \
  X(simgpu_set_stream_delay_us) \
  X(simgpu_live_streams) \
  X(simgpu_live_events) \
  X(simgpu_live_modules) \
  X(simgpu_primary_ctx_refcount) \
  X(simgpu_set_worker_threads) \
  X(simgpu_worker_threads)
  // clang-format on
#define SIMGPU_CONTROL_MEMBER(name) decltype(&::name) name = nullptr;
  SIMGPU_CONTROL_FUNCTIONS(SIMGPU_CONTROL_MEMBER)
#undef SIMGPU_CONTROL_MEMBER

  // The whole call log as texts.
  std::vector<std::string> call_log() const {
    std::vector<std::string> out;
    size_t n = simgpu_call_log_size();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      std::string s(256, '\0');
      size_t len = simgpu_call_log_entry(i, s.data(), s.size());
      if (len + 1 > s.size()) {
        s.assign(len + 1, '\0');
        len = simgpu_call_log_entry(i, s.data(), s.size());
      }
      s.resize(len);
      out.push_back(std::move(s));
    }
    return out;
  }

  // Log entries whose entry-point name is `name` exactly.
  std::vector<std::string> calls_of(const std::string& name) const {
    std::vector<std::string> out;
    for (auto& e : call_log())
      if (e.compare(0, name.size() + 1, name + "(") == 0) out.push_back(e);
    return out;
  }
};

// Looks the controls up in the loaded libcuda.so.1, loading it first if need be. Throws
// std::runtime_error when no libcuda.so.1 can be found or it is not simgpu's.
inline const Control& control() {
  static const Control c = [] {
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) lib = dlopen("libcuda.so.1", RTLD_NOW);
    if (!lib) throw std::runtime_error(std::string("simgpu: cannot open libcuda.so.1: ") + dlerror());
    Control r;
#define SIMGPU_CONTROL_BIND(name)                                  \
  r.name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
  if (!r.name) throw std::runtime_error("simgpu: libcuda.so.1 has no " #name);
    SIMGPU_CONTROL_FUNCTIONS(SIMGPU_CONTROL_BIND)
#undef SIMGPU_CONTROL_BIND
    return r;
  }();
  return c;
}

}  // namespace simgpu
