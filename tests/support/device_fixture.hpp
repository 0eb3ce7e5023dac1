// Device tests on the simulated driver: a fresh driver per test, a context on device 0 with its default
// stream, and the module a test loads. The handles go before the driver state they refer to.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "devkin/core.hpp"
#include "devkin/counters.hpp"
#include "simgpu/control.hpp"

namespace kav_test {

inline const simgpu::Control& sim() { return simgpu::control(); }

// The value of a result that the test needs; a failure ends the test.
template <class T>
T must(devkin::driver::DriverResult<T>&& r, const char* what = "device-layer call") {
  if (!r) {
    ADD_FAILURE() << what << " failed: " << r.error().debug_text();
    throw std::runtime_error("required result was an error");
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class SimDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    sim().simgpu_reset();
    __devkin_fuel_used = 0;
    __devkin_device_memory_used = 0;
    ctx = must(devkin::driver::CudaContext::new_(0), "new context");
    stream = ctx->default_stream();
  }

  void TearDown() override {
    // Queued kernels finish before their module can be unloaded.
    if (ctx) (void)ctx->synchronize();
    module.reset();
    stream.reset();
    ctx.reset();
    sim().simgpu_reset();
  }

  // Loads the module at `path`, then clears the call log so that a test sees only its own calls.
  void load_module(const char* path, const char* what = "load module") {
    module = must(ctx->load_module(devkin::Ptx::from_file(path)), what);
    sim().simgpu_call_log_clear();
  }

  devkin::Shared<devkin::driver::CudaContext> ctx;
  devkin::Shared<devkin::driver::CudaStream> stream;
  devkin::Shared<devkin::driver::CudaModule> module;
};

}  // namespace kav_test
