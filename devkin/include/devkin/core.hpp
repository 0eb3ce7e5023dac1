// The device layer's safe handles: contexts, streams, events, modules, kernel handles and typed device
// buffers. The host and the plug-in share these records (the host makes the context, the stream and the
// module; the plug-in receives references), so this header is the one definition both sides compile.
#pragma once

#include <cuda.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "devkin/rwlock.hpp"
#include "devkin/shared.hpp"

namespace devkin::driver {

class CudaContext;
class CudaStream;
class CudaModule;

// One device's primary context and the state that every object on the device shares.
class CudaContext : public RefCounted {
 public:
  // The context that binding makes current; emptied by the release.
  CUcontext cu_ctx = nullptr;
  // Device ordinal; its low 32 bits, as a signed value, went to the driver.
  std::uint64_t ordinal = 0;
  // Live streams made by new_stream or fork; multi-stream mode while non-zero.
  std::atomic<std::uint64_t> num_streams{0};
  // Device-memory budget in bytes, 0 for none. Written with a release store after memory_tracking.
  std::atomic<std::uint64_t> memory_limit{0};
  // Device bytes held through tracked allocations.
  RwLock<std::uint64_t> device_memory_usage;
  // Host bytes; nothing in the library writes it.
  RwLock<std::uint64_t> host_memory_usage;
  CUdevice cu_device = 0;
  // The deferred error: a driver result code stored by releases and bookkeeping, 0 (or 1001) for none.
  std::atomic<std::uint32_t> error_state{0};
  // New buffers get read and write events while this is on. A byte, like the other flags; atomic so
  // that a host thread may flip it while another thread reads it.
  std::atomic<bool> event_tracking{true};
  std::atomic<bool> memory_tracking{false};
  // The device supports stream-ordered allocation (memory-pools attribute above 0).
  bool has_async_alloc = false;

  // Runs the release steps of the last reference and frees the record.
  static void destroy_shared(CudaContext* last) noexcept;
};

// A work queue on a context. An empty cu_stream is the context's default stream.
class CudaStream : public RefCounted {
 public:
  Shared<CudaContext> ctx;
  CUstream cu_stream = nullptr;
  // Launches on a stream with this flag run the fuel finalize step.
  std::uint8_t fuel_check = 0;

  static void destroy_shared(CudaStream* last) noexcept;
};

// A module loaded into a context; it keeps the context alive.
class CudaModule : public RefCounted {
 public:
  Shared<CudaContext> ctx;
  CUmodule cu_module = nullptr;

  static void destroy_shared(CudaModule* last) noexcept;
};

}  // namespace devkin::driver
