// Shared set-up of the challenge tests: a fresh simulated driver per test, a context on device 0 with
// its default stream, and a reader for what the stand-in module saw.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "devkin/core.hpp"
#include "devkin/counters.hpp"
#include "devkin/launch.hpp"
#include "kav/challenges/hypergraph.hpp"
#include "simgpu/control.hpp"
#include "standin_probe.h"
#include "support/call_log.hpp"
#include "support/device_fixture.hpp"

namespace challenge_test {

using namespace devkin::driver;
using namespace kav_challenges::hypergraph;
using devkin::Ptx;
using devkin::Shared;

using kav_test::DeviceLog;
using kav_test::expect_released_in_reverse;
using kav_test::must;
using kav_test::read_device_log;
using kav_test::sim;

// The driver code an Error carries, or 0 when it carries none.
inline std::uint32_t code_of(const kav::ErrorPtr& e) {
  const auto* d = e->find_payload<DriverError>();
  return d ? d->code : 0;
}

// Reads the stand-in module's probes from the loaded module.
class Standin {
 public:
  explicit Standin(const char* path) {
    handle_ = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle_ == nullptr) throw std::runtime_error("stand-in module is not loaded");
    config = static_cast<challenge_standin_config_t*>(dlsym(handle_, "challenge_standin_config"));
    records_ = static_cast<challenge_standin_launch_t*>(dlsym(handle_, "challenge_standin_launches"));
    count_ = static_cast<std::atomic<std::uint32_t>*>(dlsym(handle_, "challenge_standin_launch_count"));
    auto reset = reinterpret_cast<void (*)()>(dlsym(handle_, "challenge_standin_reset"));
    if (config == nullptr || records_ == nullptr || count_ == nullptr || reset == nullptr)
      throw std::runtime_error("stand-in module lacks its probes");
    reset();
  }
  Standin(const Standin&) = delete;
  ~Standin() { dlclose(handle_); }

  // Every launch packed so far, finalize steps included, in launch order.
  std::vector<challenge_standin_launch_t> launches() const {
    const std::uint32_t n = std::min<std::uint32_t>(count_->load(), CHALLENGE_STANDIN_MAX_LAUNCHES);
    return std::vector<challenge_standin_launch_t>(records_, records_ + n);
  }

  challenge_standin_config_t* config = nullptr;

 private:
  void* handle_ = nullptr;
  challenge_standin_launch_t* records_ = nullptr;
  std::atomic<std::uint32_t>* count_ = nullptr;
};

class DeviceFixture : public kav_test::SimDeviceTest {
 protected:
  void load(const char* path) { load_module(path); }

  // Live device allocations once the stream has run its queued frees.
  std::uint64_t live_allocations() {
    (void)ctx->synchronize();
    return sim().simgpu_live_allocations(0);
  }
};

}  // namespace challenge_test
