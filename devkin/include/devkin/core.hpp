// The device layer's safe handles: contexts, streams, events, modules, kernel handles and typed device
// buffers. The host and the plug-in share these records (the host makes the context, the stream and the
// module; the plug-in receives references), so this header is the one definition both sides compile.
//
// Which code is metered: the buffer operations (alloc, alloc_zeros, memcpy_stod, memcpy_dtov,
// clone_dtod, clone and the release of a CudaSlice) live in a metered translation unit of the device
// layer and are explicitly instantiated there for the element types below; everything else declared
// here is unmetered.
#pragma once

#include <cuda.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devkin/fwd.hpp"
#include "devkin/ptx.hpp"
#include "devkin/result.hpp"
#include "devkin/rwlock.hpp"
#include "devkin/shared.hpp"

namespace devkin::driver {

// Never a driver result code: a deferred-error word holding it counts as no error, exactly like 0.
inline constexpr std::uint32_t kNoErrorMarker = 1001;

// One device's primary context and the state that every object on the device shares.
class CudaContext : public RefCounted {
 public:
  // The context that binding makes current; emptied by the release.
  CUcontext cu_ctx = nullptr;
  // Device ordinal; its low 32 bits, as a signed value, went to the driver.
  std::uint64_t ordinal = 0;
  // Live streams made by new_stream or fork; multi-stream mode while non-zero.
  mutable std::atomic<std::uint64_t> num_streams{0};
  // Device-memory budget in bytes, 0 for none. Written with a release store after memory_tracking.
  std::atomic<std::uint64_t> memory_limit{0};
  // Device bytes held through tracked allocations.
  RwLock<std::uint64_t> device_memory_usage;
  // Host bytes; nothing in the library writes it.
  RwLock<std::uint64_t> host_memory_usage;
  CUdevice cu_device = 0;
  // The deferred error: a driver result code stored by releases and bookkeeping, 0 (or 1001) for none.
  mutable std::atomic<std::uint32_t> error_state{0};
  // New buffers get read and write events while this is on. A byte, like the other flags; atomic so
  // that a host thread may flip it while another thread reads it.
  std::atomic<bool> event_tracking{true};
  std::atomic<bool> memory_tracking{false};
  // The device supports stream-ordered allocation (memory-pools attribute above 0).
  bool has_async_alloc = false;

  // Initialises the driver, retains the device's primary context and binds it to this thread.
  static DriverResult<Shared<CudaContext>> new_(std::uint64_t ordinal);
  static DriverResult<std::int32_t> device_count();

  // Reports (and clears) a deferred error, then makes cu_ctx current on this thread if it is not.
  DriverResult<void> bind_to_thread() const;
  // Reports (and clears) a deferred error only.
  DriverResult<void> check_err() const;

  DriverResult<std::string> name() const;
  DriverResult<CUuuid> uuid() const;
  DriverResult<std::int32_t> attribute(CUdevice_attribute attribute) const;

  DriverResult<void> synchronize() const;
  DriverResult<void> set_flags(unsigned flags) const;
  DriverResult<void> set_blocking_synchronize() const;

  bool is_in_multi_stream_mode() const noexcept;
  bool is_event_tracking() const noexcept;
  void enable_event_tracking() noexcept;
  void disable_event_tracking() noexcept;

  // A new event on this context; without flags it is made without timing.
  DriverResult<CudaEvent> new_event(std::optional<unsigned> flags = std::nullopt) const;

  // Switches the device-memory budget on with `limit` bytes (0: count, but no budget). The first call
  // wins; tracking is never switched off.
  void enable_memory_tracking(std::uint64_t limit) noexcept;
  std::uint64_t get_host_memory_usage() const;

  // Streams: the default stream with and without the fuel check, and a new non-blocking stream.
  Shared<CudaStream> fuel_check_stream() const;
  Shared<CudaStream> default_stream() const;
  DriverResult<Shared<CudaStream>> new_stream() const;

  DriverResult<Shared<CudaModule>> load_module(Ptx ptx) const;

  // Stores a failure of a step that cannot return one; the next binding reports it.
  void store_error(const DriverError& error) const noexcept;

  static void destroy_shared(CudaContext* last) noexcept;

