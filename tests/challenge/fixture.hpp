// Shared set-up of the challenge tests: a fresh simulated driver per test, a context on device 0 with
// its default stream, and readers for what the call log and the stand-in module saw.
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
#include "support/device_fixture.hpp"

namespace challenge_test {

using namespace devkin::driver;
using namespace kav_challenges::hypergraph;
using devkin::Ptx;
using devkin::Shared;

using kav_test::must;
using kav_test::sim;

// The driver code an Error carries, or 0 when it carries none.
inline std::uint32_t code_of(const kav::ErrorPtr& e) {
  const auto* d = e->find_payload<DriverError>();
  return d ? d->code : 0;
}

// The device-side events of one call of an operation, read from simgpu's call log.
struct DeviceLog {
  struct Memory {
    bool alloc;  // an allocation, else a free
    std::uint64_t dptr;
    std::uint64_t bytes;  // allocations only
  };
  struct Launch {
    std::string name;
    std::uint32_t grid[3];
    std::uint32_t block[3];
    std::uint32_t shared;
  };
  std::vector<std::string> fetched;  // every kernel lookup, by name, in call order
  std::vector<Memory> memory;        // successful allocations and frees, in call order
  std::vector<Launch> launches;      // every launch attempt, finalize steps included
  std::uint64_t alloc_attempts = 0;

  std::vector<Memory> allocs() const {
    std::vector<Memory> out;
    for (const auto& m : memory)
      if (m.alloc) out.push_back(m);
    return out;
  }
  std::vector<Launch> kernel_launches() const {  // without the finalize steps
    std::vector<Launch> out;
    for (const auto& l : launches)
      if (l.name != "finalize_kernel") out.push_back(l);
    return out;
  }
};

// The number after "key=" in a log entry (hexadecimal after "0x"), or 0 when the key is absent.
inline std::uint64_t field(const std::string& entry, const std::string& key) {
  const auto at = entry.find(key + "=");
  if (at == std::string::npos) return 0;
  return std::stoull(entry.substr(at + key.size() + 1), nullptr, 0);
}

inline DeviceLog read_log() {
  DeviceLog log;
  std::map<std::uint64_t, std::string> function_names;
  for (const auto& e : sim().call_log()) {
    const std::string name = e.substr(0, e.find('('));
    // Arguments never hold " = ", so the first one separates them from the result.
    const int rc = std::stoi(e.substr(e.find(" = ") + 3));
    const auto out = e.find(" -> ");
    const std::string outs = out == std::string::npos ? "" : e.substr(out);
    if (name == "cuModuleGetFunction") {
      const auto q = e.find("name=\"") + 6;
      const std::string kernel = e.substr(q, e.find('"', q) - q);
      log.fetched.push_back(kernel);
      if (rc == 0) function_names[field(outs, "function")] = kernel;
    } else if (name == "cuMemAllocAsync") {
      ++log.alloc_attempts;
      if (rc == 0) log.memory.push_back({true, field(outs, "dptr"), field(e, "bytes")});
    } else if (name == "cuMemFreeAsync") {
      if (rc == 0) log.memory.push_back({false, field(e, "dptr"), 0});
    } else if (name == "cuLaunchKernel") {
      DeviceLog::Launch l{};
      std::sscanf(e.c_str(), "cuLaunchKernel(function=%*x, grid=(%u, %u, %u), block=(%u, %u, %u), shared=%u",
                  &l.grid[0], &l.grid[1], &l.grid[2], &l.block[0], &l.block[1], &l.block[2], &l.shared);
      const auto f = function_names.find(field(e, "function"));
      l.name = f != function_names.end() ? f->second : "?";
      log.launches.push_back(l);
    }
  }
  return log;
}

// Checks that every free released the most recent live buffer, skipping those in `kept`, and that the
// buffers never freed are exactly `kept`: together, every release came in reverse order of creation.
inline void expect_released_in_reverse(const DeviceLog& log, const std::set<std::uint64_t>& kept = {}) {
  std::vector<std::uint64_t> live;
  for (const auto& m : log.memory) {
    if (m.alloc) {
      live.push_back(m.dptr);
      continue;
    }
    // Buffers above the freed one that stay alive must all be kept ones.
    auto it = live.rbegin();
    while (it != live.rend() && *it != m.dptr) {
      EXPECT_EQ(kept.count(*it), 1u) << "buffer 0x" << std::hex << *it << " outlived the later-made 0x" << m.dptr;
      ++it;
    }
    ASSERT_NE(it, live.rend()) << "free of an unknown buffer";
    live.erase(std::next(it).base());
  }
  EXPECT_EQ(std::set<std::uint64_t>(live.begin(), live.end()), kept) << "buffers left unreleased";
  EXPECT_EQ(live.size(), kept.size());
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
