// Ordering evidence for tests on the simulated driver that does not depend on timing: a gate that holds
// a stream's queue until opened, a one-shot signal, and host functions queued on a stream.
//
// The functions go through the driver that simgpu::control() found, so tests of the device layer,
// which loads the driver itself, use the same instance as those linking simgpu directly.
#pragma once

#include <cuda.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "simgpu/control.hpp"

namespace kav_test {

// A flag that one thread sets once and others wait for.
class Signal {
 public:
  void set() {
    std::lock_guard<std::mutex> l(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard<std::mutex> l(mu_);
    return set_;
  }
  void wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return set_; });
  }
  // For a test that must fail instead of hanging when an order it checks is broken: the bound only
  // decides how long a broken run takes to fail, never whether a sound one passes.
  [[nodiscard]] bool wait_or_fail(std::chrono::seconds bound = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, bound, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

inline CUresult launch_host_func(CUstream s, CUhostFn fn, void* data) {
  static const auto launch = [] {
    (void)simgpu::control();  // loads the driver when nothing has yet
    void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
    void* sym = lib ? dlsym(lib, "cuLaunchHostFunc") : nullptr;
    if (!sym) throw std::runtime_error("the loaded driver has no cuLaunchHostFunc");
    return reinterpret_cast<CUresult (*)(CUstream, CUhostFn, void*)>(sym);
  }();
  return launch(s, fn, data);
}

// Queues `f` on the stream, in order with the stream's other work.
inline CUresult on_stream(CUstream s, std::function<void()> f) {
  auto* held = new std::function<void()>(std::move(f));
  const CUresult rc = launch_host_func(
      s,
      [](void* p) {
        auto* g = static_cast<std::function<void()>*>(p);
        (*g)();
        delete g;
      },
      held);
  if (rc != CUDA_SUCCESS) delete held;
  return rc;
}

// Holds a stream at this point of its queue until opened, so a test can tell queued work from finished
// work without relying on timing. Going out of scope opens it and waits until the stream has passed,
// so a failed assertion cannot leave a worker blocked on a destroyed gate.
class Gate {
 public:
  explicit Gate(CUstream s) {
    queued_ = launch_host_func(s, &Gate::hold, this) == CUDA_SUCCESS;
    EXPECT_TRUE(queued_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() {
    open();
    if (queued_) passed_.wait();
  }
  void open() { open_.set(); }
  // Whether the stream has gone past the gate (it cannot before open()).
  bool passed() const { return passed_.is_set(); }

 private:
  static void hold(void* self) {
    auto* g = static_cast<Gate*>(self);
    g->open_.wait();
    g->passed_.set();  // the last touch of the gate by the stream
  }
  Signal open_, passed_;
  bool queued_ = false;
};

// Opens `gate` from another thread once the driver has been entered `calls` times through
// `entry_point`, so work held behind the gate can only run after that call has begun: a call that
// must wait for the work then shows it did, whatever the timing.
class OpenAfterCall {
 public:
  OpenAfterCall(Gate& gate, const char* entry_point, uint64_t calls = 1)
      : thread_([&gate, entry_point, calls, this] {
          const auto& sim = simgpu::control();
          while (sim.simgpu_call_count(entry_point) < calls && !stop_.is_set()) std::this_thread::yield();
          gate.open();
        }) {}
  OpenAfterCall(const OpenAfterCall&) = delete;
  OpenAfterCall& operator=(const OpenAfterCall&) = delete;
  ~OpenAfterCall() {
    stop_.set();
    thread_.join();
  }

 private:
  Signal stop_;
  std::thread thread_;
};

}  // namespace kav_test
