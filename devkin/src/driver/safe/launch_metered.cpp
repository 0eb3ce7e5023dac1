// The kernel launch protocol and the fuel finalize step. Metered code: it runs as part of every
// launching site.
#include <array>
#include <span>

#include "devkin/counters.hpp"
#include "devkin/launch.hpp"
#include "devkin/sys.hpp"
#include "kav/fault.hpp"

namespace devkin::driver {

namespace {

constexpr LaunchDims kFinalizeDims{{1, 1, 1}, {1, 1, 1}, 0};

// Growth policy of the builder's arrays: room for a typical kernel's parameters at the first push, so
// that a launch makes one heap request per array instead of one per doubling; doubling after that.
template <class T>
void push(std::vector<T>& v, T value) {
  if (v.capacity() == 0) v.reserve(8);
  v.push_back(value);
}

}  // namespace

LaunchArgs::~LaunchArgs() = default;

void LaunchArgs::push_address(void* address) { push(args, address); }

void LaunchArgs::push_buffer(const CUdeviceptr* address, const CudaEvent* read_event, const CudaEvent* write_event,
                             bool written) {
  // With one stream its own order suffices; events order work only across streams.
  if (stream->ctx->is_in_multi_stream_mode()) {
    if (written) {
      if (read_event != nullptr) push(waits, read_event);
      if (write_event != nullptr) {
        push(waits, write_event);
        push(records, write_event);
      }
    } else {
      if (write_event != nullptr) push(waits, write_event);
      if (read_event != nullptr) push(records, read_event);
    }
  }
  // The driver reads the parameter values during cuLaunchKernel; the address field of the buffer holds
  // the device address the kernel receives.
  push(args, static_cast<void*>(const_cast<CUdeviceptr*>(address)));
}

namespace {

// Steps 1 to 7 of a launch. Inlined into both callers so that a launch commits its metering words once.
__attribute__((always_inline)) inline DriverResult<LaunchValue> start_kernel(const LaunchArgs& la,
                                                                             const LaunchDims& dims) {
  const CudaStream& s = *la.stream;
  const auto& waits = la.waits;
  const auto& records = la.records;
  const auto& args = la.args;
  const auto& timing_flags = la.timing_flags;
  const CudaFunction* func = la.func;
  if (auto bound = s.ctx->bind_to_thread(); !bound) return failure(bound.error());
  for (const CudaEvent* event : waits) {
    if (auto waited = s.wait(*event); !waited) return failure(waited.error());
  }
  std::optional<CudaEvent> start;
  if (timing_flags) {
    auto event = s.record_event(timing_flags);
    if (!event) return failure(event.error());
    start.emplace(std::move(*event));
  }
  const CUresult status =
      sys::culib().cuLaunchKernel(func->cu_function, dims.grid_dim.x, dims.grid_dim.y, dims.grid_dim.z,
                                  dims.block_dim.x, dims.block_dim.y, dims.block_dim.z, dims.shared_mem_bytes,
                                  s.cu_stream, args.empty() ? nullptr : const_cast<void**>(args.data()), nullptr);
  if (status != CUDA_SUCCESS) return failure(DriverError(status));
  std::optional<CudaEvent> end;
  if (timing_flags) {
    auto event = s.record_event(timing_flags);
    if (!event) return failure(event.error());
    end.emplace(std::move(*event));
  }
  for (const CudaEvent* event : records) {
    if (auto recorded = event->record(s); !recorded) return failure(recorded.error());
  }
  if (start && end) return LaunchValue(LaunchTiming(std::move(*start), std::move(*end)));
  return LaunchValue();
}

}  // namespace

DriverResult<LaunchValue> LaunchArgs::launch_kernel(const LaunchDims& dims) { return start_kernel(*this, dims); }

DriverResult<LaunchValue> LaunchArgs::launch(const LaunchDims& dims) {
  DriverResult<LaunchValue> result = start_kernel(*this, dims);
  // The step runs after a failed launch too; its own failure replaces the launch's result (and a
  // successful result's timing events are released with it).
  if (stream->fuel_check != 0) {
    if (auto finalized = fuel_finalize(*stream, *func); !finalized) return failure(finalized.error());
  }
  return result;
}

DriverResult<void> fuel_finalize(const CudaStream& stream, const CudaFunction& kernel) {
  // Declared in the reverse of the release order: fuel_exhausted, finalize_aux, fuel_used, then the
  // finalize kernel handle go when the step ends, on every path.
  auto finalize = kernel.module->load_function("finalize_kernel");
  // A module without the kernel, or a failed lookup, skips the step.
  if (!finalize) return {};

  const std::array<std::uint64_t, 1> fuel{RTSigFuel::take_fuel_used()};
  auto fuel_used = stream.memcpy_stod(std::span<const std::uint64_t>(fuel));
  if (!fuel_used) return failure(fuel_used.error());
  auto finalize_aux = stream.alloc_zeros<std::uint64_t>(1);
  if (!finalize_aux) return failure(finalize_aux.error());
  auto fuel_exhausted = stream.alloc_zeros<std::uint64_t>(1);
  if (!fuel_exhausted) return failure(fuel_exhausted.error());

  {
    LaunchArgs args(stream, *finalize);
    args.push_write(*fuel_used).push_write(*finalize_aux).push_write(*fuel_exhausted);
    // The launch's value and the builder go before the read-back.
    if (auto launched = args.launch_kernel(kFinalizeDims); !launched) return failure(launched.error());
  }

  // No synchronisation: the read-back into pageable memory completes before it returns.
  std::uint64_t exhausted = 0;
  {
    auto verdict = stream.memcpy_dtov(*fuel_exhausted);
    if (!verdict) return failure(verdict.error());
    // One element by construction; an empty array would be an absent value, a fault like any other.
    if (verdict->empty()) kav::fault(kav::kValueCheckFailed);
    exhausted = verdict->front();
  }
  if (exhausted != 0) return failure(DriverError(KAV_ERROR_OUT_OF_FUEL));
  return {};
}

}  // namespace devkin::driver
