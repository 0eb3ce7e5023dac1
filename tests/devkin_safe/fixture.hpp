// Shared set-up of the device-layer tests: a fresh simulated driver per test, a context on device 0,
// its default stream and the test module (test_module.cpp).
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/counters.hpp"
#include "devkin/launch.hpp"
#include "kav/fault.hpp"
#include "simgpu/control.hpp"
#include "support/call_log.hpp"
#include "support/capture.hpp"
#include "support/device_fixture.hpp"

namespace devkin_test {

using namespace devkin::driver;
using devkin::Ptx;
using devkin::Shared;

using kav_test::must;
using kav_test::sim;

inline std::uint64_t calls(const char* entry_point) { return sim().simgpu_call_count(entry_point); }

// The code of a result that must be an error, or 0 when it succeeded.
template <class T>
std::uint32_t code_of(const DriverResult<T>& r) {
  return r ? 0u : r.error().code;
}

// Runs `body`, which must fault, and returns the diagnostic written to standard error.
template <class F>
std::string fault_diagnostic(F&& body) {
  kav_test::Capture captured(STDERR_FILENO);
  bool faulted = false;
  try {
    body();
  } catch (const kav::Fault&) {
    faulted = true;
  }
  std::string text = captured.text();
  if (!faulted) ADD_FAILURE() << "expected a fault";
  return text;
}

// The entry points in the call log, in call order, without those in `skip` (by default the context
// queries of the binding, which nearly every operation makes).
inline std::vector<std::string> logged_calls(std::initializer_list<std::string_view> skip = {"cuCtxGetCurrent",
                                                                                             "cuCtxSetCurrent"}) {
  std::vector<std::string> names;
  for (const kav_test::LoggedCall& c : kav_test::read_call_log())
    if (std::find(skip.begin(), skip.end(), c.name) == skip.end()) names.push_back(c.name);
  return names;
}

inline constexpr const char* kSafeCoreFile = "devkin/src/driver/safe/core.cpp";

// What the test module's finalize_kernel has seen, read from the loaded module itself.
class FinalizeProbe {
 public:
  explicit FinalizeProbe(const char* module_path) {
    handle_ = dlopen(module_path, RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr) throw std::runtime_error("test module is not loaded");
    seen_ = static_cast<std::uint64_t*>(dlsym(handle_, "devkin_test_finalize_seen"));
    calls_ = static_cast<std::atomic<std::uint32_t>*>(dlsym(handle_, "devkin_test_finalize_calls"));
    args_ = static_cast<std::uint64_t*>(dlsym(handle_, "devkin_test_finalize_args"));
    if (seen_ == nullptr || calls_ == nullptr || args_ == nullptr)
      throw std::runtime_error("test module lacks its probes");
    calls_->store(0);
  }
  FinalizeProbe(const FinalizeProbe&) = delete;
  ~FinalizeProbe() { dlclose(handle_); }

  // Fuel values handed to each finalize_kernel run so far, in order.
  std::vector<std::uint64_t> fuel_seen() const {
    return std::vector<std::uint64_t>(seen_, seen_ + std::min<std::uint32_t>(calls_->load(), 256));
  }

  // Device addresses that the last finalize_kernel received: fuel_used, finalize_aux, fuel_exhausted.
  std::vector<std::uint64_t> last_buffers() const { return std::vector<std::uint64_t>(args_, args_ + 3); }

 private:
  void* handle_ = nullptr;
  std::uint64_t* args_ = nullptr;
  std::uint64_t* seen_ = nullptr;
  std::atomic<std::uint32_t>* calls_ = nullptr;
};

// With the test module loaded.
class DeviceTest : public kav_test::SimDeviceTest {
 protected:
  void SetUp() override {
    SimDeviceTest::SetUp();
    load_module(DEVKIN_TEST_MODULE, "load test module");
  }
};

}  // namespace devkin_test