  // The shared handle of this record, one more reference.
  Shared<CudaContext> share() const noexcept { return Shared<CudaContext>::retain(const_cast<CudaContext*>(this)); }

  // Binding for steps that cannot fail: a failure (a pending deferred error included, which is put
  // back) goes into error_state.
  void bind_or_defer() const noexcept;
};

// The same-context test: one record, or equal cu_device, cu_ctx and ordinal.
bool same_context(const CudaContext& a, const CudaContext& b) noexcept;

// A driver event bound to its context. One owner; moving leaves an empty event that releases nothing.
class CudaEvent {
 public:
  Shared<CudaContext> ctx;
  CUevent cu_event = nullptr;

  CudaEvent(Shared<CudaContext> ctx, CUevent event) noexcept : ctx(std::move(ctx)), cu_event(event) {}
  CudaEvent(CudaEvent&& other) noexcept;
  CudaEvent& operator=(CudaEvent&& other) noexcept;
  ~CudaEvent();

  // Records the event on `stream`; DriverError 201 when the stream belongs to another context.
  DriverResult<void> record(const CudaStream& stream) const;
  DriverResult<void> synchronize() const;
  // Milliseconds from this event to `end`; both must have been made with timing.
  DriverResult<float> elapsed_ms(const CudaEvent& end) const;
  // True when the driver reports the event complete; any other answer, failures included, is false.
  bool is_complete() const;

 private:
  void release() noexcept;
};

// The event of an optional one, or null.
inline const CudaEvent* event_of(const std::optional<CudaEvent>& e) noexcept { return e ? &*e : nullptr; }

// A work queue on a context. An empty cu_stream is the context's default stream.
class CudaStream : public RefCounted {
 public:
  Shared<CudaContext> ctx;
  CUstream cu_stream = nullptr;
  // Launches on a stream with this flag run the fuel finalize step.
  std::uint8_t fuel_check = 0;

  // A new stream that starts after the work queued so far on this one.
  DriverResult<Shared<CudaStream>> fork() const;
  // This stream waits for the work queued so far on `other`.
  DriverResult<void> join(const CudaStream& other) const;
  // This stream waits for `event`; DriverError 201 when it belongs to another context.
  DriverResult<void> wait(const CudaEvent& event) const;
  DriverResult<CudaEvent> record_event(std::optional<unsigned> flags = std::nullopt) const;
  DriverResult<void> synchronize() const;

  // Buffer operations (metered). T is one of the element types instantiated by the device layer.
  template <class T>
  DriverResult<CudaSlice<T>> alloc(std::uint64_t len) const;
  template <class T>
  DriverResult<CudaSlice<T>> alloc_zeros(std::uint64_t len) const;
  template <class T>
  DriverResult<CudaSlice<T>> memcpy_stod(std::span<const T> src) const;
  template <class T, std::size_t N>
  DriverResult<CudaSlice<T>> memcpy_stod(const std::array<T, N>& src) const {
    return memcpy_stod(std::span<const T>(src));
  }
  template <class T>
  DriverResult<CudaSlice<T>> memcpy_stod(const std::vector<T>& src) const {
    return memcpy_stod(std::span<const T>(src));
  }
  template <class T>
  DriverResult<std::vector<T>> memcpy_dtov(const CudaSlice<T>& src) const;
  template <class T>
  DriverResult<CudaSlice<T>> clone_dtod(const CudaSlice<T>& src) const;

  Shared<CudaStream> share() const noexcept { return Shared<CudaStream>::retain(const_cast<CudaStream*>(this)); }

  static void destroy_shared(CudaStream* last) noexcept;
};

// A module loaded into a context; it keeps the context alive.
class CudaModule : public RefCounted {
 public:
  Shared<CudaContext> ctx;
  CUmodule cu_module = nullptr;

  // Fetches a kernel by name. Does not bind the context and leaves the deferred error alone.
  DriverResult<CudaFunction> load_function(std::string_view name) const;

  Shared<CudaModule> share() const noexcept { return Shared<CudaModule>::retain(const_cast<CudaModule*>(this)); }

  static void destroy_shared(CudaModule* last) noexcept;
};

// A kernel of a module; it keeps the module loaded. Releasing it gives up the module reference.
class CudaFunction {
 public:
  Shared<CudaModule> module;
  CUfunction cu_function = nullptr;

