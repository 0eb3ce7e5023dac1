// The kernel launch protocol: build a LaunchArgs for a kernel and a stream, push the kernel's arguments
// in parameter order, then launch with a LaunchDims. On a stream with fuel_check set, every launch is
// followed by the fuel finalize step, which may turn the result into KAV_ERROR_OUT_OF_FUEL.
//
// The protocol is metered code: LaunchArgs' out-of-line members live in a metered translation unit.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "devkin/core.hpp"

namespace devkin::driver {

struct Dim3 {
  std::uint32_t x = 1;
  std::uint32_t y = 1;
  std::uint32_t z = 1;
};

struct LaunchDims {
  Dim3 grid_dim;
  Dim3 block_dim;
  std::uint32_t shared_mem_bytes = 0;
};

// The start and end events of a timed launch.
using LaunchTiming = std::pair<CudaEvent, CudaEvent>;
// A launch's value: the timing events when timing_flags was set, otherwise nothing.
using LaunchValue = std::optional<LaunchTiming>;

// The builder of one launch. It borrows the stream, the kernel handle, every pushed buffer and every
// pushed scalar: all of them must stay in place until launch() has returned.
class LaunchArgs {
 public:
  // Events the stream waits for before the kernel, and records after it, in push order.
  std::vector<const CudaEvent*> waits;
  std::vector<const CudaEvent*> records;
  // One address per kernel parameter, in parameter order.
  std::vector<void*> args;
  const CudaStream* stream;
  const CudaFunction* func;
  // When present, a start and an end event with these flags are recorded around the kernel.
  std::optional<unsigned> timing_flags;

  LaunchArgs(const CudaStream& stream, const CudaFunction& func) noexcept : stream(&stream), func(&func) {}
  LaunchArgs(const LaunchArgs&) = delete;
  LaunchArgs& operator=(const LaunchArgs&) = delete;
  ~LaunchArgs();

  // A scalar: the kernel receives the value itself, read from `value` when the kernel is launched.
  template <class T>
  LaunchArgs& push_scalar(const T& value) {
    static_assert(std::is_arithmetic_v<T>, "kernel scalars are plain numbers");
    push_address(const_cast<T*>(&value));
    return *this;
  }
  // The driver reads scalars only at launch, long after a temporary would have gone.
  template <class T>
  LaunchArgs& push_scalar(const T&& value) = delete;
  // A buffer the kernel only reads: it receives the device address.
  template <class T>
  LaunchArgs& push_read(const CudaSlice<T>& buffer) {
    push_buffer(&buffer.cu_device_ptr, event_of(buffer.read_event), event_of(buffer.write_event), false);
    return *this;
  }
  template <class T>
  LaunchArgs& push_read(const CudaSlice<T>&& buffer) = delete;
  // A buffer the kernel writes, and perhaps reads too.
  template <class T>
  LaunchArgs& push_write(CudaSlice<T>& buffer) {
    push_buffer(&buffer.cu_device_ptr, event_of(buffer.read_event), event_of(buffer.write_event), true);
    return *this;
  }

  // Starts the kernel, then runs the fuel finalize step when the stream has fuel_check set.
  DriverResult<LaunchValue> launch(const LaunchDims& dims);

 private:
  // The launch without the fuel finalize step: only the step itself launches this way, so no caller
  // can start a kernel on a fuel-checked stream and skip the check.
  DriverResult<LaunchValue> launch_kernel(const LaunchDims& dims);
  friend DriverResult<void> fuel_finalize(const CudaStream& stream, const CudaFunction& kernel);

  void push_address(void* address);
  void push_buffer(const CUdeviceptr* address, const CudaEvent* read_event, const CudaEvent* write_event, bool written);
};

// The fuel finalize step after a launch of `kernel` on `stream`: skipped (success) when the kernel's
// module has no "finalize_kernel"; KAV_ERROR_OUT_OF_FUEL when the finalize kernel reports exhaustion.
DriverResult<void> fuel_finalize(const CudaStream& stream, const CudaFunction& kernel);

// Builds the argument list with `push`, launches, gives the builder up and then waits for the stream,
// so that the next step sees the kernel's finished work. Every scalar that `push` hands over must
// outlive the call.
template <class Push>
DriverResult<void> launch_and_wait(const CudaStream& stream, const CudaFunction& kernel, const LaunchDims& dims,
                                   Push&& push) {
  {
    LaunchArgs args(stream, kernel);
    push(args);
    if (auto launched = args.launch(dims); !launched) return tl::unexpected(launched.error());
  }
  return stream.synchronize();
}

}  // namespace devkin::driver
