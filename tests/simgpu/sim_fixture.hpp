// Common set-up for tests that drive simgpu through the driver API directly.
#pragma once

#include <cuda.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "simgpu/control.hpp"
#include "support/stream_gate.hpp"

// ASSERT_CU returns from the enclosing function on failure, so it fits only functions returning
// void; helpers that return a value use EXPECT_CU.
#define ASSERT_CU(expr) ASSERT_EQ(CUDA_SUCCESS, (expr)) << #expr
#define EXPECT_CU(expr) EXPECT_EQ(CUDA_SUCCESS, (expr)) << #expr

// Missing dimensions stay 1, so a launch can write {7} for 7 x 1 x 1.
struct dim3_t {
  unsigned x = 1, y = 1, z = 1;
};

using kav_test::Gate;
using kav_test::on_stream;
using kav_test::OpenAfterCall;
using kav_test::Signal;

class Sim : public ::testing::Test {
 protected:
  const simgpu::Control& sim = simgpu::control();
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;

  void SetUp() override {
    sim.simgpu_reset();
    // The order matters: the driver needs cuInit first, and loading a module needs a current
    // context.
    ASSERT_CU(cuInit(0));
    CUdevice dev;
    ASSERT_CU(cuDeviceGet(&dev, 0));
    ASSERT_CU(cuDevicePrimaryCtxRetain(&ctx, dev));
    ASSERT_CU(cuCtxSetCurrent(ctx));
    ASSERT_CU(cuModuleLoad(&module, KAV_SIM_MODULE));
  }
  void TearDown() override { sim.simgpu_reset(); }

  CUfunction kernel(const char* name) {
    CUfunction f = nullptr;
    EXPECT_CU(cuModuleGetFunction(&f, module, name));
    return f;
  }

  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    EXPECT_CU(cuMemAlloc_v2(&p, bytes));
    return p;
  }

  template <class T>
  std::vector<T> read(CUdeviceptr p, size_t n, CUstream s = nullptr) {
    std::vector<T> v(n);
    // The vector is pageable memory, for which this call returns only after the copy is done, so v
    // can be returned without a synchronize.
    EXPECT_CU(cuMemcpyDtoHAsync_v2(v.data(), p, n * sizeof(T), s));
    return v;
  }

  template <class T>
  CUdeviceptr upload(const std::vector<T>& v, CUstream s = nullptr) {
    CUdeviceptr p = alloc(v.size() * sizeof(T));
    EXPECT_CU(cuMemcpyHtoDAsync_v2(p, v.data(), v.size() * sizeof(T), s));
    return p;
  }

  // Launches with the addresses of the given argument values.
  template <class... A>
  CUresult launch(CUfunction f, dim3_t grid, dim3_t block, unsigned shared, CUstream s, A... args) {
    // Each entry points at a by-value parameter of this function, with no conversion to the
    // kernel's type: pass 64u, not 64ull, for a uint32_t. The extra entry keeps the array from
    // having length zero when there are no arguments.
    void* params[sizeof...(A) + 1] = {static_cast<void*>(&args)...};
    return cuLaunchKernel(f, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared, s, params, nullptr);
  }
};
