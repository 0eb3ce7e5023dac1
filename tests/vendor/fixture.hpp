// Shared set-up of the wrapper tests on the stand-ins: a fresh simulated driver and fresh stand-in
// controls per test, a context on device 0 and its default stream.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/counters.hpp"
#include "kav/fault.hpp"
#include "simgpu/control.hpp"
#include "support/capture.hpp"
#include "vendor_control.h"

namespace vendor_test {

using devkin::Shared;
using devkin::driver::CudaContext;
using devkin::driver::CudaStream;
using devkin::driver::DriverResult;

inline const simgpu::Control& sim() { return simgpu::control(); }

// The stand-ins' call log, as texts.
inline std::vector<std::string> vendor_log() {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = vendor_call_log_size(); i < n; ++i) {
    std::string s(vendor_call_log_entry(i, nullptr, 0) + 1, '\0');
    s.resize(vendor_call_log_entry(i, s.data(), s.size()));
    out.push_back(std::move(s));
  }
  return out;
}

// The entry-point names of the stand-ins' call log, in call order.
inline std::vector<std::string> vendor_calls() {
  std::vector<std::string> names;
  for (const std::string& e : vendor_log()) names.push_back(e.substr(0, e.find('(')));
  return names;
}

// Log entries of one entry point.
inline std::vector<std::string> vendor_calls_of(const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& e : vendor_log())
    if (e.rfind(name + "(", 0) == 0) out.push_back(e);
  return out;
}

template <class R>
auto must(R&& r, const char* what = "call") {
  if (!r) {
    ADD_FAILURE() << what << " failed: " << r.error().debug_text();
    throw std::runtime_error("required result was an error");
  }
  if constexpr (!std::is_void_v<typename std::decay_t<R>::value_type>) return std::move(*r);
}

// Runs `body`, which must fault; returns the message and, in `diagnostic`, what went to standard error.
template <class F>
std::string fault_message(F&& body, std::string* diagnostic = nullptr) {
  kav_test::Capture captured_stderr(STDERR_FILENO);
  std::string message;
  bool faulted = false;
  try {
    body();
  } catch (const kav::Fault& f) {
    faulted = true;
    message = f.message();
  }
  const std::string err = captured_stderr.text();
  if (diagnostic != nullptr) *diagnostic = err;
  if (!faulted) ADD_FAILURE() << "expected a fault";
  return message;
}

class VendorTest : public testing::Test {
 protected:
  void SetUp() override {
    sim().simgpu_reset();
    vendor_reset();
    __devkin_fuel_used = 0;
    __devkin_runtime_signature = 0;
    __devkin_device_memory_used = 0;
    auto created = CudaContext::new_(0);
    ASSERT_TRUE(created) << created.error().debug_text();
    ctx = std::move(*created);
    stream = ctx->default_stream();
    sim().simgpu_call_log_clear();
  }

  void TearDown() override {
    if (ctx) (void)ctx->synchronize();
    stream.reset();
    ctx.reset();
    sim().simgpu_reset();
    vendor_reset();
  }

  // Device copies of host data, and back.
  template <class T>
  devkin::driver::CudaSlice<T> upload(const std::vector<T>& host) {
    return must(stream->memcpy_stod(host), "upload");
  }
  template <class T>
  std::vector<T> download(const devkin::driver::CudaSlice<T>& buffer) {
    must(stream->synchronize(), "synchronize");
    return must(stream->memcpy_dtov(buffer), "download");
  }
  template <class T>
  static T* device(const devkin::driver::CudaSlice<T>& buffer) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(buffer.cu_device_ptr));
  }

  Shared<CudaContext> ctx;
  Shared<CudaStream> stream;
};

}  // namespace vendor_test
