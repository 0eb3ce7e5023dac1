// Shared helpers of the stand-in vendor libraries: entry-point preambles and work queued on a simgpu
// stream. Device memory of simgpu is host memory, so a stand-in reads and writes it directly from
// host functions that run in stream order.
#pragma once

#include <cuda.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "vendor_control.h"

// Counts and logs the call; an injected failure returns at once with its code.
#define VENDOR_ENTER(Status, ...) \
  if (const int vendor_injected = vendor_enter(__VA_ARGS__)) return static_cast<Status>(vendor_injected)
// Completes the call's log entry and returns `status`.
#define VENDOR_DONE(Status, name, status) static_cast<Status>(vendor_done(name, static_cast<int>(status)))

namespace standin {

// Runs `work` on `stream` after the work queued before it (simgpu's host-function queue). Returns the
// driver's status.
inline CUresult enqueue(CUstream stream, std::function<void()> work) {
  auto* job = new std::function<void()>(std::move(work));
  const CUresult rc = cuLaunchHostFunc(
      stream,
      [](void* data) {
        auto* f = static_cast<std::function<void()>*>(data);
        (*f)();
        delete f;
      },
      job);
  if (rc != CUDA_SUCCESS) delete job;
  return rc;
}

// A new T that vendor_reset frees unless `destroyed` is called for it first.
template <class T, class... A>
T* made(A&&... args) {
  T* object = new T{std::forward<A>(args)...};
  vendor_track(object, [](void* p) { delete static_cast<T*>(p); });
  return object;
}

template <class T>
void destroyed(T* object) {
  vendor_untrack(object);
  delete object;
}

template <class T>
T* at(const void* device_address) noexcept {
  return static_cast<T*>(const_cast<void*>(device_address));
}

}  // namespace standin