  DriverResult<std::uint64_t> occupancy_available_dynamic_smem_per_block(std::uint32_t num_blocks,
                                                                         std::uint32_t block_size) const;
  DriverResult<std::uint32_t> occupancy_max_active_blocks_per_multiprocessor(
      std::uint32_t block_size, std::uint64_t dynamic_smem_size, std::optional<unsigned> flags = std::nullopt) const;
  DriverResult<std::uint32_t> occupancy_max_active_clusters(const LaunchDims& config, const CudaStream& stream) const;
  // Minimum grid size and block size.
  DriverResult<std::pair<std::uint32_t, std::uint32_t>> occupancy_max_potential_block_size(
      CUoccupancyB2DSize block_size_to_dynamic_smem_size, std::uint64_t dynamic_smem_size,
      std::uint32_t block_size_limit, std::optional<unsigned> flags = std::nullopt) const;
  DriverResult<std::uint32_t> occupancy_max_potential_cluster_size(const LaunchDims& config,
                                                                   const CudaStream& stream) const;
  DriverResult<void> set_attribute(CUfunction_attribute attribute, std::int32_t value) const;
  DriverResult<void> set_function_cache_config(CUfunc_cache config) const;
};

// Records an event on a stream, or synchronises a stream, when it goes out of scope; a failure goes to
// the stream's context's deferred error. Either form may be empty and then does nothing.
class SyncOnDrop {
 public:
  static SyncOnDrop record(const CudaEvent* event, const CudaStream& stream) noexcept {
    return SyncOnDrop(event, &stream, false);
  }
  static SyncOnDrop sync(const CudaStream* stream) noexcept { return SyncOnDrop(nullptr, stream, true); }
  SyncOnDrop(SyncOnDrop&& other) noexcept;
  SyncOnDrop& operator=(SyncOnDrop&&) = delete;
  ~SyncOnDrop();

 private:
  SyncOnDrop(const CudaEvent* event, const CudaStream* stream, bool sync) noexcept
      : event_(event), stream_(stream), sync_(sync) {}
  const CudaEvent* event_;
  const CudaStream* stream_;
  bool sync_;
};

// A typed device buffer of `len` elements owned by one stream. It holds its own stream reference.
// Moving leaves an empty buffer (no stream) whose release does nothing.
template <class T>
class CudaSlice {
 public:
  Shared<CudaStream> stream;
  CUdeviceptr cu_device_ptr = 0;
  std::uint64_t len = 0;
  std::optional<CudaEvent> read_event;
  std::optional<CudaEvent> write_event;

  CudaSlice() = default;
  CudaSlice(CudaSlice&& other) noexcept
      : stream(std::move(other.stream)),
        cu_device_ptr(std::exchange(other.cu_device_ptr, 0)),
        len(std::exchange(other.len, 0)),
        read_event(std::exchange(other.read_event, std::nullopt)),
        write_event(std::exchange(other.write_event, std::nullopt)) {}
  // Not noexcept: it releases the buffer held before, and a release can fault.
  CudaSlice& operator=(CudaSlice&& other) {
    if (this != &other) {
      CudaSlice old(std::move(*this));
      stream = std::move(other.stream);
      cu_device_ptr = std::exchange(other.cu_device_ptr, 0);
      len = std::exchange(other.len, 0);
      read_event = std::exchange(other.read_event, std::nullopt);
      write_event = std::exchange(other.write_event, std::nullopt);
    }
    return *this;
  }
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  // The release. It can fault (a poisoned usage lock), so it is not noexcept.
  ~CudaSlice() noexcept(false);

  // A device-side copy on the buffer's own stream; a failed copy is a fault.
  CudaSlice clone() const;

  std::uint64_t num_bytes() const noexcept { return len * sizeof(T); }
};

#define DEVKIN_FOR_EACH_ELEMENT_TYPE(X) \
  X(std::uint8_t) X(std::int8_t) X(std::uint32_t) X(std::int32_t) X(std::uint64_t) X(std::int64_t) X(float) X(double)

#define DEVKIN_DECLARE_SLICE(T) extern template class CudaSlice<T>;
DEVKIN_FOR_EACH_ELEMENT_TYPE(DEVKIN_DECLARE_SLICE)
#undef DEVKIN_DECLARE_SLICE

}  // namespace devkin::driver
